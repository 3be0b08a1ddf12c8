// Spool directory and file names, and creating the spool directory.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "fixture.h"
#include "spool/paths.h"
#include "spool/record.h"
#include "spool/startup.h"
#include "spool/thread_state.h"
#include "spool/trim.h"

namespace sorvel::spool {
namespace {

using testing::HomeOverride;
using testing::TempDir;

// The thread number is signed and printed with its own minus, so -5 after process 4242 gives a
// double dash. The wide row holds the largest process id and generation with the smallest thread
// number.
TEST(EventFileName, Table) {
    struct Row {
        uint32_t pid;
        int32_t thread_number;
        uint32_t generation;
        const char* expected;
    };
    // The smallest int32_t is spelled as a subtraction because 2147483648 does not fit an int
    // before the minus is applied.
    const Row rows[] = {
        {4242, 77, 0, "/h/.kelvane/event-spool/python-4242-77.0.ndjson"},
        {4242, -5, 0, "/h/.kelvane/event-spool/python-4242--5.0.ndjson"},
        {1, 2, 17, "/h/.kelvane/event-spool/python-1-2.17.ndjson"},
        {4294967295u, -2147483647 - 1, 4294967295u,
         "/h/.kelvane/event-spool/python-4294967295--2147483648.4294967295.ndjson"},
        {0, 0, 0, "/h/.kelvane/event-spool/python-0-0.0.ndjson"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(event_file_name("/h/.kelvane/event-spool", r.pid, r.thread_number, r.generation),
                  r.expected);
    }
}

// The suffix is appended to HOME as it stands: doubled slashes and dot segments survive, and an
// empty value counts as set, giving a path at the root. Only an unset HOME or one that is not
// valid UTF-8 falls back to /tmp.
TEST(EventSpoolDir, FromHome) {
    struct Row {
        std::optional<std::string> home;
        const char* expected;
    };
    const Row rows[] = {
        {"/home/ann", "/home/ann/.kelvane/event-spool"},
        {std::nullopt, "/tmp/.kelvane/event-spool"},
        {"", "/.kelvane/event-spool"},
        {"/h/", "/h//.kelvane/event-spool"},
        {"/h/./x/..", "/h/./x/../.kelvane/event-spool"},
        {"/h\xff", "/tmp/.kelvane/event-spool"},            // not UTF-8
        {"/h\xed\xa0\x80", "/tmp/.kelvane/event-spool"},    // encoded surrogate
        {"/h\xc3\xa9", "/h\xc3\xa9/.kelvane/event-spool"},  // "é" is fine
    };
    for (const Row& r : rows) {
        // Scoped to one pass, so the original HOME is back before the next row saves it.
        HomeOverride home(r.home);
        EXPECT_EQ(event_spool_dir(), r.expected) << (r.home ? *r.home : "<unset>");
    }
}

// The overrides nest: b saves "/first" and is destroyed first, then a restores the original value.
// A directory remembered from the first call would fail the second check.
TEST(EventSpoolDir, ReadsHomeOnEveryCall) {
    HomeOverride a(std::string("/first"));
    EXPECT_EQ(event_spool_dir(), "/first/.kelvane/event-spool");
    HomeOverride b(std::string("/second"));
    EXPECT_EQ(event_spool_dir(), "/second/.kelvane/event-spool");
}

// stat follows links, so a link to a directory counts as one, as the symbolic link row needs.
bool is_directory(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

TEST(CreateEventSpoolDir, Table) {
    struct Row {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the temporary directory
        // is passed in as an argument.
        void (*setup)(const TempDir&);
        const char* target;  // relative to the temporary directory
        int expected_errno;  // 0: success
    };
    // Something already at the path is success only if it leads to a directory. A plain file gives
    // EEXIST at the path itself but ENOTDIR as a parent. A dangling link gives EEXIST in both
    // places, since mkdir does not create a directory through it.
    const Row rows[] = {
        {"nested parents are created", [](const TempDir&) {}, "a/b/c/.kelvane/event-spool", 0},
        {"doubled slashes in the path", [](const TempDir&) {}, "h//.kelvane//event-spool", 0},
        {"already there", [](const TempDir& t) { std::filesystem::create_directories(t / "x/event-spool"); },
         "x/event-spool", 0},
        {"symbolic link to a directory",
         [](const TempDir& t) {
             std::filesystem::create_directory(t / "real");
             std::filesystem::create_directory_symlink(t / "real", t / "link");
         },
         "link", 0},
        {"plain file at the path", [](const TempDir& t) { testing::make_sized_file(t / "event-spool", 3); },
         "event-spool", EEXIST},
        {"plain file at a parent", [](const TempDir& t) { testing::make_sized_file(t / ".kelvane", 3); },
         ".kelvane/event-spool", ENOTDIR},
        {"dangling symbolic link at the path",
         [](const TempDir& t) { std::filesystem::create_symlink(t / "nowhere", t / "dangling"); }, "dangling",
         EEXIST},
        {"dangling symbolic link at a parent",
         [](const TempDir& t) { std::filesystem::create_symlink(t / "nowhere", t / "dangling"); },
         "dangling/event-spool", EEXIST},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row keeps one row's files and links from affecting the next.
        TempDir tmp;
        r.setup(tmp);
        const std::string target = tmp / r.target;
        auto made = create_event_spool_dir(target);
        if (r.expected_errno == 0) {
            EXPECT_TRUE(made.has_value()) << made.error().display();
            EXPECT_TRUE(is_directory(target));
        } else {
            // ASSERT leaves the test here on unexpected success, so error() is not read from a
            // result that holds none.
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error().code, r.expected_errno) << made.error().display();
        }
    }
}

// Eight threads race to create the same missing parents, so a thread can find a directory that
// another made a moment earlier; that must count as success.
TEST(CreateEventSpoolDir, ConcurrentCallersAllSucceed) {
    TempDir tmp;
    const std::string target = tmp / "p/q/r/.kelvane/event-spool";
    // Starting at -1 makes a slot that was never filled fail the check for 0. Each thread writes
    // only its own element and the vector is not resized, so no lock is needed.
    std::vector<int> failures(8, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            auto made = create_event_spool_dir(target);
            failures[i] = made ? 0 : made.error().code;
        });
    }
    // Joining first makes every result visible to this thread before it is read.
    for (auto& t : threads)
        t.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
    EXPECT_TRUE(is_directory(target));
}

TEST(OpenEventFile, RefusesSymbolicLinkAndLeavesTargetAlone) {
    TempDir tmp;
    testing::make_sized_file(tmp / "target", 5);
    std::filesystem::create_symlink(tmp / "target", tmp / "python-1-1.0.ndjson");
    auto opened = open_event_file(tmp / "python-1-1.0.ndjson");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ELOOP);
    // The size is still 5, so the refused open did not truncate the file behind the link.
    EXPECT_EQ(testing::file_size(tmp / "target"), 5u);
}

