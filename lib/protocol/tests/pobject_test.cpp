/*
 * Exercises PObject, a value that holds one kind at a time: null, array, map, integer, string, two
 * records with a path, offset and length, or a raw byte buffer. A shared table of sample values
 * drives the kind predicates and the copy test; the remaining tests build their own values for
 * buffer growth, integer conversion, indexing, aliasing and text dumps. One contrast runs through
 * them: const access leaves a value's kind alone and falls back to null, zero or a shared empty
 * object, while non-const access by key or typed accessor converts the value to the kind asked
 * for.
 */
#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

PObject makeBuffer(const std::string& bytes) {
    PObject o;
    // EXPECT is used because the ASSERT macros expand to a plain return, which does not compile in
    // a function that returns a value. A failed assign is therefore reported, yet the object is
    // still returned.
    EXPECT_EQ(o.asBuffer().assign(bytes.data(), bytes.size()), 0);
    return o;
}

// DumpTable spells out these exact values in its expected text, so a change here needs the same
// change there.
PObject::binary_type makeBinary() {
    PObject::binary_type b;
    b.offset = 7;
    b.length = 9;
    b.path = "/tmp/f";
    return b;
}

// Each field has a different value, so a dump that mixed up two of them, such as send_hash and
// recv_hash, would not match the text in DumpTable.
PObject::binary_ex_type makeBinaryEx() {
    PObject::binary_ex_type b;
    b.path = "/tmp/g";
    b.offset = 1;
    b.length = 2;
    b.hash_algo = "md5";
    b.send_hash = "aa";
    b.recv_hash = "bb";
    return b;
}

// One value of every kind, with what the kind tests must say about it.
struct KindCase {
    const char* name;
    // A factory, so that each test gets a fresh object and no test can see what another did to its
    // sample.
    std::function<PObject()> make;
    int32_t type;
    // The two record kinds differ here: kBinary counts as a primitive, kBinaryEx as a container.
    // Null is neither.
    bool container;
    bool primitive;
    // True for null and for zero-length arrays, maps, strings and buffers. The integer 0 is not
    // empty.
    bool empty;
    // The opposite of empty in each row but one: integer_zero is neither empty nor true.
    bool boolean;
};

std::vector<KindCase> kindCases() {
    return {
        {"null", [] { return PObject(); }, PObject::kNull, false, false, true, false},
        {"array", [] { return PObject(PObject::array_type{PObject(1)}); }, PObject::kArray, true, false, false, true},
        {"empty_array", [] { return PObject(PObject::array_type{}); }, PObject::kArray, true, false, true, false},
        {"map",
         [] {
             PObject o;
             // Writing through a key turns the null object into a map first.
             o["k"] = "v";
             return o;
         },
         PObject::kMap, true, false, false, true},
        {"empty_map",
         [] {
             PObject o;
             // Called for its side effect: it turns null into a map with no members.
             o.asMap();
             return o;
         },
         PObject::kMap, true, false, true, false},
        {"integer_zero", [] { return PObject(0); }, PObject::kInteger, false, true, false, false},
        {"integer", [] { return PObject(42u); }, PObject::kInteger, false, true, false, true},
        {"string", [] { return PObject("x"); }, PObject::kString, false, true, false, true},
        {"empty_string", [] { return PObject(""); }, PObject::kString, false, true, true, false},
        {"binary", [] { return PObject(makeBinary()); }, PObject::kBinary, false, true, false, true},
        {"binary_ex", [] { return PObject(makeBinaryEx()); }, PObject::kBinaryEx, true, false, false, true},
        {"buffer", [] { return makeBuffer("abc"); }, PObject::kBuffer, false, true, false, true},
        {"empty_buffer",
         [] {
             PObject o;
             o.asBuffer();
             return o;
         },
         PObject::kBuffer, false, true, true, false},
    };
}

