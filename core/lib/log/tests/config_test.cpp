/*
 * Pins down how Config parses one line, reads a file into its key map, writes the map back and
 * converts stored text to numbers and flags. A table drives single lines through parse, and its
 * results explain the file tests: lines with result 1 are skipped, while a line with result 2
 * makes the whole read fail. The file tests share a fixture that supplies a temporary directory
 * for the files they create. The value tests work on a map in memory.
 */
#include "core/lib/log/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/support/temp-root.h"

namespace {

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key and value fields are compared just for entries; in rows with result 1 or 2 they are
// empty fillers.
struct ParseCase {
    const char* line;
    bool preserve;
    int result;
    const char* key;
    const char* value;
};

class ConfigParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParseTest, ParsesOneLine) {
    const ParseCase& c = GetParam();
    Config config;
    config.set_preserve(c.preserve);
    // parse gets a writable, NUL-terminated copy, and the length passed counts the terminator:
    // "level=7\n" has 8 characters and goes in as 9, the empty line as 1.
    std::string line = c.line;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    // Starting from a non-empty marker shows that parse really assigns an empty key, as the
    // "=value" row requires.
    std::string key = "unchanged";
    std::string value = "unchanged";
    EXPECT_EQ(config.parse(buf.data(), static_cast<int>(buf.size()), key, value), c.result) << c.line;
    if (c.result == Config::PARSE_ENTRY) {
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

// A missing final newline changes the verdict: "lonely" gives 1 and is skipped, "lonely\n" gives
// 2. A '#' directly after value text belongs to the value, so "a#b" survives, while one after
// blanks starts a comment. With preserve set, the surrounding quotes stay in the value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigParseTest,
    testing::Values(ParseCase{"level=7\n", false, 0, "level", "7"},
                    ParseCase{"  level = 7   # the level\n", false, 0, "level", "7"},
                    ParseCase{"level='7'\n", false, 0, "level", "7"}, ParseCase{"level='7'\n", true, 0, "level", "'7'"},
                    ParseCase{"level=\"7\"\n", true, 0, "level", "\"7\""},
                    ParseCase{"name=\"a b\"\n", false, 0, "name", "a b"},
                    ParseCase{"name='say \"hi\"'\n", false, 0, "name", "say \"hi\""},
                    ParseCase{"v=a#b\n", false, 0, "v", "a#b"}, ParseCase{"=value\n", false, 0, "", "value"},
                    ParseCase{"a.b-c_D9=x\r\n", false, 0, "a.b-c_D9", "x"},
                    ParseCase{"\tk\t=\tv\t", false, 0, "k", "v"}, ParseCase{"\n", false, 1, "", ""},
                    ParseCase{"   \t \n", false, 1, "", ""}, ParseCase{"", false, 1, "", ""},
                    ParseCase{"# comment = yes\n", false, 1, "", ""},
                    ParseCase{"key#anything at all\n", false, 1, "", ""}, ParseCase{"lonely", false, 1, "", ""},
                    ParseCase{"lonely\n", false, 2, "", ""}, ParseCase{"key =   \n", false, 2, "", ""},
                    ParseCase{"key=", false, 2, "", ""}, ParseCase{"key=a b\n", false, 2, "", ""},
                    ParseCase{"key=\"open\n", false, 2, "", ""}, ParseCase{"key='open", false, 2, "", ""},
                    ParseCase{"key=\"a\"b\n", false, 2, "", ""}, ParseCase{"key:value\n", false, 2, "", ""},
                    ParseCase{"k y=v\n", false, 2, "", ""}, ParseCase{"key=\"tab\there\"\n", false, 2, "", ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return "line" + std::to_string(info.index); });

class ConfigFileTest : public testing::Test {
protected:
    testbed::TempRoot m_dir{"config_test"};
};

TEST_F(ConfigFileTest, ReadsEntriesAndLastLineWins) {
    std::string path = m_dir.file("levels");
    // The second b line must replace the first, and the unterminated last line has no '=' yet must
    // not fail the read, matching the "lonely" row of the table.
    writeFile(path, "# levels\nb=2\na = 1 # first\n\nb='3'\nno_newline");
    Config config;
    ASSERT_EQ(config.read(path), 0);
    std::vector<std::pair<std::string, std::string>> got(config.begin(), config.end());
    std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "3"}};
    EXPECT_EQ(got, want);
}

