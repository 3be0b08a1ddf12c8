// The startup record: its exact line, its file (always generation 0) and
// what a failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "spool/paths.h"
#include "spool/record.h"
#include "spool/startup.h"
#include "spool/thread_state.h"
#include "spool/trim.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvel::spool;
using sorvel::test_support::read_file;
using sorvel::test_support::TempDir;

// Runs spool_sensor_startup in a fresh directory, then reads back the file that event_file_name
// gives for this process, this thread and a generation. SetUp makes the spool directory and saves
// current_generation(); TearDown restores it, because the value is assignable and would carry over
// into the next test. lines() cuts the file into records and without_ts() masks the timestamp, so
// a record can be compared as one whole string. The failure tests first block the open or the
// write, then check both the error code and what is left on disk.
class SpoolDir : public testing::Test {
protected:
    void SetUp() override {
        dir_ = root_ / "event-spool";
        fs::create_directory(dir_);
        saved_generation_ = current_generation();
    }
    void TearDown() override { current_generation() = saved_generation_; }

    std::string file(uint32_t generation) const {
        return event_file_name(dir_, current_process_id(), current_thread_number(), generation);
    }
    // Each LF ends a line and is dropped, so "a\nb\n" gives two entries and an empty file gives
    // none. A tail without LF fails the test but is still returned as the last entry.
    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        std::string text = read_file(path);
        for (std::size_t start = 0; start < text.size();) {
            std::size_t lf = text.find('\n', start);
            EXPECT_NE(lf, std::string::npos) << "unterminated line in " << path;
            // Taking the end of the text as the line end moves start past the size and ends the
            // loop; npos + 1 would wrap to 0 and begin again without end.
            if (lf == std::string::npos) lf = text.size();
            out.push_back(text.substr(start, lf - start));
            start = lf + 1;
        }
        return out;
    }
    // UTC time to the second, then 0, 3, 6 or 9 fraction digits. Checked by
    // hand: libstdc++'s std::regex draws a false -Wmaybe-uninitialized from
    // GCC 12 at -O2 with sanitizers.
    static bool is_timestamp(std::string_view t) {
        // A 'd' stands for one digit and any other character for itself. Only the shape is
        // checked, not the range of a month or an hour.
        constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd";
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        // A shorter value would let t[i] run past the end.
        if (t.size() < form.size()) return false;
        for (std::size_t i = 0; i < form.size(); ++i) {
            if (form[i] == 'd' ? !digit(t[i]) : t[i] != form[i]) return false;
        }
        const std::string_view fraction = t.substr(form.size());
        if (fraction.empty()) return true;
        // The fraction has at least one character here, so a lone "." leaves no digits and is
        // refused by the size test.
        const std::string_view digits = fraction.substr(1);
        return fraction[0] == '.' && (digits.size() == 3 || digits.size() == 6 || digits.size() == 9) &&
               std::all_of(digits.begin(), digits.end(), digit);
    }
    // The line with its "ts" value replaced by TS, after checking its form.
    static std::string without_ts(const std::string& line) {
        constexpr std::string_view head = R"("ts":")", tail = R"(+00:00"})";
        const std::size_t at = line.rfind(head);
        // The substr is evaluated only once head and tail are both found. The two cannot overlap,
        // as head holds no '+', so the length cannot wrap below zero.
        const bool found = at != std::string::npos && line.ends_with(tail) &&
                           is_timestamp(std::string_view(line).substr(
                               at + head.size(), line.size() - at - head.size() - tail.size()));
        EXPECT_TRUE(found) << line;
        if (!found) return line;
        return line.substr(0, at) + R"("ts":TS})";
    }
    static std::string exe() { return fs::read_symlink("/proc/self/exe").string(); }

    TempDir root_;
    std::string dir_;
    uint32_t saved_generation_ = 0;
};