TEST(PObjectTest, KindTestsTable) {
    for (const auto& c : kindCases()) {
        SCOPED_TRACE(c.name);
        // The const matters. On a non-const object the typed accessors below would pick the
        // converting overloads, and the first wrong-kind call would change the value under test.
        const PObject o = c.make();
        EXPECT_EQ(o.getType(), c.type);
        EXPECT_EQ(o.isNull(), c.type == PObject::kNull);
        EXPECT_EQ(o.isArray(), c.type == PObject::kArray);
        EXPECT_EQ(o.isMap(), c.type == PObject::kMap);
        EXPECT_EQ(o.isInteger(), c.type == PObject::kInteger);
        EXPECT_EQ(o.isString(), c.type == PObject::kString);
        EXPECT_EQ(o.isBinary(), c.type == PObject::kBinary);
        EXPECT_EQ(o.isBinaryEx(), c.type == PObject::kBinaryEx);
        EXPECT_EQ(o.isBuffer(), c.type == PObject::kBuffer);
        EXPECT_EQ(o.isContainer(), c.container);
        EXPECT_EQ(o.isPrimitive(), c.primitive);
        EXPECT_EQ(o.isEmpty(), c.empty);
        EXPECT_EQ(o.asBool(), c.boolean);
        // Wrong-kind accessors are neutral, never throwing.
        if (!o.isInteger()) {
            EXPECT_EQ(o.asUInt64(), 0u);
        }
        if (!o.isMap()) {
            EXPECT_TRUE(o.getMembers().empty());
            EXPECT_TRUE(o["k"].isNull());
            // Addresses are compared, because an equality check on the contents could not tell the
            // shared empty map from some other empty one.
            EXPECT_EQ(&o.asMap(), &PObject::empty_map);
        }
        if (!o.isArray()) {
            EXPECT_EQ(&o.asArray(), &PObject::empty_array);
        }
        if (!o.isBuffer()) {
            EXPECT_EQ(&o.asBuffer(), &PObject::empty_buffer);
        }
        if (!o.isBinary()) {
            EXPECT_EQ(&o.asBinary(), &PObject::empty_binary);
        }
        if (!o.isBinaryEx()) {
            EXPECT_EQ(&o.asBinaryEx(), &PObject::empty_binary_ex);
        }
        EXPECT_EQ(o.getType(), c.type) << "const access must not change the kind";
    }
}

TEST(PObjectTest, CopiesAreDeepAndIndependent) {
    for (const auto& c : kindCases()) {
        SCOPED_TRACE(c.name);
        PObject original = c.make();
        PObject wrapper;
        // The chained keys create two map levels, so the sample sits deep enough for a shallow
        // copy to be noticed.
        wrapper["inner"]["value"] = original;
        wrapper["list"].asArray().push_back(original);

        PObject copy(wrapper);
        // Copy construction and assignment are separate code paths, so each gets its own target.
        PObject assigned;
        assigned = wrapper;
        EXPECT_EQ(copy, wrapper);
        EXPECT_EQ(assigned, wrapper);

        // Changing the copies must leave the original tree alone.
        copy["inner"]["value"] = "changed";
        // The two changes hit different branches: one replaces a member of an inner map, the other
        // empties a nested list. Storage shared with wrapper at either place would show up in the
        // checks that follow.
        assigned["list"].asArray().clear();
        EXPECT_EQ(wrapper["inner"]["value"], original);
        // This has to stop the test on failure, because indexing an empty non-const array throws.
        ASSERT_EQ(wrapper["list"].asArray().size(), 1u);
        EXPECT_EQ(wrapper["list"][0], original);
    }
}

