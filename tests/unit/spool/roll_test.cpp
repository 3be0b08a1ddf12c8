// The roll at 1 MiB, both by name (event_file_path) and on the event path,
// and the generation that only ever moves forward.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fixture.h"
#include "spool/spool.h"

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
            GENERATION() = r.start_generation;
            const std::string current = event_file_name(tmp.path(), pid, thread, r.start_generation);
            if (r.current_size) testing::make_sized_file(current, *r.current_size);

            const std::string chosen = event_file_path(tmp.path(), pid, thread);

            EXPECT_EQ(GENERATION(), r.expected_generation);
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
            GENERATION() = r.start_generation;
            const std::string current = event_file_name(dir, pid, thread, r.start_generation);
            if (r.current_size) testing::make_sized_file(current, *r.current_size);

            auto written = spool_text("42");
            ASSERT_TRUE(written.has_value()) << written.error().io.display();

            EXPECT_EQ(GENERATION(), r.expected_generation);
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
        ASSERT_EQ(GENERATION(), 1u);

        // With the full file gone the thread still stays on generation 1.
        ASSERT_EQ(::unlink(event_file_name(dir, pid, thread, 0).c_str()), 0);
        ASSERT_TRUE(spool_text("\"b\"").has_value());
        EXPECT_EQ(GENERATION(), 1u);
        EXPECT_FALSE(testing::exists_no_follow(event_file_name(dir, pid, thread, 0)));

        // Filling generation 1 moves on to 2, never back to 0.
        ASSERT_EQ(::truncate(event_file_name(dir, pid, thread, 1).c_str(), 1048576), 0);
        ASSERT_TRUE(spool_text("\"c\"").has_value());
        EXPECT_EQ(GENERATION(), 2u);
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
        EXPECT_EQ(GENERATION(), 1u);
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
                EXPECT_EQ(GENERATION(), 0u);
            } else {
                ASSERT_TRUE(written.has_value()) << written.error().io.display();
                EXPECT_EQ(GENERATION(), 1u);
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
        EXPECT_EQ(GENERATION(), 0u);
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
        const std::optional<std::string> homes[] = {a.path(), b.path(), a.path(), a.path() + "/x",
                                                    std::nullopt};
        for (const auto& home : homes) {
            testing::HomeOverride override(home);
            ASSERT_TRUE(spool_text("{\"n\":1}"));
        }
    });
    auto lines_in = [](const std::string& home) {
        std::size_t lines = 0;
        const std::string dir = home + "/.kelvane/event-spool";
        if (!std::filesystem::is_directory(dir)) return lines;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string text = read_file(entry.path().string());
            lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        return lines;
    };
    EXPECT_EQ(lines_in(a.path()), 2u);
    EXPECT_EQ(lines_in(b.path()), 1u);
    EXPECT_EQ(lines_in(a.path() + "/x"), 1u);
}

}  // namespace
}  // namespace sorvel::spool