TEST_F(SpoolDir, RecordWithPrincipalHasEveryMemberInOrder) {
    ASSERT_TRUE(spool_sensor_startup(dir_, "edge/\"x\"\\y", std::string("svc \"batch\"")));
    auto got = lines(file(0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(without_ts(got[0]),
              R"({"event":{"file_path":")" + exe() +
                  R"(","meta":{"component_id":"edge/\"x\"\\y","name":"sensor_startup",)"
                  R"("origin":"kelvanepython","sensor_id":1,"source_event_id":0,"type":"sensor_lifecycle"},)"
                  R"("pid":)" +
                  std::to_string(::getpid()) + R"(,"principal":"svc \"batch\""},"ts":TS})");
}

TEST_F(SpoolDir, AbsentPrincipalLeavesMemberOut) {
    // No principal means no key at all, not a null value, so pid is the last member of the event
    // object.
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::nullopt));
    auto got = lines(file(0));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(without_ts(got[0]),
              R"({"event":{"file_path":")" + exe() +
                  R"(","meta":{"component_id":"c","name":"sensor_startup","origin":"kelvanepython",)"
                  R"("sensor_id":1,"source_event_id":0,"type":"sensor_lifecycle"},"pid":)" +
                  std::to_string(::getpid()) + R"(},"ts":TS})");
}

TEST_F(SpoolDir, TwoRecordsFollowEachOtherInOneFile) {
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::string("p")));
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::string("p")));
    auto got = lines(file(0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(without_ts(got[0]), without_ts(got[1]));
}

TEST_F(SpoolDir, AlwaysGenerationZeroWhateverTheThreadRolledTo) {
    // Stands for a thread that has already moved on to generation 2. The call must neither write
    // there nor reset the thread's own value.
    current_generation() = 2;
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::nullopt));
    EXPECT_EQ(current_generation(), 2u);
    EXPECT_EQ(lines(file(0)).size(), 1u);
    EXPECT_FALSE(fs::exists(file(2)));
}

TEST_F(SpoolDir, FullGenerationZeroFileStillReceivesTheRecord) {
    const std::string full(EVENT_FILE_ROLL_BYTES + 10, 'x');
    // The temporary stream is destroyed at the end of the statement, so the bytes are in the file
    // before the call below.
    std::ofstream(file(0), std::ios::binary) << full << '\n';
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::nullopt));
    std::string text = read_file(file(0));
    ASSERT_GT(text.size(), full.size() + 1);
    EXPECT_EQ(text.compare(0, full.size() + 1, full + "\n"), 0);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(current_generation(), saved_generation_);
    EXPECT_FALSE(fs::exists(file(1)));
}

TEST_F(SpoolDir, UnopenableFileFailsAndWritesNothing) {
    fs::create_directory(file(0));  // a directory where the file should be
    auto r = spool_sensor_startup(dir_, "c", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EISDIR);
    // The one entry is the directory made above, so no other file was created in its place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    fs::remove_all(dir_);  // the spool directory itself is missing
    r = spool_sensor_startup(dir_, "c", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_FALSE(fs::exists(dir_));
}

// A write that stops half-way is cut back, so the file never ends in a
// fragment that the next record would be glued to.
TEST_F(SpoolDir, PartialWriteLeavesFileAsItWas) {
    const std::string before = "{\"event\":1,\"ts\":\"x\"}\n";
    std::ofstream(file(0), std::ios::binary) << before;

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Writes past the soft limit fail with EFBIG, and SIGXFSZ would kill the process if it were
    // not ignored. The old content is 21 bytes, so the limit is 61 and 40 bytes of the record fit.
    // The hard limit stays untouched, which lets the soft one be raised again.
    small.rlim_cur = before.size() + 40;  // room for part of the record only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = spool_sensor_startup(dir_, "c", std::nullopt);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler belong to the whole process, so both are put back before the assertions on
    // the result, which may leave the test early.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_EQ(read_file(file(0)), before);
}

TEST_F(SpoolDir, FragmentAtTheEndIsNotGluedToTheRecord) {
    std::ofstream(file(0), std::ios::binary) << "{\"event\":1,\"ts\":\"x\"}\n{\"event\":[1,";
    ASSERT_TRUE(spool_sensor_startup(dir_, "c", std::nullopt));
    auto got = lines(file(0));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "{\"event\":[1,");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got[2].rfind("{\"event\":{\"file_path\":", 0), 0u) << got[2];
}

}  // namespace