// One bad line discards the entries read before it and also those the map held before the call, so
// a caller cannot end up with half a file.
TEST_F(ConfigFileTest, MalformedLineEmptiesEverything) {
    std::string path = m_dir.file("bad");
    writeFile(path, "a=1\nb=2\nc =   \n");
    Config config;
    config["kept_before"] = "x";
    EXPECT_EQ(config.read(path), -1);
    EXPECT_EQ(config.begin(), config.end());
}

// A file that cannot be opened, unlike a malformed one, must leave earlier entries in place; both
// cases return -1.
TEST_F(ConfigFileTest, MissingFileLeavesMapAlone) {
    Config config;
    config["k"] = "v";
    EXPECT_EQ(config.read(m_dir.file("absent")), -1);
    EXPECT_EQ(config.read(""), -1);
    EXPECT_EQ(config["k"], "v");
}

TEST_F(ConfigFileTest, LongLineIsReadInPieces) {
    // The 8191-byte piece is a blank run; the rest parses as its own line.
    std::string path = m_dir.file("long");
    // The blank count is exact: with 8190 blanks the first piece would end in "t", and the rest
    // would parse as the key "ail".
    writeFile(path, std::string(8191, ' ') + "tail=1\n");
    Config config(path);
    EXPECT_EQ(config["tail"], "1");
}

TEST_F(ConfigFileTest, WriteQuotesSoReadGivesValuesBack) {
    std::string path = m_dir.file("out");
    Config config;
    config["plain"] = "7";
    config["blank"] = "a b";
    config["dq"] = "say \"hi\"";
    config["both"] = "it's \"x\"";
    ASSERT_EQ(config.write(path), 0);
    // Output follows key order. A value gets double quotes by default, single quotes when it
    // contains a double quote, and none when it contains both kinds.
    EXPECT_EQ(readFile(path), "blank=\"a b\"\nboth=it's \"x\"\ndq='say \"hi\"'\nplain=\"7\"\n");

    // A value with both quote characters is written bare and so cannot hold a blank.
    config.unset("both");
    ASSERT_EQ(config.write(path), 0);
    Config back;
    ASSERT_EQ(back.read(path), 0);
    EXPECT_EQ(back["blank"], "a b");
    EXPECT_EQ(back["dq"], "say \"hi\"");
    EXPECT_EQ(back["plain"], "7");
}

// With preserve set, the quotes are part of the value, so write must not add a second pair. An
// empty path and a missing parent directory both give -1.
TEST_F(ConfigFileTest, WritePreservedValuesBare) {
    std::string path = m_dir.file("pres");
    Config config;
    config.set_preserve(true);
    config["q"] = "'7'";
    ASSERT_EQ(config.write(path), 0);
    EXPECT_EQ(readFile(path), "q='7'\n");
    EXPECT_EQ(config.write(""), -1);
    EXPECT_EQ(config.write(m_dir.file("no/such/dir")), -1);
}

TEST(ConfigValueTest, GetIntAndBool) {
    Config config;
    config["n"] = "12abc";
    config["neg"] = " -5";
    config["letters"] = "abc";
    config["t"] = "true";
    config["T"] = "True";
    EXPECT_EQ(config.get_int("n"), 12);
    EXPECT_EQ(config.get_int("neg"), -5);
    EXPECT_EQ(config.get_int("letters"), 0);
    EXPECT_EQ(config.get_int("missing"), 0);
    EXPECT_TRUE(config.get_bool("t"));
    EXPECT_FALSE(config.get_bool("T"));
    EXPECT_FALSE(config.get_bool("absent"));
    // Reading a missing key adds it with an empty value.
    int count = 0;
    for (auto& entry : config) {
        (void)entry;
        ++count;
    }
    // Five keys were assigned above; the lookups of "missing" and "absent" added the other two.
    EXPECT_EQ(count, 7);
    EXPECT_EQ(config["missing"], "");
}

TEST(ConfigValueTest, CharacterClasses) {
    EXPECT_TRUE(Config::is_key_char('.'));
    EXPECT_TRUE(Config::is_key_char('-'));
    EXPECT_FALSE(Config::is_key_char('='));
    EXPECT_FALSE(Config::is_key_char(' '));
    EXPECT_TRUE(Config::is_value_char(' '));
    EXPECT_TRUE(Config::is_value_char('~'));
    // 127 is the first code after '~' (126), so this pair marks the upper end of the accepted
    // range.
    EXPECT_FALSE(Config::is_value_char(127));
    EXPECT_FALSE(Config::is_value_char('\t'));
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
        EXPECT_TRUE(Config::is_space(c)) << int(c);
    }
    EXPECT_FALSE(Config::is_space('x'));
    EXPECT_FALSE(Config::is_space(0));
}

}  // namespace
