// The spool size cap over fixture directories: sparse files give the sizes,
// utimensat the ages.
#include <dirent.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "spool/paths.h"
#include "spool/record.h"
#include "spool/startup.h"
#include "spool/thread_state.h"
#include "spool/trim.h"

namespace sorvel::spool {
namespace {

using testing::TempDir;

// The constant is 64-bit, so products such as 20 * MiB are computed in uint64_t.
constexpr uint64_t MiB = 1u << 20;

struct Entry {
    std::string name;
    uint64_t size;
    // Seconds since 1970, signed because one row uses -1000 for a time before it.
    int64_t seconds;
    long nanos = 0;
};

struct CapRow {
    const char* name;
    std::vector<Entry> entries;
    // Names expected to be gone after the trim. Every other entry of the row must still be there.
    std::set<std::string> deleted;
};

// Returns a sorted set, so comparisons do not depend on the order in which the file system lists
// names.
std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

TEST(TrimEventSpool, Table) {
    // Sizes are chosen around a cap of 10 MiB. Five files of 3 MiB make 15; dropping the one
    // stamped 100 leaves 12 and the one stamped 200 leaves 9, where deletion stops. In the last
    // row the empty d.ndjson is oldest and goes first, leaving 11 MiB; a.ndjson then brings the
    // total to exactly 10, so b.ndjson stays.
    const CapRow rows[] = {
        {"exactly the cap: nothing deleted", {{"a.ndjson", 6 * MiB, 100}, {"b.ndjson", 4 * MiB, 200}}, {}},
        {"one byte over: the oldest goes",
         {{"b.ndjson", 4 * MiB, 200}, {"a.ndjson", 6 * MiB + 1, 100}},
         {"a.ndjson"}},
        {"five of 3 MiB: the two oldest go",
         {{"p-1.ndjson", 3 * MiB, 500},
          {"p-2.ndjson", 3 * MiB, 100},
          {"p-3.ndjson", 3 * MiB, 300},
          {"p-4.ndjson", 3 * MiB, 200},
          {"p-5.ndjson", 3 * MiB, 400}},
         {"p-2.ndjson", "p-4.ndjson"}},
        {"one file of 11 MiB goes alone", {{"big.ndjson", 11 * MiB, 100}}, {"big.ndjson"}},
        {"other names neither count nor go",
         {{"notes.txt", 20 * MiB, 1},
          {"a.json", 20 * MiB, 1},
          {"a.ndjson.tmp", 20 * MiB, 1},
          {"a.NDJSON", 20 * MiB, 1},
          {".ndjson", 20 * MiB, 1},
          {"ndjson", 20 * MiB, 1},
          {"kept.ndjson", 9 * MiB, 100}},
         {}},
        {"several dots: the last one decides",
         {{"a.b.ndjson", 6 * MiB, 100}, {"c.ndjson.ndjson", 6 * MiB, 200}},
         {"a.b.ndjson"}},
        {"times before 1970 sort first",
         {{"now.ndjson", 6 * MiB, 1700000000}, {"old.ndjson", 6 * MiB, -1000}},
         {"old.ndjson"}},
        {"deletes no more than needed",
         {{"a.ndjson", 1 * MiB, 100},
          {"b.ndjson", 1 * MiB, 200},
          {"c.ndjson", 9 * MiB, 300},
          {"d.ndjson", 0, 50}},
         {"a.ndjson", "d.ndjson"}},
    };
    for (const CapRow& r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row keeps leftovers of one row out of the next total.
        TempDir tmp;
        for (const Entry& e : r.entries) {
            testing::make_sized_file(tmp / e.name, e.size);
            // The time is set after the file is made, because creating and sizing a file stamps it
            // with the current time.
            testing::set_mtime(tmp / e.name, e.seconds, e.nanos);
        }
        const std::set<std::string> before = listing(tmp.path());

        trim_event_spool(tmp.path());

        std::set<std::string> expected;
        // set_difference needs both ranges sorted the same way, which the two std::set objects
        // guarantee.
        std::set_difference(before.begin(), before.end(), r.deleted.begin(), r.deleted.end(),
                            std::inserter(expected, expected.end()));
        // Comparing whole listings catches a file wrongly deleted as well as one wrongly kept.
        EXPECT_EQ(listing(tmp.path()), expected);
    }
}

// Qualifying names in the order the file system lists them.
std::vector<std::string> readdir_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The suffix is 7 characters long, so the size check rejects a file named just ".ndjson".
        // The match is case-sensitive.
        if (n.size() > 7 && n.ends_with(".ndjson")) names.push_back(n);
    }
    ::closedir(d);
    return names;
}

