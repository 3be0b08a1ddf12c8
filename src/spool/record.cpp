// sorvel_event's spool side: one envelope line appended to the calling
// thread's spool file with open, fstat, write and close in the usual case,
// and nothing rebuilt in user space that the last call already built.
#include "record.h"

#include <cstring>
#include <string>

#include "../json/transcode.h"
#include "../platform/files.h"
#include "paths.h"
#include "thread_state.h"
#include "timestamp.h"

namespace sorvel::spool {

namespace {

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    void reset(int fd = -1) {
        if (fd_ >= 0) platform::close_file(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A rare huge event must not pin its buffers to the thread for good.
constexpr std::size_t kKeptLineCapacity = 64 * 1024;
// The transcoder's working space grows with the input it reads, by a small
// factor: an event shorter than this cannot have grown it past what it
// keeps, so the check is left to longer ones.
constexpr std::size_t kScratchCheckLength = 1024;

struct ReleaseIfLarge {
    ThreadState& t;
    std::size_t length;
    ~ReleaseIfLarge() {
        t.line.release_if_larger(kKeptLineCapacity);
        if (length >= kScratchCheckLength) t.scratch.release_if_large();
    }
};

RecordError io_failure(IoError e) { return RecordError{RecordError::Kind::Io, e, {}}; }

constexpr std::string_view kLineHead = "\n{\"event\":";
constexpr std::string_view kTimeKey = ",\"ts\":\"";
constexpr std::string_view kLineEnd = "\"}\n";
// The envelope's tail after the event's text.
constexpr std::size_t kTailRoom = kTimeKey.size() + UTC_TIMESTAMP_MAX + kLineEnd.size();

// The envelope's keys in byte order, so this is the text of the envelope
// object without building one.
[[gnu::always_inline]] inline Expected<void, json::JsonError> render_line(ThreadState& t, const char* data,
                                                                          std::size_t length) {
    json::TextBuffer& line = t.line;
    line.clear();
    // Room for the whole line up front: the compact text is rarely longer
    // than the event's, and a large event must not pass through the
    // buffer's doubling for the few bytes of the timestamp.
    line.reserve_more(kLineHead.size() + length + json::TRANSCODE_MARGIN + kTailRoom);
    line.append(kLineHead);
    auto event = json::append_compact_json(line, t.scratch, data, length);
    if (!event) return event;
    char* o = line.reserve_more(kTailRoom);
    char* const start = o;
    std::memcpy(o, kTimeKey.data(), kTimeKey.size());
    o += kTimeKey.size();
    const platform::WallTime now = platform::realtime_now();
    o = write_utc_timestamp(o, now.seconds, now.nanos, t.clock);
    std::memcpy(o, kLineEnd.data(), kLineEnd.size());
    o += kLineEnd.size();
    line.set_size(line.size() + static_cast<std::size_t>(o - start));
    return {};
}

void name_current_file(ThreadState& t) {
    t.path.clear();
    append_event_file_name(t.path, t.dir, t.pid, t.thread_number, t.generation);
    t.path_pid = t.pid;
    t.path_thread = t.thread_number;
    t.path_generation = t.generation;
}

// Brings the spool directory and the current file's name up to date with
// HOME (read now), the identity and the generation; most calls only compare.
void update_names(ThreadState& t) {
    const char* home = platform::home_variable();
    const bool same_home =
        t.names_valid &&
        (home == nullptr ? t.home_unset : !t.home_unset && std::strcmp(home, t.home.c_str()) == 0);
    if (!same_home) {
        t.home_unset = home == nullptr;
        t.home.assign(home == nullptr ? "" : home);
        t.dir.clear();
        append_event_spool_dir_of(t.dir, home);
        name_current_file(t);
        t.names_valid = true;
        return;
    }
    if (t.path_pid != t.pid || t.path_thread != t.thread_number || t.path_generation != t.generation) {
        name_current_file(t);
    }
}

Expected<void, IoError> append_line(TornTail& torn, int fd, const platform::FileStatus* before,
                                    std::string_view line, bool fresh_line, bool* json_complete) {
    const bool after_fragment = torn.set && before != nullptr && torn.device == before->device &&
                                torn.inode == before->inode && torn.end == before->size;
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
        const bool cut = before != nullptr && platform::truncate_file(fd, before->size);
        if (!cut) {
            if (auto now = platform::open_file_status(fd))
                torn = TornTail{true, now->device, now->inode, now->size};
        }
    }
    return wrote;
}

}  // namespace

Expected<void, IoError> append_record_line(int fd, const platform::FileStatus* before, std::string_view line,
                                           bool fresh_line, bool* json_complete) {
    return append_line(thread_state().torn, fd, before, line, fresh_line, json_complete);
}

// spool_event has render_line inlined, as the one call of a local function.
Expected<void, json::JsonError> render_record_line(ThreadState& t, const char* data, std::size_t length) {
    return render_line(t, data, length);
}

Expected<void, RecordError> spool_event(const char* data, std::size_t length) {
    ThreadState& t = thread_state();
    ReleaseIfLarge release{t, length};
    auto rendered = render_line(t, data, length);
    if (!rendered) return unexpected(RecordError{RecordError::Kind::Parse, {}, rendered.error()});
    update_names(t);

    auto open_current = [&](FileHandle& file) -> Expected<void, IoError> {
        if (t.path_generation != t.generation) name_current_file(t);
        auto fd = platform::open_for_appending(t.path.c_str());
        if (!fd) return unexpected(fd.error());
        file.reset(*fd);
        return {};
    };

    // Usual case: the directory exists and the file opens at once; its size
    // comes from the open file. Creating the directory and asking for the
    // size by name are left for when the open fails, and then done in the
    // order and with the errors of the step-by-step path.
    FileHandle file;
    std::optional<platform::FileStatus> status;
    bool rolled = false;
    auto opened = open_current(file);
    if (opened) {
        status = platform::open_file_status(file.get());
        if (status && event_file_is_full(status->size)) {
            file.reset();
            roll_to_next_generation(t.generation, t.dir);
            rolled = true;
            opened = open_current(file);
            status = opened ? platform::open_file_status(file.get()) : std::nullopt;
        }
    }
    if (!opened) {
        auto made = create_event_spool_dir(t.dir);
        if (!made) return unexpected(io_failure(made.error()));
        if (!rolled) {
            // The roll check by name, as a thread's file is chosen; it may
            // advance the generation.
            t.path = roll_check_by_name(t.dir, t.pid, t.thread_number, t.generation);
            t.path_generation = t.generation;
        }
        opened = open_current(file);
        if (!opened) return unexpected(io_failure(opened.error()));
        status = platform::open_file_status(file.get());
    }

    bool json_complete = false;
    auto wrote =
        append_line(t.torn, file.get(), status ? &*status : nullptr, t.line.view(), false, &json_complete);
    if (wrote) return {};
    // Only the line feed missing: the JSON text itself was written.
    return unexpected(
        RecordError{json_complete ? RecordError::Kind::Io : RecordError::Kind::JsonWrite, wrote.error(), {}});
}

}  // namespace sorvel::spool
