/*
 * Checks the property list view against small XML documents built in memory. The cases cover
 * failed loads, lookups that miss or meet the wrong type, number conversion, tree lifetime across
 * copies, and text longer than the fixed buffer. They share no state, since each test loads its
 * own views.
 */
#include "lib/plist/property-list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string plist(const std::string& body) {
    // Wraps a fragment in the XML header and plist element, so a test spells out just the value it
    // needs.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

TEST(PropertyList, LoadRejectsNonPlistAndKeepsTheView) {
    PropertyList view;
    ASSERT_EQ(view.load(plist("<dict><key>k</key><string>v</string></dict>")), 0);
    // Empty input, plain tool output and a truncated document must all fail, and the old tree must
    // still answer after each one.
    for (const char* bad : {"", "Could not find disk: disk99", "<plist><array>"}) {
        EXPECT_EQ(view.load(bad), -1) << bad;
        EXPECT_EQ(view["k"].asString(), "v");
    }
}

TEST(PropertyList, LookupsOnMissingOrWrongKindsAreEmpty) {
    PropertyList root;
    ASSERT_EQ(root.load(plist("<dict><key>a</key><array><integer>1</integer><integer>2</integer></array>"
                              "<key>t</key><true/><key>s</key><string>text</string></dict>")),
              0);
    PropertyList a = root["a"];
    EXPECT_EQ(a.getSize(), 2u);
    EXPECT_EQ(a[1].asUInt64(), 2u);
    EXPECT_TRUE(a[5].empty());
    EXPECT_EQ(a[5].asUInt64(), 0u);
    EXPECT_EQ(root["b"].asString(), "");
    EXPECT_TRUE(a["x"].empty());
    EXPECT_FALSE(a.hasKey("x"));
    EXPECT_TRUE(root.hasKey("a"));
    // Size counts array elements, so a dictionary reports 0 even with members.
    EXPECT_EQ(root.getSize(), 0u);
    EXPECT_TRUE(root["t"].asBool());
    EXPECT_FALSE(root["s"].asBool());
    EXPECT_EQ(root["s"].asUInt64(), 0u);
    EXPECT_EQ(root["t"].asString(), "");
    EXPECT_EQ(root["s"].asType<std::string>(), "text");
    // A literal 0 picks the int overload as an exact match, ahead of the const char* one.
    EXPECT_EQ(root["s"][0].asString(), "");
    PropertyList empty;
    EXPECT_EQ(empty["a"][0]["b"].asString(), "");
    EXPECT_EQ(empty.getSize(), 0u);
    EXPECT_FALSE(empty.hasKey("a"));
}

TEST(PropertyList, NumberConversions) {
    PropertyList root;
    ASSERT_EQ(root.load(plist("<dict><key>big</key><integer>4294967297</integer>"
                              "<key>neg</key><integer>-1</integer></dict>")),
              0);
    struct Case {
        const char* key;
        uint64_t u64;
        int32_t i32;
        // 4294967297 is 2^32 + 1, so its low 32 bits are 1; -1 read as unsigned is 2^64 - 1.
        int64_t i64;
    } cases[] = {{"big", 4294967297ull, 1, 4294967297ll}, {"neg", 18446744073709551615ull, -1, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(root[c.key].asUInt64(), c.u64) << c.key;
        EXPECT_EQ(root[c.key].asInt32(), c.i32) << c.key;
        EXPECT_EQ(root[c.key].asInt64(), c.i64) << c.key;
        EXPECT_EQ(root[c.key].asType<uint64_t>(), c.u64) << c.key;
    }
}

TEST(PropertyList, ViewsOutliveTheLoadingView) {
    PropertyList child;
    {
        PropertyList root;
        ASSERT_EQ(root.load(plist("<dict><key>v</key><array><string>kept</string></array></dict>")), 0);
        // The child must keep the tree alive once root is destroyed at the end of this block.
        child = root["v"][0];
    }
    EXPECT_EQ(child.asString(), "kept");
    PropertyList copy = child;
    // Drops one share of the tree, leaving copy to hold it alone.
    child = PropertyList();
    EXPECT_EQ(copy.asString(), "kept");
}

TEST(PropertyList, LongNonAsciiTextIsReturnedWhole) {
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "\xc3\xa9";  // 1200 bytes, more than the fixed buffer
    PropertyList root;
    ASSERT_EQ(root.load(plist("<dict><key>n</key><string>" + text +
                              "</string>"
                              "<key>short</key><string>caf\xc3\xa9</string></dict>")),
              0);
    // 600 characters of two bytes exceed the 1024-byte buffer, so this takes the heap path.
    EXPECT_EQ(root["n"].asString(), text);
    EXPECT_EQ(root["short"].asString(), "caf\xc3\xa9");
}

}  // namespace