// With identical times, position in the listing is the tie-breaker. The total is 15 MiB, so the
// first two listed must go (12, then 9) and the other three stay.
TEST(TrimEventSpool, EqualTimesKeepListingOrder) {
    TempDir tmp;
    for (const char* n : {"m.ndjson", "c.ndjson", "x.ndjson", "a.ndjson", "q.ndjson"}) {
        testing::make_sized_file(tmp / n, 3 * MiB);
        testing::set_mtime(tmp / n, 1000, 7);
    }
    // Read after all files exist and before the trim, since adding or removing entries can change
    // the order.
    const std::vector<std::string> order = readdir_order(tmp.path());
    // Stops the test here if a name is absent, before order[0] and order[1] are indexed.
    ASSERT_EQ(order.size(), 5u);

    trim_event_spool(tmp.path());

    EXPECT_FALSE(testing::exists_no_follow(tmp / order[0]));
    EXPECT_FALSE(testing::exists_no_follow(tmp / order[1]));
    for (std::size_t i = 2; i < order.size(); ++i)
        EXPECT_TRUE(testing::exists_no_follow(tmp / order[i]));
}

// Two files of 6 MiB exceed the cap together but not singly, so exactly one has to go, and which
// one shows how the ages were compared.
TEST(TrimEventSpool, NanosecondsDecideWithinASecond) {
    TempDir tmp;
    for (const char* n : {"k.ndjson", "e.ndjson"})
        testing::make_sized_file(tmp / n, 6 * MiB);
    const std::vector<std::string> order = readdir_order(tmp.path());
    ASSERT_EQ(order.size(), 2u);
    // Against the listing order, so that only the nanoseconds can decide.
    testing::set_mtime(tmp / order[0], 100, 500);
    // 499 is one nanosecond older than 500, so the second listed file must go. A comparison by
    // whole seconds would tie and take the first one instead.
    testing::set_mtime(tmp / order[1], 100, 499);

    trim_event_spool(tmp.path());

    EXPECT_TRUE(testing::exists_no_follow(tmp / order[0]));
    EXPECT_FALSE(testing::exists_no_follow(tmp / order[1]));
}

// Uses lstat, so a link would report its own size. If the call fails, the expectation is recorded
// and the zeroed struct yields 0.
uint64_t own_size(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::lstat(path.c_str(), &sb), 0) << path;
    return static_cast<uint64_t>(sb.st_size);
}

// The total is (cap - dir_size - 5) + 6 + dir_size, one byte over the cap. Deleting a.ndjson, the
// oldest, is enough, so b.ndjson and the directory remain.
TEST(TrimEventSpool, DirectoryEntryCountsWithItsOwnSize) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "old.ndjson");
    // A directory's size depends on the file system, so it is measured and not written as a
    // constant.
    const uint64_t dir_size = own_size(tmp / "old.ndjson");
    // The files alone add up to cap - dir_size + 1, which is within the cap only when dir_size is
    // at least 1.
    ASSERT_GT(dir_size, 0u);
    // The files alone are under the cap; only the directory tips it over.
    testing::make_sized_file(tmp / "a.ndjson", EVENT_SPOOL_CAP_BYTES - dir_size - 5);
    testing::set_mtime(tmp / "a.ndjson", 100);
    testing::make_sized_file(tmp / "b.ndjson", 6);
    testing::set_mtime(tmp / "b.ndjson", 200);
    testing::set_mtime(tmp / "old.ndjson", 300);

    trim_event_spool(tmp.path());

    EXPECT_FALSE(testing::exists_no_follow(tmp / "a.ndjson"));
    EXPECT_TRUE(testing::exists_no_follow(tmp / "b.ndjson"));
    EXPECT_TRUE(testing::exists_no_follow(tmp / "old.ndjson"));
}