TEST(PObjectTest, BufferCopyGetsExactBlockAndOwnBytes) {
    PObject a;
    auto& buf = a.asBuffer();
    // Reserves more than the text needs, so that the source's capacity (8) and length (5) differ
    // and the copy shows which of the two it follows.
    ASSERT_EQ(buf.realloc_data(8), 0);
    ASSERT_EQ(buf.assign("hello", 5), 0);
    EXPECT_EQ(buf.capacity(), 8u) << "5 fits and is at least half of 8: the block stays";
    PObject b(a);
    EXPECT_EQ(b.asBuffer().capacity(), 5u) << "a copy holds exactly its length";
    EXPECT_EQ(b.asBuffer().length(), 5u);
    EXPECT_NE(b.asBuffer().data(), a.asBuffer().data());
    b.asBuffer().data()[0] = 'J';
    // With a shared block this would read "Jello".
    EXPECT_EQ(std::string(a.asBuffer().data(), 5), "hello");

    PObject empty;
    empty.asBuffer();
    PObject empty_copy(empty);
    EXPECT_TRUE(empty_copy.isBuffer());
    // The kind survives the copy, but no block is allocated for zero bytes.
    EXPECT_EQ(empty_copy.asBuffer().data(), nullptr);
    EXPECT_EQ(empty_copy.asBuffer().capacity(), 0u);
}

// Follows one buffer through the sizing rule: a block is kept if the request fits and is at least
// half the capacity, otherwise it is replaced by one of exactly the requested size. Of 100 bytes,
// 60 keeps the block (120 >= 100) and 10 replaces it (20 < 100). Of the resulting 10 bytes, 6
// keeps it (12 >= 10) and 4 replaces it (8 < 10).
TEST(PObjectTest, BufferGrowthRule) {
    PObject::buffer_type buf;
    std::vector<char> bytes(100, 'x');
    ASSERT_EQ(buf.assign(bytes.data(), 100), 0);
    EXPECT_EQ(buf.capacity(), 100u);
    ASSERT_EQ(buf.assign(bytes.data(), 60), 0);
    EXPECT_EQ(buf.capacity(), 100u) << "60 fits and is at least half: keep the block";
    EXPECT_EQ(buf.length(), 60u);
    // This byte held 'x' after the first assign, so a zero here shows that the unused tail was
    // wiped and not merely left out of the length.
    EXPECT_EQ(buf.data()[60], 0) << "the rest of the block is zero-filled";
    ASSERT_EQ(buf.assign(bytes.data(), 10), 0);
    EXPECT_EQ(buf.capacity(), 10u);
    EXPECT_EQ(buf.length(), 10u);

    ASSERT_EQ(buf.realloc_data(6), 0);
    EXPECT_EQ(buf.capacity(), 10u);
    ASSERT_EQ(buf.realloc_data(4), 0);
    EXPECT_EQ(buf.capacity(), 4u);
    // The last assign had set the length to 10, so shrinking the block must also cut the length.
    EXPECT_EQ(buf.length(), 4u) << "the length never exceeds the capacity";

    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity(), 4u) << "clear keeps the allocation";
}

TEST(PObjectTest, EmptyAssignmentReleasesBlockCleanly) {
    PObject::buffer_type buf;
    ASSERT_EQ(buf.assign("abcdef", 6), 0);
    // Assigning zero bytes succeeds and gives up the block, unlike clear(), which keeps it.
    ASSERT_EQ(buf.assign("", 0), 0);
    EXPECT_EQ(buf.length(), 0u);
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(buf.data(), nullptr) << "no pointer to a freed block may remain";
    // The buffer must stay usable after the release, with a new block allocated on demand.
    ASSERT_EQ(buf.assign("xyz", 3), 0);
    EXPECT_EQ(std::string(buf.data(), buf.length()), "xyz");

    ASSERT_EQ(buf.realloc_data(0), 0);
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(buf.length(), 0u);
}