TEST(OpenEventFile, CreatesAppendsAndNeverTruncates) {
    TempDir tmp;
    const std::string path = tmp / "f.ndjson";
    // The second pass opens a file that already holds "ab". Truncating it, or writing from offset
    // 0, would leave 2 bytes; only appending gives 4.
    for (const char* text : {"ab", "cd"}) {
        auto opened = open_event_file(path);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        ASSERT_EQ(::write(*opened, text, 2), 2);
        // Close-on-exec keeps the descriptor out of programs the host process starts.
        EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0);
        ::close(*opened);
    }
    EXPECT_EQ(testing::file_size(path), 4u);
}

TEST(OpenEventFile, DirectoryAtTheName) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "d.ndjson");
    auto opened = open_event_file(tmp / "d.ndjson");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, EISDIR);
}

TEST(ThreadIdentity, ThreadNumberIsLowBitsOfKernelId) {
    // Narrowing keeps the low 32 bits and reads them as signed, so an id of 4294967291 would
    // become -5.
    const auto expected = static_cast<int32_t>(static_cast<uint32_t>(platform::thread_id()));
    EXPECT_EQ(current_thread_number(), expected);
    EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
    int32_t other = 0;
    std::thread([&] { other = current_thread_number(); }).join();
    // The calling thread is alive throughout, so the kernel cannot give its id to the second
    // thread.
    EXPECT_NE(other, current_thread_number());
}

}  // namespace
}  // namespace sorvel::spool
