/*
 * Checks the string helpers of fmt: splitting, replacing, joining, trimming, size text,
 * placeholder expansion, and number and time formatting. Splitting and size conversion run from
 * tables in which a row is one test case; the rest are plain assertions, mostly on edge cases such
 * as empty input, a missing separator or an unclosed placeholder. The tests share no state, so
 * they can run in any order.
 */
#include "core/lib/fmt.h"

#include <functional>
#include <gtest/gtest.h>

#include "core/lib/exception.h"

namespace fmt = tarvsfb::fmt;
using Strings = std::vector<std::string>;

namespace {

struct SplitCase {
    const char* text;
    const char* seps;
    bool compress;
    Strings out;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Splits) {
    const auto& c = GetParam();
    EXPECT_EQ(fmt::split(c.text, c.seps, c.compress), c.out);
}

// With compress the run in "a//b" counts as one separator; without it an empty piece appears
// between the slashes. A leading separator still yields an empty first piece when compressing, and
// empty text yields one empty string, not an empty list.
INSTANTIATE_TEST_SUITE_P(Table, SplitTest,
                         ::testing::Values(SplitCase{"a//b", "/", true, {"a", "b"}},
                                           SplitCase{"a//b", "/", false, {"a", "", "b"}},
                                           SplitCase{"/a", "/", true, {"", "a"}},
                                           SplitCase{"a/", "/", false, {"a", ""}}, SplitCase{"", "/", true, {""}},
                                           SplitCase{"a,b;c", ",;", false, {"a", "b", "c"}}));

TEST(FmtTest, Splitpair) {
    EXPECT_EQ(fmt::splitpair("k=v=w", "="), std::make_pair(std::string("k"), std::string("v=w")));
    // The separator is matched as a whole string here, whereas split treats the characters of ",;"
    // as separate separators.
    EXPECT_EQ(fmt::splitpair("a::b", "::"), std::make_pair(std::string("a"), std::string("b")));
    EXPECT_THROW(fmt::splitpair("abc", "="), tarvsfb::exception::NotFound);
}

TEST(FmtTest, ReplaceJoinTrim) {
    // Inserted text is not scanned again: three a's become two each, giving six.
    EXPECT_EQ(fmt::replace("aaa", "a", "aa", true), "aaaaaa");
    // With the last argument false, just the first match is replaced.
    EXPECT_EQ(fmt::replace("abab", "b", "", false), "aab");
    EXPECT_EQ(fmt::replace("abc", "", "x", true), "abc");
    EXPECT_EQ(fmt::join(Strings{}, ","), "");
    EXPECT_EQ(fmt::join(std::vector<int32_t>{-1, 2}, ","), "-1,2");
    EXPECT_EQ(fmt::join(Strings{"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(fmt::rtrim("ab  ", " "), "ab");
    EXPECT_EQ(fmt::ltrim("xxa", "x"), "a");
    EXPECT_EQ(fmt::ltrim("   ", " "), "");
    EXPECT_EQ(fmt::rtrim("ab ", ""), "ab ");
    EXPECT_EQ(fmt::toupper("aB1"), "AB1");
    EXPECT_EQ(fmt::tolower("aB1"), "ab1");
}

struct SizeCase {
    uint64_t bytes;
    int precision;
    const char* out;
};

class SizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTest, Converts) {
    EXPECT_EQ(fmt::to_converted_size(GetParam().bytes, GetParam().precision), GetParam().out);
}

// UINT64_MAX is one byte short of 16 * 2^60, so precision 0 rounds it up to 16 EB.
INSTANTIATE_TEST_SUITE_P(Table, SizeTest,
                         ::testing::Values(SizeCase{0, 2, "0.00 bytes"}, SizeCase{1023, 2, "1023.00 bytes"},
                                           SizeCase{1024, 0, "1 KB"}, SizeCase{1536, 1, "1.5 KB"},
                                           SizeCase{1048576, 0, "1 MB"}, SizeCase{uint64_t{3} << 30, 1, "3.0 GB"},
                                           SizeCase{uint64_t{1} << 40, 0, "1 TB"},
                                           SizeCase{uint64_t{1} << 50, 0, "1 PB"},
                                           SizeCase{uint64_t{1} << 60, 0, "1 EB"}, SizeCase{UINT64_MAX, 0, "16 EB"}));

TEST(FmtTest, FormatPlaceholders) {
    std::function<std::string(const std::string&)> upper = [](const std::string& n) { return "<" + n + ">"; };
    EXPECT_EQ(fmt::format("{{a}}{{b}}", upper, "{{", "}}"), "<a><b>");
    // The first opening meets another opening before a close, so it stays as plain text and the
    // inner pair is expanded.
    EXPECT_EQ(fmt::format("x {{a {{b}} y", upper, "{{", "}}"), "x {{a <b> y");
    EXPECT_EQ(fmt::format("{{a ", upper, "{{", "}}"), "{{a ");
    EXPECT_EQ(fmt::format("no close {{a", upper, "{{", "}}"), "no close {{a");
    std::function<std::string(const std::string&)> empty;
    // An empty callback throws when a placeholder is reached; text without one never calls it.
    EXPECT_THROW(fmt::format("{{a}}", empty, "{{", "}}"), std::bad_function_call);
    EXPECT_EQ(fmt::format("plain", empty, "{{", "}}"), "plain");
}

TEST(FmtTest, NumbersAndTime) {
    EXPECT_EQ(fmt::to_string(uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(fmt::sprintf("%d-%s", 4, "x"), "4-x");
    // Checking the length alone holds whether time 0 falls in 1969 or 1970 in the zone used.
    EXPECT_EQ(fmt::to_strftime(0, "%Y").size(), 4u);
    EXPECT_EQ(fmt::to_strftime(0, ""), "");
}

}  // namespace