TEST(TrimEventSpool, FailedDeletionStillSubtractsTheSize) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "old.ndjson");
    const uint64_t dir_size = own_size(tmp / "old.ndjson");
    // Older than both files, so the directory is the first candidate for deletion.
    testing::set_mtime(tmp / "old.ndjson", 50);
    // One byte over the cap in total; removing the (undeletable) directory's
    // size brings the count under it, so the files stay.
    testing::make_sized_file(tmp / "a.ndjson", EVENT_SPOOL_CAP_BYTES - dir_size - 5);
    testing::set_mtime(tmp / "a.ndjson", 100);
    testing::make_sized_file(tmp / "b.ndjson", 6);
    testing::set_mtime(tmp / "b.ndjson", 200);

    trim_event_spool(tmp.path());

    EXPECT_TRUE(testing::exists_no_follow(tmp / "old.ndjson"));
    // If the failed deletion left the total unchanged at one byte over, this file, next in age,
    // would be deleted.
    EXPECT_TRUE(testing::exists_no_follow(tmp / "a.ndjson"));
    EXPECT_TRUE(testing::exists_no_follow(tmp / "b.ndjson"));
}

TEST(TrimEventSpool, SymbolicLinkCountsAsItselfAndOnlyItGoes) {
    struct Row {
        const char* name;
        // Compared with the fixed time 100 of a.ndjson: 200 makes the link the newer entry, 50 the
        // older.
        int64_t link_time;
        uint64_t file_size;
        bool link_deleted;
        bool file_deleted;
    };
    // In the second row the link goes first but frees just 16 bytes, so the 11 MiB file is still
    // over the cap and goes too.
    const Row rows[] = {
        // The link is 16 bytes; were its 20 MiB target counted, a.ndjson
        // would go.
        {"counted with the link's own size", 200, EVENT_SPOOL_CAP_BYTES - 100, false, false},
        {"the link itself is removed", 50, 11 * MiB, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir tmp;
        // The spool is a subdirectory so that the link's target can lie outside the directory
        // being trimmed.
        ASSERT_EQ(::mkdir((tmp / "spool").c_str(), 0777), 0);
        testing::make_sized_file(tmp / "target.ndjson", 20 * MiB);
        // A relative target resolves from the link's own directory, so this points to
        // target.ndjson beside spool.
        std::filesystem::create_symlink("../target.ndjson", tmp / "spool/x.ndjson");
        testing::set_mtime(tmp / "spool/x.ndjson", r.link_time);
        testing::make_sized_file(tmp / "spool/a.ndjson", r.file_size);
        testing::set_mtime(tmp / "spool/a.ndjson", 100);

        trim_event_spool(tmp / "spool");

        EXPECT_EQ(testing::exists_no_follow(tmp / "spool/x.ndjson"), !r.link_deleted);
        EXPECT_EQ(testing::exists_no_follow(tmp / "spool/a.ndjson"), !r.file_deleted);
        // The target must keep its full size even in the row where the link is removed.
        EXPECT_EQ(testing::file_size(tmp / "target.ndjson"), 20 * MiB);
    }
}

TEST(TrimEventSpool, NoUsableDirectoryDoesNothing) {
    TempDir tmp;
    trim_event_spool(tmp / "missing");
    // The name qualifies and the size is over the cap, so a trim that took the path itself for an
    // entry would delete it.
    testing::make_sized_file(tmp / "plain.ndjson", 11 * MiB);
    trim_event_spool(tmp / "plain.ndjson");
    EXPECT_TRUE(testing::exists_no_follow(tmp / "plain.ndjson"));
}

}  // namespace
}  // namespace sorvel::spool