TEST(PObjectTest, BufferAssignRejectsBadArguments) {
    PObject::buffer_type buf;
    ASSERT_EQ(buf.assign("abc", 3), 0);
    EXPECT_EQ(buf.assign(nullptr, 4), -1);
    // The count is 4294967296, which would become 0 if it were narrowed to 32 bits and then look
    // like a valid empty assign. It has to be refused before any byte is read, since the source
    // has just two.
    EXPECT_EQ(buf.assign("x", size_t{UINT32_MAX} + 1), -1);
    EXPECT_EQ(std::string(buf.data(), buf.length()), "abc") << "a failed assign leaves the buffer unchanged";
    // The block holds exactly the 3 assigned bytes, so a length of 4 would reach past its end.
    EXPECT_EQ(buf.set_length(4), -1);
}

TEST(PObjectTest, BufferAssignFromItsOwnBytes) {
    PObject::buffer_type buf;
    ASSERT_EQ(buf.assign("0123456789", 10), 0);
    // The source lies inside the block being replaced: 3 is less than half of 10, so a smaller
    // block is allocated. The bytes have to be copied out before the old block is freed.
    ASSERT_EQ(buf.assign(buf.data() + 2, 3), 0);  // shrinks the block
    EXPECT_EQ(std::string(buf.data(), buf.length()), "234");
    // Going through a reference keeps compilers from warning about a plain self-assignment.
    PObject::buffer_type& self = buf;
    buf = self;
    EXPECT_EQ(std::string(buf.data(), buf.length()), "234");
}

