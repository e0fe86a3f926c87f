/*
 * Feeds JSON text to ObjectReader and checks both the returned flag and the tree that is left in
 * the target, mostly by comparing its JSON dump. A failed read does not roll back, so the dumps of
 * failing cases record what was stored before the error. After the large table, further tests
 * cover value kinds, targets that already hold data, reuse of one reader, the nesting bound and a
 * full round trip through the dump.
 */
#include "lib/protocol/object-reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the read table. The dump is compared for failing rows as well, so it also fixes how
// much of a malformed text reaches the target.
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    std::string dump;  // JSON dump of the target afterwards
};

// Each case starts from a null target.
const std::vector<ReadCase>& readCases() {
    // Negative integers wrap to unsigned 64-bit values: -1 becomes 18446744073709551615. Numbers
    // outside the integer range, or with a fraction or exponent, become strings, which is why
    // their dumps are quoted. For the surrogate pair, D83D gives 0x3D * 0x400 = 0xF400, DE00 adds
    // 0x200, and with 0x10000 the result is 0x1F600, encoded as F0 9F 98 80. An unpaired surrogate
    // becomes EF BF BD. A null after a trailing comma or a bad character is the element that was
    // added before its value was read.
    static const std::vector<ReadCase> cases = {
        // valid
        {"mixed", R"({"a": [1, true, null, "x"]})", true, R"({"a": [1, 1, null, "x"]})"},
        {"empty map", "{}", true, "{}"},
        {"empty array", "[]", true, "[]"},
        {"spaced empty", " [ \t\r\n ] ", true, "[]"},
        {"false", "false", true, "0"},
        {"negative", "-1", true, "18446744073709551615"},
        {"int64 min", "-9223372036854775808", true, "9223372036854775808"},
        {"uint64 max", "18446744073709551615", true, "18446744073709551615"},
        {"lone minus", "-", true, "0"},
        {"nested", R"({"b": {"c": [[], {}]}, "a": ""})", true, R"({"a": "", "b": {"c": [[], {}]}})"},
        {"trailing text ignored", "[1] garbage", true, "[1]"},
        {"stray comma element", "[,]", true, "[null]"},
        {"empty text", "", true, "null"},
        {"only spaces", "  \n", true, "null"},
        {"nul byte is the end", std::string("\0[1]", 4), true, "null"},
        // numbers PObject cannot hold as integers keep their text
        {"fraction", "1.5", true, R"("1.5")"},
        {"exponent", "1e3", true, R"("1e3")"},
        {"signed exponent", "-2.5E-7", true, R"("-2.5E-7")"},
        {"incomplete exponent stops", "7e", true, "7"},
        {"too large", "18446744073709551616", true, R"("18446744073709551616")"},
        {"too negative", "-9223372036854775809", true, R"("-9223372036854775809")"},
        {"huge", std::string(400, '9'), true, "\"" + std::string(400, '9') + "\""},
        {"progress document",
         R"({"individual_progress": [{"progress": 50}], "platform": "macOS", "total_progress": 37.5})", true,
         R"({"individual_progress": [{"progress": 50}], "platform": "macOS", "total_progress": "37.5"})"},
        // strings
        {"short escapes", R"("\"\\\/\b\f\n\r\t")", true, R"("\"\\/\b\f\n\r\t")"},
        {"unknown escape dropped", R"("a\qb")", true, R"("ab")"},
        {"u escape", R"("caf\u00e9")", true, "\"caf\xC3\xA9\""},
        {"u escape three bytes", R"("\u20AC")", true, "\"\xE2\x82\xAC\""},
        {"u escape ascii", R"("\u0041")", true, R"("A")"},
        {"surrogate pair", R"("\ud83d\ude00")", true, "\"\xF0\x9F\x98\x80\""},
        {"lone high surrogate", R"("\ud83dx")", true, "\"\xEF\xBF\xBDx\""},
        {"high then non-low", R"("\ud83d\u0041")", true,
         "\"\xEF\xBF\xBD"
         "A\""},
        {"lone low surrogate", R"("\ude00")", true, "\"\xEF\xBF\xBD\""},
        {"raw utf8 kept", "\"\xC3\xA9\xE2\x82\xAC\"", true, "\"\xC3\xA9\xE2\x82\xAC\""},
        {"nul escape", R"("a\u0000b")", true, R"("a\u0000b")"},
        // malformed
        {"duplicate key", R"({"a": 1, "a": 2})", false, R"({"a": 1})"},
        {"trailing comma array", "[1,]", false, "[1, null]"},
        {"trailing comma map", R"({"a": 1,})", false, R"({"a": 1})"},
        {"missing colon", R"({"a" 1})", false, R"({})"},
        {"key not a string", R"({1: 2})", false, "{}"},
        {"unterminated string", R"("abc)", false, "null"},
        {"unterminated array", "[1, 2", false, "[1, 2]"},
        {"unterminated map", R"({"a": 1)", false, R"({"a": 1})"},
        {"bad word", "tru", false, "null"},
        {"bad character", "@", false, "null"},
        {"error keeps earlier members", R"({"a": 1, "b": [2, @], "c": 3})", false, R"({"a": 1, "b": [2, null]})"},
        {"short u escape", R"("\u12")", false, "null"},
        {"bad hex", R"("\u12zz")", false, "null"},
        {"bad escape in key", R"({"\uXYZW": 1})", false, "{}"},
        {"backslash at end", "\"abc\\", false, "null"},
    };
    return cases;
}

