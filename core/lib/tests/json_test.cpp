/*
 * Exercises the JSON helpers in three groups: text conversion, typed member access and file
 * storage. The first two work on values in memory and check results as well as the wording of
 * exceptions. The file tests share a fixture that supplies a temporary folder, in which values are
 * dumped and loaded again and the entries are counted to catch leftovers.
 */
#include "core/lib/json.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lib/exception.h"
#include "testbed/support/temp-root.h"

namespace fmt = tarvsfb::fmt;
namespace ex = tarvsfb::exception;
using tarvsfb::Path;

namespace {

TEST(JsonTest, TextConversion) {
    EXPECT_TRUE(fmt::to_json("").isNull());
    EXPECT_TRUE(fmt::to_json("[1,2]").isArray());
    EXPECT_EQ(fmt::to_json("// c\n{\"a\":1}")["a"].asInt(), 1);
    try {
        fmt::to_json("{");
        // FAIL records the failure and returns from the test, so a missing exception cannot pass
        // unnoticed.
        FAIL();
    } catch (const ex::TypeError& e) {
        const std::string what = e.what();
        // The message must end with the rejected text in brackets. The expected tail is eight
        // characters long, so the parser's own wording before it is free to change.
        EXPECT_EQ(what.substr(what.size() - 8), "text=[{]");
    }
    Json::Value v;
    v["b"] = "x";
    v["a"] = 1;
    // Json::Value keeps members sorted by key, so "a" is written first although "b" was set first.
    EXPECT_EQ(fmt::to_string(v), "{\"a\":1,\"b\":\"x\"}");
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value("s")), "s");
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value()), "");
    EXPECT_EQ(fmt::to_weak_type_string(Json::Value(5)), "5");
}

TEST(JsonTest, MemberAccess) {
    Json::Value v = fmt::to_json("{\"s\":\"12\",\"n\":7,\"arr\":[1],\"b\":true}");
    // The as_ functions give a default for a missing member, while the get_ functions below throw.
    EXPECT_EQ(fmt::as_int(v, "missing"), 0);
    EXPECT_EQ(fmt::as_string(v, "missing"), "");
    EXPECT_EQ(fmt::get_uint_member(v, "n"), 7u);
    EXPECT_TRUE(fmt::get_bool_member(v, "b"));
    EXPECT_EQ(fmt::get_str_member(v, "s"), "12");
    EXPECT_EQ(fmt::get_array_member(v, "arr").size(), 1u);
    try {
        fmt::get_uint_member(v, "missing");
        FAIL();
    } catch (const ex::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("no member [missing]"), std::string::npos);
    }
    try {
        // The text "12" is not converted to a number: a member of the wrong type throws, and the
        // message names its key.
        fmt::as_int(v, "s");
        FAIL();
    } catch (const ex::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("[s]parse json["), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("what ["), std::string::npos);
    }
    EXPECT_THROW(fmt::get_array_member(v, "n"), ex::InvalidArgument);
    EXPECT_THROW(fmt::is_member(fmt::to_json("[1]"), "k"), ex::InvalidArgument);
    // Null counts as an object without members, while the array above is refused.
    EXPECT_FALSE(fmt::is_member(Json::Value(), "k"));
    // 2^40 does not fit in 32 bits, so a narrowing conversion would show up here.
    EXPECT_EQ(fmt::as_uint64(Json::Value(Json::UInt64(1) << 40)), uint64_t{1} << 40);
}

class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }
    size_t entries() {
        size_t n = 0;
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(m_dir.c_str()), closedir);
        while (readdir(d.get()) != nullptr)
            ++n;
        // readdir also reports "." and "..", hence the two taken off. Hidden files stay in the
        // count.
        return n - 2;
    }
    testbed::TempRoot m_tmp{"tarvsfb_json"};
    std::string m_dir;
};

TEST_F(JsonFileTest, DumpReplacesAtomicallyAndLoads) {
    Path file = Path::createPath(m_dir + "/data.json");
    Json::Value v;
    v["k"] = "v";
    fmt::jsonDump(file, v);
    EXPECT_EQ(fmt::jsonLoad(file)["k"].asString(), "v");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second dump goes over an existing file and must replace its content.
    v["k"] = "w";
    fmt::jsonDump(file, v);
    EXPECT_EQ(fmt::jsonLoad(file)["k"].asString(), "w");
    EXPECT_EQ(entries(), 1u);  // no temporary sibling left
}

TEST_F(JsonFileTest, DumpIntoMissingFolderFailsAndLeavesNothing) {
    Path file = Path::createPath(m_dir + "/nope/data.json");
    // The parent folder is not created on demand, so the count below stays 0.
    EXPECT_ANY_THROW(fmt::jsonDump(file, Json::Value(1)));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(JsonFileTest, LoadErrors) {
    try {
        fmt::jsonLoad(Path::createPath(m_dir + "/missing.json"));
        FAIL();
    } catch (const ex::NotFound& e) {
        EXPECT_NE(std::string(e.what()).find("missing.json"), std::string::npos);
    }
    const std::string bad = m_dir + "/bad.json";
    int fd = open(bad.c_str(), O_CREAT | O_WRONLY, 0600);
    // This also catches a failed open, since writing to descriptor -1 returns -1.
    ASSERT_EQ(write(fd, "{oops", 5), 5);
    close(fd);
    EXPECT_ANY_THROW(fmt::jsonLoad(Path::createPath(bad)));
}

}  // namespace