// Integers are stored as 64 unsigned bits. Signed sources are sign-extended first, so -1 becomes
// 2^64 - 1 and -2 becomes 2^64 - 2, while the unsigned 32-bit 0xFFFFFFFF stays 4294967295.
TEST(PObjectTest, IntegerAssignmentFromEveryWidth) {
    struct Case {
        const char* name;
        // A function per case keeps the static type of the right-hand side, which selects the
        // assignment overload. Storing the inputs in one common type would convert them too early.
        std::function<void(PObject&)> assign;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"int -1", [](PObject& o) { o = -1; }, UINT64_MAX},
        {"unsigned 32", [](PObject& o) { o = 0xFFFFFFFFu; }, 0xFFFFFFFFull},
        {"uint64_t", [](PObject& o) { o = uint64_t{1} << 40; }, uint64_t{1} << 40},
        {"unsigned long", [](PObject& o) { o = 5ul; }, 5},
        {"unsigned long long", [](PObject& o) { o = 6ull; }, 6},
        {"long -2", [](PObject& o) { o = -2l; }, UINT64_MAX - 1},
        {"int64_t min", [](PObject& o) { o = INT64_MIN; }, uint64_t{1} << 63},
        {"short -1", [](PObject& o) { o = static_cast<short>(-1); }, UINT64_MAX},
        {"uint8_t 255", [](PObject& o) { o = static_cast<uint8_t>(255); }, 255},
        {"size_t", [](PObject& o) { o = size_t{77}; }, 77},
        {"true", [](PObject& o) { o = true; }, 1},
        {"false", [](PObject& o) { o = false; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a string shows that the assignment replaces the kind as well as the value.
        PObject o("previous text");
        c.assign(o);
        EXPECT_TRUE(o.isInteger());
        EXPECT_EQ(o.asUInt64(), c.expected);
    }
}

TEST(PObjectTest, IntegerAccessorsTruncateAndSignExtend) {
    PObject o;
    o = -1;
    EXPECT_EQ(o.asUInt64(), 18446744073709551615ull);
    EXPECT_EQ(o.asInteger(), 18446744073709551615ull);
    EXPECT_EQ(o.asInt64(), -1);
    EXPECT_EQ(o.asInt32(), -1);
    EXPECT_EQ(o.asUInt32(), 0xFFFFFFFFu);
    EXPECT_EQ(o.asUInt16(), 65535);
    EXPECT_EQ(o.asInt16(), -1);
    EXPECT_EQ(o.asUInt8(), 255);
    EXPECT_EQ(o.asInt8(), -1);
    // Narrow accessors keep the low bits: the last 8, 4 and 2 hex digits for 32, 16 and 8 bits.
    // Read as signed, 0xEF gives 239 - 256 = -17.
    o = 0x1234567890ABCDEFull;
    EXPECT_EQ(o.asUInt32(), 0x90ABCDEFu);
    EXPECT_EQ(o.asUInt16(), 0xCDEF);
    EXPECT_EQ(o.asUInt8(), 0xEF);
    EXPECT_EQ(o.asInt8(), static_cast<int8_t>(0xEF));
}

TEST(PObjectTest, AsStringTable) {
    // Integers print as unsigned 64-bit decimals; the first case would give "5" if the upper half
    // were dropped. Null, map and buffer values give an empty string.
    const std::vector<std::pair<PObject, std::string>> cases = {
        {PObject((uint64_t{1} << 32) + 5), "4294967301"},
        {PObject(UINT64_MAX), "18446744073709551615"},
        {PObject(0), "0"},
        {PObject("text"), "text"},
        {PObject(), ""},
        {PObject(PObject::map_type{{"a", PObject(1)}}), ""},
        {makeBuffer("abc"), ""},
    };
    // The dump is added to the message because several cases expect the same empty text.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(value.asString(), text) << value.toString();
}

TEST(PObjectTest, KeyOperatorsConstAndNonConst) {
    PObject o = 5;
    // A const view of the same object, so one value can be reached through both overloads.
    const PObject& c = o;
    EXPECT_TRUE(c["x"].isNull());
    EXPECT_TRUE(o.isInteger()) << "const lookup must not change the value";
    EXPECT_FALSE(o.hasMember("x"));

    // The bare subscript is the action under test. It discards the integer 5, makes the value a
    // map and inserts "x" as null, so a mere lookup on a non-const object leaves a member behind.
    o["x"];
    EXPECT_TRUE(o.isMap());
    EXPECT_TRUE(o.hasMember("x"));
    EXPECT_TRUE(o["x"].isNull());
    EXPECT_EQ(o.getMembers(), std::vector<std::string>{"x"});
}

TEST(PObjectTest, IndexOperators) {
    PObject map;
    map["b"] = 2;
    map["a"] = 1;
    EXPECT_EQ(map[size_t{1}].asUInt64(), 2u) << "position follows key order";
    // The index type is spelled out because a literal 0 is also a null pointer constant and could
    // match a key overload.
    EXPECT_EQ(map[size_t{0}].asUInt64(), 1u);

    PObject array(PObject::array_type{PObject(10), PObject(11), PObject(12)});
    const PObject& carray = array;
    EXPECT_EQ(array[2].asUInt64(), 12u);
    EXPECT_TRUE(carray[3].isNull());

    struct ThrowCase {
        const char* name;
        PObject value;
        size_t index;
    };
    const std::vector<ThrowCase> throwing = {
        {"string", PObject("abc"), 0}, {"array past end", array, 3}, {"map past end", map, 2},
        {"null", PObject(), 0},        {"integer", PObject(3), 0},
    };
    // Copied by value because the table is const, and it is the non-const operator that throws.
    // The const one, called after the catch, returns null for the same value and index.
    for (auto c : throwing) {
        SCOPED_TRACE(c.name);
        try {
            c.value[c.index];
            ADD_FAILURE() << "expected out_of_range";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
        }
        const PObject& cv = c.value;
        EXPECT_TRUE(cv[c.index].isNull());
    }
}

TEST(PObjectTest, AssigningAValueFromInsideItself) {
    PObject o;
    o["member"]["deep"] = "kept";
    o["other"] = 1;
    // The source is part of the tree this assignment destroys, so its content must be secured
    // before the old map is released.
    o = o["member"];
    EXPECT_EQ(o.getMembers(), std::vector<std::string>{"deep"});
    EXPECT_EQ(o["deep"].asString(), "kept");

    PObject a(PObject::array_type{PObject("x"), PObject("y")});
    // The same hazard with a move: the element lives in the array that its own content replaces.
    a = std::move(a[1]);
    EXPECT_EQ(a.asString(), "y");

    PObject self("same");
    PObject& alias = self;
    self = alias;
    EXPECT_EQ(self.asString(), "same");
}

TEST(PObjectTest, SwapAndClear) {
    PObject a("text");
    PObject b = 9;
    // The operands are of different kinds, so the kind has to change sides together with the
    // content.
    a.swap(b);
    EXPECT_EQ(a.asUInt64(), 9u);
    EXPECT_EQ(b.asString(), "text");
    b.clear();
    EXPECT_TRUE(b.isNull());
}

// Walks one object through several kinds. Each conversion drops the previous content, so nothing
// of the old value may show up in the new one.
TEST(PObjectTest, NonConstTypedAccessConvertsTheKind) {
    PObject o("x");
    o.asArray().push_back(PObject(1));
    EXPECT_TRUE(o.isArray());
    o.asBinary().path = "/p";
    EXPECT_TRUE(o.isBinary());
    o.asBinaryEx().hash_algo = "md5";
    EXPECT_TRUE(o.isBinaryEx());
    // The "/p" stored in the binary record must not carry over, although both records have a path
    // field.
    EXPECT_TRUE(o.asBinaryEx().path.empty());
    o.asBuffer();
    EXPECT_TRUE(o.isBuffer());
    o.asMap()["k"] = 1;
    EXPECT_TRUE(o.hasMember("k"));
    PObject::binary_ex_type ex = makeBinaryEx();
    ex.clear();
    EXPECT_EQ(ex, PObject::binary_ex_type{});
}

TEST(PObjectTest, DumpTable) {
    // Mixes a newline, a control byte, a byte above 0x7F, a quote and a backslash. The plain dump
    // puts them between quotes unchanged; the JSON dump escapes all but 0xC3, which passes through
    // as it is.
    PObject str("a\n\x01\xC3\"\\");
    PObject map;
    // Inserted before "a" on purpose: the dump must list members in key order.
    map["b"] = 2;
    map["a"] = PObject::array_type{PObject(1), PObject(), PObject("s")};
    map["e"].asMap();
    map["f"].asArray();
    // The two expected texts differ just for the string row, the one with characters that JSON
    // must escape. A buffer shows its length and not its bytes.
    struct Case {
        const char* name;
        PObject value;
        std::string plain;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"null", PObject(), "null", "null"},
        {"integer", PObject(UINT64_MAX), "18446744073709551615", "18446744073709551615"},
        {"string", str, "\"a\n\x01\xC3\"\\\"", "\"a\\n\\u0001\xC3\\\"\\\\\""},
        {"map", map, R"({"a": [1, null, "s"], "b": 2, "e": {}, "f": []})",
         R"({"a": [1, null, "s"], "b": 2, "e": {}, "f": []})"},
        {"binary", PObject(makeBinary()), R"({"offset": 7, "length": 9, "path": "/tmp/f"})",
         R"({"offset": 7, "length": 9, "path": "/tmp/f"})"},
        {"binary_ex", PObject(makeBinaryEx()),
         R"({"offset": 1, "length": 2, "path": "/tmp/g", "send_hash": "aa", "recv_hash": "bb", "hash_algo": "md5"})",
         R"({"offset": 1, "length": 2, "path": "/tmp/g", "send_hash": "aa", "recv_hash": "bb", "hash_algo": "md5"})"},
        {"buffer", makeBuffer("12345"), R"({"data_length": 5})", R"({"data_length": 5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toString(), c.plain);
        EXPECT_EQ(c.value._toString(false), c.plain);
        EXPECT_EQ(c.value.toJsonString(), c.json);
    }
}

TEST(PObjectTest, JsonDumpEscapesKeys) {
    PObject o;
    o["quote\"key"] = 1;
    EXPECT_EQ(o.toJsonString(), R"({"quote\"key": 1})");
    // The plain dump copies the key as it is, so here only the JSON form can be parsed back.
    EXPECT_EQ(o.toString(), "{\"quote\"key\": 1}");
}

