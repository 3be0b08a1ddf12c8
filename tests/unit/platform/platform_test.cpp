// The platform layer: error texts as hosts see them, whole-buffer writes and
// identity queries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <csignal>
#include <string>
#include <unistd.h>

#include "platform/platform.h"

using namespace sorvel;
using platform::IoError;

// The expected texts are the C library's English descriptions followed by the number in brackets.
TEST(IoErrorText, MatchesTheSystemDescriptionAndNumber) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {EACCES, "Permission denied (os error 13)"}, {ENOENT, "No such file or directory (os error 2)"},
        {EFBIG, "File too large (os error 27)"},     {ENOSPC, "No space left on device (os error 28)"},
        {EISDIR, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IoError::from_errno(c.code).display(), c.text);
    // No errno value goes into this error, so its text ends without a number.
    EXPECT_EQ(IoError::write_zero().display(), "failed to write whole buffer");
}

TEST(WriteAll, WritesEverythingAndReportsHowMuch) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::size_t written = 0;
    auto r = platform::write_all(fds[1], "hello", &written);
    EXPECT_TRUE(r);
    EXPECT_EQ(written, 5u);
    // Three zeroed bytes remain after the five read, giving EXPECT_STREQ its terminator.
    char buf[8] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    close(fds[0]);
    close(fds[1]);
}

// The array keeps the old number after the close, so the write fails with EBADF, 9. Opening
// another descriptor in between could make that number valid again.
TEST(WriteAll, ClosedDescriptorFailsWithOsError) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    close(fds[1]);
    auto r = platform::write_all(fds[1], "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Bad file descriptor (os error 9)");
}

TEST(WriteAll, PartialWriteStopsAtTheFileSizeLimit) {
    // A limit in the middle of the buffer: the first write is partial, the
    // continuation fails with EFBIG, and `written` says how far it got.
    char path[] = "/tmp/sorvel-platform-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The size limit and signal setting are process-wide, so only a child changes them and the
    // other tests keep theirs.
    pid_t child = fork();
    if (child == 0) {
        // By default SIGXFSZ would kill the child before write_all could report EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {10, 10};
        setrlimit(RLIMIT_FSIZE, &lim);
        std::size_t written = 0;
        auto r = platform::write_all(fd, std::string(25, 'x'), &written);
        // Of 25 bytes, 10 fit and the other 15 are refused. The verdict travels as the exit code,
        // and _exit skips the exit handlers inherited from the parent.
        _exit(!r && r.error().code == EFBIG && written == 10 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(fd);
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Identity, ThreadIdAndExecutablePath) {
    // The system call, not gettid(), which glibc has only from 2.30.
    EXPECT_EQ(platform::thread_id(), static_cast<uint64_t>(syscall(SYS_gettid)));
    EXPECT_EQ(platform::process_id(), static_cast<uint32_t>(getpid()));
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, so the length has to come from n.
    EXPECT_EQ(platform::executable_path(), std::string(buf, static_cast<std::size_t>(n)));
}

// Both buffers start as zeros, so a call that succeeds without writing leaves them equal and fails
// the last check.
TEST(RandomBytes, FillsTheBuffer) {
    unsigned char a[16] = {}, b[16] = {};
    ASSERT_TRUE(platform::random_bytes(a, sizeof a));
    ASSERT_TRUE(platform::random_bytes(b, sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
}
