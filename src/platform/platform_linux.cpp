// Linux implementations: kernel thread id, /proc/self/exe, getrandom.
// getrandom is called as a system call, not through its libc wrapper, which
// glibc added only in 2.25: the library must load on older C libraries.
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform.h"

namespace sorvel::platform {

uint64_t thread_id() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> executable_path() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);  // possibly cut short: try a larger buffer
    }
}

namespace {
bool read_urandom(unsigned char* out, std::size_t len) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, out + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return done == len;
}
}  // namespace

bool random_bytes(unsigned char* out, std::size_t len) {
#if !defined(SYS_getrandom)
    return read_urandom(out, len);  // headers older than the call
#else
    std::size_t done = 0;
    while (done < len) {
        long n = ::syscall(SYS_getrandom, out + done, len - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // ENOSYS (old kernel) or a seccomp filter: fall back to the device.
            return read_urandom(out, len);
        }
    }
    return true;
#endif
}

}  // namespace sorvel::platform