TEST(PObjectTest, EscapeJsonStringTable) {
    // Quotes, backslashes and bytes below 0x20 are escaped, with upper-case hex where no short
    // form exists; 0x7F and above pass through. The second input needs an explicit length because
    // its leading zero byte would end a C string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x1f", 2), "\\u0000\\u001F"},
        {"\x7f\x80\xff", "\x7f\x80\xff"},
        {"plain text", "plain text"},
        {"\"\\", "\\\"\\\\"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(PObject::EscapeJsonString(in), out);
}

TEST(PObjectTest, SecretsAreMaskedAtEveryDepth) {
    PObject account;
    account["user"] = "x";
    account["password"] = "y-secret";
    account["otp"] = 123456;
    // The value under a masked key is a map here, and none of it may appear, not even its inner
    // key's value.
    account["proxy_password"]["nested"] = "z-secret";
    account["token"] = "t-secret";
    // A near miss: matching by prefix or substring would hide this one too.
    account["passwords"] = "visible";
    PObject outer;
    outer["list"].asArray().push_back(account);
    outer["password"] = "top-secret";

    // The three dump styles are held to the same masking rules. The account sits in a map inside a
    // list, so the rules must also hold below the top level.
    for (const std::string& text : {outer.toString(), outer.toJsonString(), outer.toPrettyString()}) {
        SCOPED_TRACE(text);
        for (const char* secret : {"y-secret", "123456", "z-secret", "t-secret", "top-secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_NE(text.find("\"password\": \"********\""), std::string::npos);
        EXPECT_NE(text.find("\"token\": \"********\""), std::string::npos);
        EXPECT_NE(text.find("visible"), std::string::npos) << "only the exact keys are masked";
        EXPECT_NE(text.find("\"user\": \"x\""), std::string::npos);
    }
    EXPECT_EQ(outer["password"].asString(), "top-secret") << "masking touches only the dump";
}

TEST(PObjectTest, PrettyStringTable) {
    PObject nested;
    nested["a"] = 1;
    nested["b"] = PObject::array_type{PObject(2), PObject("x y")};
    nested["c"].asMap();
    // The text starts with a newline and indents by four spaces per level, while empty containers
    // stay on one line. The space inside "x y" must survive the layout.
    const std::vector<std::pair<PObject, std::string>> cases = {
        {PObject(PObject::map_type{}), "\n{}"},
        {PObject(PObject::array_type{}), "\n[]"},
        {PObject(7), "\n7"},
        {nested, "\n{\n    \"a\": 1,\n    \"b\": [\n        2,\n        \"x y\"\n    ],\n    \"c\": {}\n}"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(value.toPrettyString(), text);
}

TEST(PObjectTest, TypeTraitKinds) {
    // Literal numbers are used, so renumbering a kind breaks the build at once.
    static_assert(PObject::type_trait<PObject::array_type>::value == 1);
    static_assert(PObject::type_trait<PObject::map_type>::value == 2);
    static_assert(PObject::type_trait<uint64_t>::value == 3);
    static_assert(PObject::type_trait<std::string>::value == 4);
    static_assert(PObject::type_trait<PObject::binary_type>::value == 5);
    static_assert(PObject::type_trait<PObject::binary_ex_type>::value == 6);
    static_assert(PObject::type_trait<PObject::buffer_type>::value == 7);
    // Ties the compile-time numbers to what getType() reports at run time.
    EXPECT_EQ(PObject(PObject::array_type{}).getType(), PObject::type_trait<PObject::array_type>::value);
    EXPECT_EQ(PObject("s").getType(), PObject::type_trait<std::string>::value);
}

}  // namespace
