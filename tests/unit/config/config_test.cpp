// Working out the sensor configuration from an initialisation text, and
// storing it once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "json/writer.h"
#include "support/files.h"
#include "support/strings.h"

namespace {

using sorvel::config::read_sensor_config;
using sorvel::json::json_text;
using sorvel::test_support::concat;
using sorvel::test_support::TempDir;

// Compact form of the built-in configuration, and the expected result of each row below whose text
// or file has to be turned down. It has to stay above CONFIG_CASES: both are built at start-up in
// the order they stand here, and the table copies this string.
const std::string DEFAULT_TEXT = R"({"enable":true,"imports":{"enable":true,"fileslist":true},"mcp":true})";

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, since an empty one matches at every position
// and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

TEST(DefaultSensorConfig, CompactTextIsExact) {
    std::string text = json_text(sorvel::config::default_sensor_config());
    EXPECT_EQ(text, DEFAULT_TEXT);
    // The length is pinned as a number of its own, so an accidental edit to both the default and
    // DEFAULT_TEXT still fails here unless the length happens to stay at 69.
    EXPECT_EQ(text.size(), 69u);
}

// One row: the text to initialise with, the file to place beforehand, and the configuration that
// must come out.
struct ConfigCase {
    const char* name;
    std::string init;                 // "{dir}" stands for a fresh temporary directory
    // No value means no file is created, whereas an empty string creates a file of zero bytes; the
    // table has rows for both.
    std::optional<std::string> file;  // kelvane-oss.json in that directory, if any
    // Compared with the value written back as compact JSON, not with the file's bytes: a file
    // holding "[1, 2]" is expected as "[1,2]".
    std::string expected;
};

// Many rows that expect the default still place a file holding "[1]". If the reader wrongly
// followed the directory in such a text, the result would be "[1]" and not the default, so the
// mistake shows.
const ConfigCase CONFIG_CASES[] = {
    {"empty object", "{}", std::nullopt, DEFAULT_TEXT},
    {"array", R"(["{dir}"])", "[1]", DEFAULT_TEXT},
    {"string", R"("{dir}")", "[1]", DEFAULT_TEXT},
    {"number", "12", std::nullopt, DEFAULT_TEXT},
    {"not JSON", "config_dir={dir}", "[1]", DEFAULT_TEXT},
    {"empty text", "", std::nullopt, DEFAULT_TEXT},
    {"trailing garbage", R"({"config_dir":"{dir}"} x)", "[1]", DEFAULT_TEXT},
    {"trailing white space is fine", "{\"config_dir\":\"{dir}\"} \n\t", "[1]", "[1]"},
    {"init text not UTF-8", "{\"config_dir\":\"{dir}\",\"n\":\"\xFF\"}", "[1]", DEFAULT_TEXT},
    {"config_dir a number", R"({"config_dir":5})", std::nullopt, DEFAULT_TEXT},
    {"config_dir null", R"({"config_dir":null})", std::nullopt, DEFAULT_TEXT},
    {"config_dir an object", R"({"config_dir":{"dir":"{dir}"}})", "[1]", DEFAULT_TEXT},
    {"config_dir only nested", R"({"x":{"config_dir":"{dir}"}})", "[1]", DEFAULT_TEXT},
    {"other members ignored", R"({"config_dir":"{dir}","enable":false})", std::nullopt, DEFAULT_TEXT},
    {"file is the configuration", R"({"config_dir":"{dir}"})", "[1, 2]", "[1,2]"},
    {"trailing slash names the same file", R"({"config_dir":"{dir}/"})", "[1, 2]", "[1,2]"},
    {"file holding null", R"({"config_dir":"{dir}"})", "null", "null"},
    {"file holding a string", R"({"config_dir":"{dir}"})", " \"on\"\n", "\"on\""},
    {"empty file", R"({"config_dir":"{dir}"})", "", DEFAULT_TEXT},
    {"invalid JSON file", R"({"config_dir":"{dir}"})", "{\"enable\": tru}", DEFAULT_TEXT},
    {"two documents in the file", R"({"config_dir":"{dir}"})", "{} {}", DEFAULT_TEXT},
    {"file not UTF-8", R"({"config_dir":"{dir}"})", "[\"\xC3\"]", DEFAULT_TEXT},
    {"file not UTF-8 outside strings", R"({"config_dir":"{dir}"})", "[1] \xFF", DEFAULT_TEXT},
    {"rewritten in compact form", R"({"config_dir":"{dir}"})",
     "{\n  \"mcp\": false,\n  \"b\": 1e2,\n  \"a\": [1.50, 10, -3]\n}",
     R"({"a":[1.5,10,-3],"b":100.0,"mcp":false})"},
    {"duplicate keys keep the last", R"({"config_dir":"{dir}"})", R"({"x":1,"x":2})", R"({"x":2})"},
    {"no file in the directory", R"({"config_dir":"{dir}"})", std::nullopt, DEFAULT_TEXT},
    {"missing directory", R"({"config_dir":"{dir}/absent"})", std::nullopt, DEFAULT_TEXT},
    // Cut at the NUL, the path would name the file itself.
    {"NUL inside config_dir", R"({"config_dir":"{dir}/kelvane-oss.json\u0000"})", "[1]", DEFAULT_TEXT},
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as ConfigCase.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ReadSensorConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(ReadSensorConfig, GivesConfiguration) {
    const ConfigCase& c = GetParam();
    TempDir dir;
    // Tests whether a file was given, not whether it has content, so the "empty file" row still
    // creates one.
    if (c.file) dir.write("kelvane-oss.json", *c.file);
    // The directory's name is known only at run time, hence the placeholder. The path goes into
    // the JSON unescaped, which relies on it holding no quotes or backslashes.
    std::string init = replace_all(c.init, "{dir}", dir.path());
    EXPECT_EQ(json_text(read_sensor_config(init.c_str())), c.expected) << init;
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadSensorConfig, testing::ValuesIn(CONFIG_CASES),
                         [](const testing::TestParamInfo<ConfigCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // GoogleTest accepts only letters, digits and underscores here,
                                 // so "not JSON" becomes "not_JSON". Row names must still differ
                                 // after this step, because duplicate test names are refused. The
                                 // cast keeps negative char values away from isalnum, where they
                                 // are undefined.
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// A null pointer needs a test of its own because the table holds its texts as std::string.
TEST(ReadSensorConfigPaths, NullTextGivesDefault) {
    EXPECT_EQ(json_text(read_sensor_config(nullptr)), DEFAULT_TEXT);
}

TEST(ReadSensorConfigPaths, DirectoryAtTheFileNameGivesDefault) {
    TempDir dir;
    // On POSIX systems a directory can often be opened for reading and only the read itself fails,
    // so a successful open alone does not prove there is a file.
    std::filesystem::create_directory(dir.path() + "/kelvane-oss.json");
    // The raw strings supply the quotes around the path: for /tmp/x the text is
    // {"config_dir":"/tmp/x"}.
    std::string init = R"({"config_dir":")" + dir.path() + R"("})";
    EXPECT_EQ(json_text(read_sensor_config(init.c_str())), DEFAULT_TEXT);
}

// Empty and relative directories are taken from the current directory.
TEST(ReadSensorConfigPaths, EmptyAndRelativeDirectoriesUseWorkingDirectory) {
    TempDir dir;
    // The two files differ in content, so each result tells which of them was read.
    dir.write("kelvane-oss.json", "[\"here\"]");
    std::filesystem::create_directory(dir.path() + "/sub");
    dir.write("sub/kelvane-oss.json", "[\"sub\"]");
    // The working directory belongs to the whole process. It is put back before the checks and
    // before the temporary directory is removed, so later tests do not start in a deleted
    // directory.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Simply putting a slash after the empty string would name a file in the root directory; the
    // result must come from the working directory instead.
    std::string empty = json_text(read_sensor_config(R"({"config_dir":""})"));
    std::string relative = json_text(read_sensor_config(R"({"config_dir":"sub"})"));
    std::string dotted = json_text(read_sensor_config(R"({"config_dir":"./sub/"})"));
    std::filesystem::current_path(saved);
    EXPECT_EQ(empty, "[\"here\"]");
    EXPECT_EQ(relative, "[\"sub\"]");
    EXPECT_EQ(dotted, "[\"sub\"]");
}

// The only test in this binary that stores a configuration: before it runs,
// nothing is stored.
TEST(LoadSensorConfig, FirstOfConcurrentStoresStaysForGood) {
    // A stored configuration lasts as long as the process, so running this test twice in one
    // process, as with --gtest_repeat, stops here.
    ASSERT_EQ(sorvel::config::SENSOR_CONFIG(), nullptr);

    std::vector<TempDir> dirs(8);
    std::vector<std::string> inits;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        // File i holds "[i]", so the stored text shows which thread's configuration won.
        dirs[i].write("kelvane-oss.json", concat("[", std::to_string(i), "]"));
        inits.push_back(R"({"config_dir":")" + dirs[i].path() + R"("})");
    }
    // Sized before any thread starts: each thread writes just its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<const sorvel::json::JsonValue*> seen(dirs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        threads.emplace_back([&, i] {
            sorvel::config::load_sensor_config(inits[i].c_str());
            // Read straight after this thread's own load returns, so a thread that lost the race
            // must already see the winner's configuration.
            seen[i] = sorvel::config::SENSOR_CONFIG();
        });
    }
    for (auto& t : threads)
        t.join();

    const sorvel::json::JsonValue* stored = sorvel::config::SENSOR_CONFIG();
    ASSERT_NE(stored, nullptr);
    // Which thread wins is left open; what matters is that all eight saw the same object.
    for (const auto* p : seen)
        EXPECT_EQ(p, stored);
    std::string text = json_text(*stored);
    EXPECT_EQ(text.size(), 3u);  // one of "[0]" .. "[7]"

    // A null text yields the 69-character default when nothing is stored, so a replacement would
    // be noticed. Comparing the text as well as the pointer also catches an object overwritten in
    // place.
    sorvel::config::load_sensor_config(nullptr);
    EXPECT_EQ(sorvel::config::SENSOR_CONFIG(), stored);
    EXPECT_EQ(json_text(*stored), text);
}

}  // namespace
