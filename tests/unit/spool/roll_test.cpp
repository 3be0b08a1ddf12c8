// The roll at 1 MiB, both by name (roll_check_by_name) and on the event path,
// and the generation that only ever moves forward.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "spool/paths.h"
#include "spool/record.h"
#include "spool/startup.h"
#include "spool/thread_state.h"
#include "spool/trim.h"

namespace sorvel::spool {
namespace {

using test_support::read_file;
using testing::TempDir;

Expected<void, RecordError> spool_text(std::string_view event) {
    return spool_event(event.data(), event.size());
}

// Runs `body` on a new thread, which starts at generation 0.
template <class F>
void on_fresh_thread(F body) {
    std::thread(body).join();
}

// The lines of every spool file under `home`.
std::size_t lines_under(const std::string& home) {
    std::size_t lines = 0;
    const std::string dir = home + "/.kelvane/event-spool";
    if (!std::filesystem::is_directory(dir)) return lines;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string text = read_file(entry.path().string());
        lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    return lines;
}

struct RollRow {
    const char* name;
    std::optional<uint64_t> current_size;  // nullopt: no current file
    uint32_t start_generation;
    uint32_t expected_generation;
};

const RollRow kRollRows[] = {
    {"no file yet", std::nullopt, 0, 0},        {"empty file", 0, 0, 0},
    {"one byte short of 1 MiB", 1048575, 0, 0}, {"exactly 1 MiB", 1048576, 0, 1},
    {"far past 1 MiB", 5u << 20, 3, 4},         {"generation wraps to 0", 1048576, 4294967295u, 0},
};

TEST(EventFilePath, RollsAtOneMebibyte) {
    for (const RollRow& r : kRollRows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        on_fresh_thread([&] {
            const uint32_t pid = current_process_id();
            const int32_t thread = current_thread_number();
            current_generation() = r.start_generation;
            const std::string current = event_file_name(tmp.path(), pid, thread, r.start_generation);
            if (r.current_size) testing::make_sized_file(current, *r.current_size);

            const std::string chosen = roll_check_by_name(tmp.path(), pid, thread);

            EXPECT_EQ(current_generation(), r.expected_generation);
            EXPECT_EQ(chosen, event_file_name(tmp.path(), pid, thread, r.expected_generation));
            // The new generation's file is not created by the choice itself.
            if (r.expected_generation != r.start_generation) {
                EXPECT_FALSE(testing::exists_no_follow(chosen));
            }
        });
    }
}

TEST(SpoolEvent, RollsAtOneMebibyteAndLeavesTheFullFileAlone) {
    for (const RollRow& r : kRollRows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        testing::HomeOverride home(tmp.path());
        const std::string dir = tmp.path() + "/.kelvane/event-spool";
        ASSERT_TRUE(create_event_spool_dir(dir).has_value());
        on_fresh_thread([&] {
            const uint32_t pid = current_process_id();
            const int32_t thread = current_thread_number();
            current_generation() = r.start_generation;
            const std::string current = event_file_name(dir, pid, thread, r.start_generation);
            if (r.current_size) testing::make_sized_file(current, *r.current_size);

            auto written = spool_text("42");
            ASSERT_TRUE(written.has_value()) << written.error().io.display();

            EXPECT_EQ(current_generation(), r.expected_generation);
            const std::string target = event_file_name(dir, pid, thread, r.expected_generation);
            const std::string text = read_file(target);
            // Without a roll the record follows what the file held.
            const uint64_t before =
                r.expected_generation == r.start_generation ? r.current_size.value_or(0) : 0;
            ASSERT_GT(text.size(), before);
            const std::string record = text.substr(before);
            EXPECT_EQ(record.rfind("{\"event\":42,\"ts\":\"", 0), 0u) << record;
            EXPECT_EQ(record.back(), '\n');
            if (r.expected_generation != r.start_generation) {
                EXPECT_EQ(testing::file_size(current), *r.current_size);
            }
        });
    }
}

TEST(SpoolEvent, GenerationNeverGoesBack) {
    TempDir tmp;
    testing::HomeOverride home(tmp.path());
    const std::string dir = tmp.path() + "/.kelvane/event-spool";
    ASSERT_TRUE(create_event_spool_dir(dir).has_value());
    on_fresh_thread([&] {
        const uint32_t pid = current_process_id();
        const int32_t thread = current_thread_number();
        testing::make_sized_file(event_file_name(dir, pid, thread, 0), 1048576);
        ASSERT_TRUE(spool_text("\"a\"").has_value());
        ASSERT_EQ(current_generation(), 1u);

        // With the full file gone the thread still stays on generation 1.
        ASSERT_EQ(::unlink(event_file_name(dir, pid, thread, 0).c_str()), 0);
        ASSERT_TRUE(spool_text("\"b\"").has_value());
        EXPECT_EQ(current_generation(), 1u);
        EXPECT_FALSE(testing::exists_no_follow(event_file_name(dir, pid, thread, 0)));

        // Filling generation 1 moves on to 2, never back to 0.
        ASSERT_EQ(::truncate(event_file_name(dir, pid, thread, 1).c_str(), 1048576), 0);
        ASSERT_TRUE(spool_text("\"c\"").has_value());
        EXPECT_EQ(current_generation(), 2u);
        EXPECT_FALSE(testing::exists_no_follow(event_file_name(dir, pid, thread, 0)));
    });
}

TEST(SpoolEvent, RollTrimsTheSpool) {
    TempDir tmp;
    testing::HomeOverride home(tmp.path());
    const std::string dir = tmp.path() + "/.kelvane/event-spool";
    ASSERT_TRUE(create_event_spool_dir(dir).has_value());
    testing::make_sized_file(dir + "/python-1-1.0.ndjson", 10u << 20);
    testing::set_mtime(dir + "/python-1-1.0.ndjson", 1000);
    on_fresh_thread([&] {
        const std::string current = event_file_name(dir, current_process_id(), current_thread_number(), 0);
        testing::make_sized_file(current, 1048575);
        // Below 1 MiB: no roll, so no trim either, though the spool is over.
        ASSERT_TRUE(spool_text("\"a\"").has_value());
        EXPECT_TRUE(testing::exists_no_follow(dir + "/python-1-1.0.ndjson"));
        // Now at least 1 MiB: the roll trims, and the oldest file goes.
        ASSERT_TRUE(spool_text("\"b\"").has_value());
        EXPECT_EQ(current_generation(), 1u);
        EXPECT_FALSE(testing::exists_no_follow(dir + "/python-1-1.0.ndjson"));
        EXPECT_TRUE(testing::exists_no_follow(current));
    });
}

TEST(SpoolEvent, LinkAtTheNameIsNeverWrittenThrough) {
    struct Row {
        const char* name;
        uint64_t target_size;
        bool fails;  // else the roll check by name rolls past the link
    };
    const Row rows[] = {
        {"small target: the open fails", 10, true},
        {"full target: the thread rolls on", 1048576, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        testing::HomeOverride home(tmp.path());
        const std::string dir = tmp.path() + "/.kelvane/event-spool";
        ASSERT_TRUE(create_event_spool_dir(dir).has_value());
        testing::make_sized_file(tmp / "target", r.target_size);
        on_fresh_thread([&] {
            const uint32_t pid = current_process_id();
            const int32_t thread = current_thread_number();
            std::filesystem::create_symlink(tmp / "target", event_file_name(dir, pid, thread, 0));

            auto written = spool_text("\"x\"");

            if (r.fails) {
                ASSERT_FALSE(written.has_value());
                EXPECT_EQ(written.error().kind, RecordError::Kind::Io);
                EXPECT_EQ(written.error().io.code, ELOOP);
                EXPECT_EQ(current_generation(), 0u);
            } else {
                ASSERT_TRUE(written.has_value()) << written.error().io.display();
                EXPECT_EQ(current_generation(), 1u);
                EXPECT_GT(testing::file_size(event_file_name(dir, pid, thread, 1)), 0u);
            }
            EXPECT_EQ(testing::file_size(tmp / "target"), r.target_size);
        });
    }
}

TEST(SpoolEvent, TextThatDoesNotReadTouchesNothing) {
    TempDir tmp;
    testing::HomeOverride home(tmp.path());
    on_fresh_thread([&] {
        auto written = spool_text("{\"b\":1,\"a\":[true,]}");
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind, RecordError::Kind::Parse);
        EXPECT_EQ(written.error().parse.display(), "trailing comma at line 1 column 18");
        EXPECT_FALSE(testing::exists_no_follow(tmp.path() + "/.kelvane"));
        EXPECT_EQ(current_generation(), 0u);
    });
}

TEST(SpoolEvent, RecordHoldsTheEventsCompactText) {
    TempDir tmp;
    testing::HomeOverride home(tmp.path());
    on_fresh_thread([&] {
        ASSERT_TRUE(spool_text(" {\"b\": 1, \"a\": [1E2, null], \"b\": \"\\u00e9\"}\n").has_value());
        const std::string dir = tmp.path() + "/.kelvane/event-spool";
        const std::string text =
            read_file(event_file_name(dir, current_process_id(), current_thread_number(), 0));
        EXPECT_EQ(text.rfind("{\"event\":{\"a\":[100.0,null],\"b\":\"\xc3\xa9\"},\"ts\":\"", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
    });
}

// The spool path is kept between calls, but HOME is read on every call: a
// change, even to a value of the same length, moves the next record.
TEST(EventPath, FollowsHomeFromCallToCall) {
    TempDir a, b;
    on_fresh_thread([&] {
        const std::string homes[] = {a.path(), b.path(), a.path(), a.path() + "/x"};
        for (const auto& home : homes) {
            testing::HomeOverride override(home);
            ASSERT_TRUE(spool_text("{\"n\":1}"));
        }
    });
    EXPECT_EQ(lines_under(a.path()), 2u);
    EXPECT_EQ(lines_under(b.path()), 1u);
    EXPECT_EQ(lines_under(a.path() + "/x"), 1u);
}

// Gives the calling process (a forked child: it must have one thread) an
// empty /tmp of its own, in a private mount namespace. False when the system
// does not allow it.
bool private_tmp() {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        const auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY);
            if (fd < 0) return false;
            const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
            return ok;
        };
        (void)put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

// Without HOME the records go under /tmp, and back home once it is set
// again. Run in a child with a private /tmp, so the test never writes to the
// machine's own.
TEST(EventPath, FallsBackToTmpWithoutHomeAndComesBack) {
    constexpr int kNoPrivateTmp = 77;
    const int status = testing::run_in_child([] {
        if (!private_tmp()) return kNoPrivateTmp;
        const std::string home = "/tmp/home";
        if (::mkdir(home.c_str(), 0700) != 0) return 1;
        const std::optional<std::string> homes[] = {home, std::nullopt, home, std::nullopt};
        for (const auto& h : homes) {
            testing::HomeOverride override(h);
            if (!spool_text("{\"n\":1}")) return 2;
        }
        if (lines_under(home) != 2) return 3;
        if (lines_under("/tmp") != 2) return 4;
        return 0;
    });
    if (status == kNoPrivateTmp)
        GTEST_SKIP() << "no private mount namespace here for a /tmp of the test's own";
    EXPECT_EQ(status, 0) << "1: no home made, 2: a record failed, 3/4: records in the wrong place";
}

// A forked child's threads start their files at generation 0, whatever
// generation the forking thread had reached.
TEST(SpoolEvent, ForkedChildStartsAtGenerationZero) {
    TempDir tmp;
    testing::HomeOverride home(tmp.path());
    const std::string dir = tmp.path() + "/.kelvane/event-spool";
    on_fresh_thread([&] {
        ASSERT_TRUE(spool_text("1").has_value());
        current_generation() = 2;
        pid_t child = 0;
        const int status = testing::run_in_child([] { return spool_text("2").has_value() ? 0 : 1; }, &child);
        ASSERT_EQ(status, 0);
        const auto c = static_cast<uint32_t>(child);
        EXPECT_TRUE(testing::exists_no_follow(event_file_name(dir, c, static_cast<int32_t>(c), 0)));
        EXPECT_FALSE(testing::exists_no_follow(event_file_name(dir, c, static_cast<int32_t>(c), 2)));
        // The parent's thread carries on where it was.
        EXPECT_EQ(current_generation(), 2u);
    });
}

}  // namespace
}  // namespace sorvel::spool
