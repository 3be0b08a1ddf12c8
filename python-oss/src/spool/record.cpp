// sorvel_event's spool side: one envelope line appended to the calling
// thread's spool file with open, fstat, write and close in the usual case.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../json/timestamp.h"
#include "../json/transcode.h"
#include "../json/writer.h"
#include "append.h"
#include "names.h"
#include "spool.h"

namespace sorvel::spool {

namespace {

// A record that could neither be completed nor cut back: the file ends in a
// fragment, so the thread's next record there starts on a fresh line.
struct TornTail {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t end = 0;  // the file's size just after the fragment
};

// Buffers reused from call to call so the path allocates nothing once warm;
// their contents are rebuilt on every call.
struct ThreadBuffers {
    std::string line;
    std::string dir;
    std::string path;
    TornTail torn;
};

thread_local ThreadBuffers buffers;

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);  // a failed close loses nothing we could act on
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A rare huge event must not pin its buffer to the thread for good.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

struct ReleaseIfLarge {
    std::string& buffer;
    ~ReleaseIfLarge() {
        if (buffer.capacity() > kKeptLineCapacity) std::string().swap(buffer);
    }
};

RecordError io_failure(IoError e) { return RecordError{RecordError::Kind::Io, e, {}}; }

// The envelope's keys in byte order, so this is the text of the envelope
// object without building one. A spare line feed leads the buffer: it is
// written only when the file ends in a fragment.
Expected<void, json::JsonError> render_line(std::string& line, const char* data, std::size_t length) {
    // The compact text is rarely much longer than the event text: room for
    // both up front spares a large event the buffer's doubling.
    line.reserve(length + 64);
    line.assign("\n{\"event\":");
    auto event = json::append_compact_json(line, data, length);
    if (!event) return event;
    line += ",\"ts\":\"";
    platform::WallTime now = platform::realtime_now();
    json::append_utc_timestamp(line, now.seconds, now.nanos);
    line += "\"}\n";
    return {};
}

}  // namespace

Expected<void, IoError> append_record_line(int fd, const struct stat* before, std::string_view line,
                                           bool fresh_line, bool* json_complete) {
    TornTail& torn = buffers.torn;
    const bool after_fragment = torn.set && before != nullptr && torn.dev == before->st_dev &&
                                torn.ino == before->st_ino &&
                                torn.end == static_cast<uint64_t>(before->st_size);
    torn.set = false;
    if (!after_fragment && !fresh_line) line.remove_prefix(1);

    std::size_t written = 0;
    auto wrote = platform::write_all(fd, line, &written);
    if (wrote) return {};
    *json_complete = written + 1 == line.size();

    if (written > 0) {
        // Cut the file back to where this record began: this thread is its
        // only writer, and a collector must never see a fragment glued to
        // the next record.
        bool cut = false;
        if (before != nullptr) {
            int rc;
            do {
                rc = ::ftruncate(fd, before->st_size);
            } while (rc != 0 && errno == EINTR);
            cut = rc == 0;
        }
        if (!cut) {
            struct stat now {};
            if (::fstat(fd, &now) == 0) {
                torn = TornTail{true, now.st_dev, now.st_ino, static_cast<uint64_t>(now.st_size)};
            }
        }
    }
    return wrote;
}

Expected<void, RecordError> spool_event(const char* data, std::size_t length) {
    ThreadBuffers& b = buffers;
    ReleaseIfLarge release{b.line};
    auto rendered = render_line(b.line, data, length);
    if (!rendered) return unexpected(RecordError{RecordError::Kind::Parse, {}, rendered.error()});

    b.dir.clear();
    append_event_spool_dir(b.dir);
    const uint32_t pid = current_process_id();
    const int32_t thread_number = current_thread_number();
    uint32_t& generation = GENERATION();

    auto open_current = [&](FileHandle& file) -> Expected<void, IoError> {
        b.path.clear();
        append_event_file_name(b.path, b.dir, pid, thread_number, generation);
        auto fd = open_event_file(b.path);
        if (!fd) return unexpected(fd.error());
        file.reset(*fd);
        return {};
    };

    // Usual case: the directory exists and the file opens at once; its size
    // comes from the open file. Creating the directory and asking for the
    // size by name are left for when the open fails, and then done in the
    // order and with the errors of the step-by-step path.
    FileHandle file;
    struct stat sb {};
    bool have_size = false;
    bool rolled = false;
    auto opened = open_current(file);
    if (opened) {
        have_size = ::fstat(file.get(), &sb) == 0;
        if (have_size && static_cast<uint64_t>(sb.st_size) >= EVENT_FILE_ROLL_BYTES) {
            file.reset();
            ++generation;
            trim_event_spool(b.dir);
            rolled = true;
            opened = open_current(file);
            have_size = opened && ::fstat(file.get(), &sb) == 0;
        }
    }
    if (!opened) {
        auto made = create_event_spool_dir(b.dir);
        if (!made) return unexpected(io_failure(made.error()));
        if (rolled) {
            opened = open_current(file);
        } else {
            // The roll check by name, as a thread's file is chosen.
            b.path = event_file_path(b.dir, pid, thread_number);
            auto fd = open_event_file(b.path);
            if (fd) {
                file.reset(*fd);
                opened = Expected<void, IoError>{};
            } else {
                opened = unexpected(fd.error());
            }
        }
        if (!opened) return unexpected(io_failure(opened.error()));
        have_size = ::fstat(file.get(), &sb) == 0;
    }

    bool json_complete = false;
    auto wrote = append_record_line(file.get(), have_size ? &sb : nullptr, b.line, false, &json_complete);
    if (wrote) return {};
    // Only the line feed missing: the JSON text itself was written.
    return unexpected(
        RecordError{json_complete ? RecordError::Kind::Io : RecordError::Kind::JsonWrite, wrote.error(), {}});
}

}  // namespace sorvel::spool
