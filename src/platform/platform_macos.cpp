// macOS implementations. Compiled only on Apple platforms, and built by nobody
// here: Linux builds use platform_linux.cpp. Files and directories are shared
// POSIX code in files.cpp.
#if defined(__APPLE__)
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <unistd.h>

#include "platform.h"

namespace sorvel::platform {

uint64_t thread_id() {
    uint64_t id = 0;  // a failed query leaves 0
    (void)pthread_threadid_np(nullptr, &id);
    return id;
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

bool random_bytes(unsigned char* out, std::size_t len) {
    arc4random_buf(out, len);
    return true;
}

}  // namespace sorvel::platform
#endif