TEST(ObjectReaderTest, ReadTable) {
    for (const auto& c : readCases()) {
        // All rows share these two checks, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        PObject target;
        EXPECT_EQ(ObjectReader::fromString(c.text, target), c.ok);
        EXPECT_EQ(target.toJsonString(), c.dump);
    }
}

TEST(ObjectReaderTest, ParsedValuesHaveTheRightKinds) {
    PObject target;
    ASSERT_TRUE(ObjectReader::fromString(R"({"n": 5, "f": 0.25, "s": "5", "t": true})", target));
    EXPECT_TRUE(target["n"].isInteger());
    EXPECT_EQ(target["n"].asUInt64(), 5u);
    EXPECT_TRUE(target["f"].isString());
    // The fraction is kept as its source text, and a caller that needs the number converts it, as
    // done here.
    EXPECT_DOUBLE_EQ(std::stod(target["f"].asString()), 0.25);
    EXPECT_TRUE(target["s"].isString());
    // There is no separate boolean kind: true is read as the integer 1, as false is read as 0.
    EXPECT_EQ(target["t"].asUInt64(), 1u);
}

TEST(ObjectReaderTest, ReadsIntoExistingTargets) {
    // An empty text leaves the target as it was.
    PObject kept("unchanged");
    // Success with an unchanged target means that a caller cannot tell from the result alone
    // whether anything was read.
    EXPECT_TRUE(ObjectReader::fromString("", kept));
    EXPECT_EQ(kept.asString(), "unchanged");

    // A map target gains members; a key it already holds fails.
    PObject map;
    map["a"] = 1;
    EXPECT_TRUE(ObjectReader::fromString(R"({"b": 2})", map));
    EXPECT_EQ(map.toJsonString(), R"({"a": 1, "b": 2})");
    // The existing value wins: the duplicate is refused before it can overwrite the 1. This
    // differs from the PStream decoder, where a repeated key takes the later value.
    EXPECT_FALSE(ObjectReader::fromString(R"({"a": 3})", map));
    EXPECT_EQ(map["a"].asUInt64(), 1u);

    // An array target is appended to; another kind is replaced.
    PObject array(PObject::array_type{PObject(1)});
    EXPECT_TRUE(ObjectReader::fromString("[2]", array));
    EXPECT_EQ(array.toJsonString(), "[1, 2]");
    PObject scalar = 9;
    // The word null is a value and replaces the 9, unlike an empty text, which leaves the target
    // alone.
    EXPECT_TRUE(ObjectReader::fromString("null", scalar));
    EXPECT_TRUE(scalar.isNull());
}

TEST(ObjectReaderTest, ReaderObjectIsReusable) {
    ObjectReader reader;
    PObject first, second;
    // The error comes while an array is still open. The next parse with the same reader succeeds
    // only if no position, depth or error state is left over from this one.
    EXPECT_FALSE(reader.parse("[1, @]", first));
    EXPECT_TRUE(reader.parse(R"({"x": [1]})", second));
    EXPECT_EQ(second.toJsonString(), R"({"x": [1]})");
}

TEST(ObjectReaderTest, NestingDepthIsBounded) {
    struct DepthCase {
        const char* name;
        size_t depth;
        bool ok;
    };
    // The first two rows pin the limit from both sides, and the last one checks that refusal also
    // works for input far beyond it.
    const std::vector<DepthCase> cases = {
        {"at the limit", ObjectReader::kMaxDepth, true},
        {"one past the limit", ObjectReader::kMaxDepth + 1, false},
        {"hostile", 200000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arrays and maps are tried separately, since both have to count towards the same limit.
        for (const char* pair : {"[]", "{}"}) {
            std::string text;
            if (pair[0] == '[') {
                text = std::string(c.depth, '[') + std::string(c.depth, ']');
            } else {
                // Each opener adds one map, and the empty map in the middle is the last level,
                // hence one opener fewer than the depth. Depth 3 gives {"k":{"k":{}}}.
                for (size_t i = 0; i + 1 < c.depth; ++i)
                    text += "{\"k\":";
                text += "{}" + std::string(c.depth - 1, '}');
            }
            PObject target;
            EXPECT_EQ(ObjectReader::fromString(text, target), c.ok) << pair;
        }
    }
}

TEST(ObjectReaderTest, RoundTripsTheJsonDump) {
    PObject original;
    // The text mixes characters that the dump must escape, a tab, quotes and the control byte 01,
    // with a two-byte UTF-8 character.
    original["name"] = "tab\there \"quoted\" caf\xC3\xA9 \x01";
    // The largest unsigned value must come back as an integer and not as text, and null must stay
    // distinct from the empty string.
    original["list"] = PObject::array_type{PObject(0), PObject(UINT64_MAX), PObject(), PObject("")};
    original["nested"]["deeper"]["k"] = 3;
    PObject parsed;
    ASSERT_TRUE(ObjectReader::fromString(original.toJsonString(), parsed));
    // Comparing trees instead of dumps also catches a value whose kind has changed. Keys that are
    // masked in dumps would not survive this trip, so the tree must not use them.
    EXPECT_EQ(parsed, original);
}

}  // namespace
