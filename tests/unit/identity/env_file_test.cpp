// The host environment file's line format, and reading a file as UTF-8 text.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "identity/identity.h"

namespace {

using sorvel::identity::Fields;
using sorvel::identity::parse_env_file;
using sorvel::identity::read_utf8_file;

// One row of the format table: a whole file's text and the complete set of fields it must give.
// The sets are compared as a whole, so an unexpected extra key fails just like a missing one. An
// empty set stands both for text whose lines are all skipped and for text refused outright as
// invalid UTF-8.
struct EnvCase {
    const char* name;
    std::string text;
    Fields expected;
};

// Every White_Space code point that trimming removes, as UTF-8.
const char* const WHITE_SPACE[] = {
    "\t",           "\n",           "\v",           "\f", "\r", " ",
    "\xC2\x85",                                      // U+0085
    "\xC2\xA0",                                      // U+00A0
    "\xE1\x9A\x80",                                  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",  // U+2000, U+2005, U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
    "\xE2\x81\x9F",                                  // U+205F
    "\xE3\x80\x80",                                  // U+3000
};

// U+FEFF in UTF-8. The parser is expected to treat it as ordinary text, neither skipping it at the
// start nor trimming it. It is defined ahead of ENV_CASES because the table's rows are built from
// it at start-up.
const std::string BOM = "\xEF\xBB\xBF";

// Some literals are split in two, as in "\xC2\xA0" followed by "a\xC2\xA0": a hex escape takes in
// every hex digit after it, so an "a" directly behind \xA0 would become part of the escape. The
// last three rows expect no fields at all, even where valid lines come first, because the encoding
// is judged for the whole text.
const EnvCase ENV_CASES[] = {
    {"empty text", "", {}},
    {"one line without final LF", "principal=alice", {{"principal", "alice"}}},
    {"blank and empty lines skipped", "\n   \n\t\nprincipal=a\n\n", {{"principal", "a"}}},
    {"blanks around key, = and value", "  component_id  =   svc-1  \n", {{"component_id", "svc-1"}}},
    {"only the first = splits", "component_id=a=b", {{"component_id", "a=b"}}},
    {"empty value is kept", "principal=", {{"principal", ""}}},
    {"blank value is empty", "principal=   ", {{"principal", ""}}},
    {"leading = has an empty key", "=value\n  = value", {}},
    {"no = at all", "principal alice\njust words", {}},
    {"comment line", "# principal=alice", {}},
    {"comment after blanks", "   #principal=alice", {}},
    {"# after the value is part of it", "principal=alice # admin", {{"principal", "alice # admin"}}},
    {"# inside the key", "a#b=c", {{"a#b", "c"}}},
    {"quotes stay",
     "principal=\"alice\"\ncomponent_id='x'",
     {{"principal", "\"alice\""}, {"component_id", "'x'"}}},
    {"keys are case-sensitive", "PRINCIPAL=a\nprincipal=b", {{"PRINCIPAL", "a"}, {"principal", "b"}}},
    {"last duplicate wins", "principal=a\nprincipal=b\nprincipal=", {{"principal", ""}}},
    {"CRLF is the same as LF",
     "principal=a\r\ncomponent_id=b\r\n",
     {{"principal", "a"}, {"component_id", "b"}}},
    {"lone CR does not end a line", "principal=a\rcomponent_id=b", {{"principal", "a\rcomponent_id=b"}}},
    {"no shell syntax", "export principal=a", {{"export principal", "a"}}},
    {"no escapes or expansion", "principal=a\\nb$HOME", {{"principal", "a\\nb$HOME"}}},
    {"byte-order mark stays in the key", BOM + "component_id=x", {{BOM + "component_id", "x"}}},
    {"byte-order mark is not trimmed from a value",
     "principal=" + BOM + "a" + BOM,
     {{"principal", BOM + "a" + BOM}}},
    {"white space inside the value stays", "principal=a \xE3\x80\x80 b", {{"principal", "a \xE3\x80\x80 b"}}},
    {"non-breaking space trims like a blank",
     "\xC2\xA0principal\xC2\xA0=\xC2\xA0"
     "a\xC2\xA0",
     {{"principal", "a"}}},
    {"U+0085 around a comment marker", "\xC2\x85# principal=a", {}},
    {"zero-width space is not white space",
     "principal=\xE2\x80\x8B"
     "a",
     {{"principal",
       "\xE2\x80\x8B"
       "a"}}},
    {"other multi-byte text is untouched",
     "principal=\xC3\xA9l\xC3\xA8ve",
     {{"principal", "\xC3\xA9l\xC3\xA8ve"}}},
    {"invalid UTF-8 late voids earlier lines", "principal=a\ncomponent_id=b\nx=\xFF", {}},
    {"a truncated sequence voids the file", "principal=a\xE3\x80", {}},
    {"an encoded surrogate voids the file", "principal=\xED\xA0\x80", {}},
};

// Makes failure output show the row's name; without it GoogleTest would print the bytes of the
// struct.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvFileFormat : public testing::TestWithParam<EnvCase> {};

// Each row is a test of its own, so one failing row does not hide the others.
TEST_P(EnvFileFormat, GivesTable) { EXPECT_EQ(parse_env_file(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Lines, EnvFileFormat, testing::ValuesIn(ENV_CASES),
                         [](const testing::TestParamInfo<EnvCase>& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // Every other character becomes one underscore, so "no = at all"
                                 // turns into "no___at_all". Names that differ only in punctuation
                                 // would therefore clash.
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return n;
                         });

// Puts each character in all four places where trimming applies: before and after the key, and
// before and after the value.
TEST(EnvFileWhiteSpace, EachListedCharacterIsTrimmedOnEverySide) {
    for (const char* ws : WHITE_SPACE) {
        std::string w = ws;
        if (w == "\n") continue;  // a line feed ends the line instead
        // For a tab this gives "\tprincipal\t=\ta\t", which must read the same as "principal=a".
        std::string text = w + "principal" + w + "=" + w + "a" + w;
        // The parentheses around Fields are needed because the preprocessor does not treat braces
        // as grouping and would split the macro's arguments at the commas inside them.
        // PrintToString makes the invisible character readable in a failure.
        EXPECT_EQ(parse_env_file(text), (Fields{{"principal", "a"}})) << testing::PrintToString(w);
        // A line of nothing but this character is blank.
        EXPECT_EQ(parse_env_file(w + w + "\nk=v"), (Fields{{"k", "v"}})) << testing::PrintToString(w);
    }
}

// These code points lie next to white space or share its leading bytes. U+0084, for instance, is
// C2 84 beside C2 85 for U+0085, so trimming by single bytes or by too wide a range would damage
// the value.
TEST(EnvFileWhiteSpace, NeighboursOfListedCharactersAreKept) {
    // U+200B, U+2027, U+2030, U+205E, U+3001, U+1681, U+00A1, U+0084, U+FEFF
    const char* const not_white[] = {"\xE2\x80\x8B", "\xE2\x80\xA7", "\xE2\x80\xB0",
                                     "\xE2\x81\x9E", "\xE3\x80\x81", "\xE1\x9A\x81",
                                     "\xC2\xA1",     "\xC2\x84",     "\xEF\xBB\xBF"};
    for (const char* c : not_white) {
        // The character stands on both sides of the "a", so wrong trimming at either end changes
        // the result.
        std::string text = std::string("principal=") + c + "a" + c;
        EXPECT_EQ(parse_env_file(text), (Fields{{"principal", std::string(c) + "a" + c}}))
            << testing::PrintToString(std::string(c));
    }
}

// Owns one directory for the length of a test. It should not be copied, since each copy's
// destructor would remove the same directory.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "sorvel-id-XXXXXX").string();
        // mkdtemp replaces the six X characters in place and creates the directory, so it needs
        // the string's own writable buffer.
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& content) const {
        std::string p = path_ / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed back. Binary mode keeps the bytes exactly as given.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

TEST(ReadUtf8File, WholeTextOrNothing) {
    TempDir dir;
    std::string big(100000, 'x');  // longer than one read
    // A two-byte character closes the 100002-byte text, so losing even the last byte would leave
    // it cut short and invalid.
    big += "\xC3\xA9";
    EXPECT_EQ(read_utf8_file(dir.file("big", big).c_str()), big);
    // An empty file is a successful read of an empty string, distinct from the nullopt that
    // reports failure.
    EXPECT_EQ(read_utf8_file(dir.file("empty", "").c_str()), std::string());
    // C0 80 is an overlong encoding of NUL, which UTF-8 forbids. The valid "ok" line before it
    // must not be returned on its own.
    EXPECT_EQ(read_utf8_file(dir.file("bad", "ok\n\xC0\x80").c_str()), std::nullopt);
    EXPECT_EQ(read_utf8_file((dir.path() + "/missing").c_str()), std::nullopt);
    EXPECT_EQ(read_utf8_file(dir.path().c_str()), std::nullopt);  // a directory
}

}  // namespace
