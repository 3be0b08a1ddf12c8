// Portable pieces of the platform layer: error texts, the fork handler, the
// thread-end key and the rest of whole-buffer writes.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "platform.h"

namespace sorvel::platform {

namespace {
// strerror_r comes in two flavours; overloads pick whichever this C library has.
[[maybe_unused]] const char* pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
// The GNU flavour returns the text itself, which may lie outside the caller's buffer, so the
// buffer is ignored.
[[maybe_unused]] const char* pick(const char* msg, const char*) { return msg; }
}  // namespace

std::string error_description(int code) {
    char buf[256];
    buf[0] = '\0';
    const char* text = pick(strerror_r(code, buf, sizeof buf), buf);
    // Null means the int-returning flavour failed; the number is still reported, as in "Unknown
    // error 9999".
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
}

std::string IoError::display() const {
    if (is_write_zero()) return "failed to write whole buffer";
    std::string out = error_description(code);
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

// The result is dropped, so a failed registration goes unnoticed by the caller.
void on_fork_child(void (*handler)()) { (void)::pthread_atfork(nullptr, nullptr, handler); }

std::optional<uint64_t> make_thread_end_key(void (*cleanup)(void*)) {
    pthread_key_t key;
    if (::pthread_key_create(&key, cleanup) != 0) return std::nullopt;
    return static_cast<uint64_t>(key);
}

bool set_thread_end_value(uint64_t key, void* value) {
    return ::pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

Expected<void, IoError> write_rest(int fd, std::string_view data, ssize_t first, std::size_t* written) {
    std::size_t done = 0;
    Expected<void, IoError> result;
    ssize_t n = first;
    // The first pass judges the write the caller already made, later passes the one at the bottom.
    // With 10 bytes and first = 4, done becomes 4 and the next write offers the 6 bytes from
    // offset 4.
    for (;;) {
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            result = unexpected(n == 0 ? IoError::write_zero() : IoError::from_errno(errno));
            break;
        }
        // After EINTR done is unchanged, so the same range is offered again.
        if (done >= data.size()) break;
        n = ::write(fd, data.data() + done, data.size() - done);
    }
    // Set on failure too: the count then covers what went out before the error.
    if (written != nullptr) *written = done;
    return result;
}

}  // namespace sorvel::platform
