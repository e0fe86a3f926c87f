/*
 * Checks the PStream encoder and decoder first against byte sequences written by hand, then
 * against each other through round trips. Most tests go through Encode and Decode, which run one
 * side of a socket pair on a helper thread; the key path and time-out tests open a Channel
 * themselves because they need control over the sending end. The return codes are part of what is
 * checked: -1 for a value that cannot be encoded, -2 for input that stops early or has a bad
 * integer width, -5 for input that breaks the structure or a bound. The last tests cover slow
 * senders and buffers delivered straight into the caller's memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pstream_test_util.h"
#include "testbed/support/log-capture.h"

using pstest::Decode;
using pstest::Encode;
using pstest::Hex;
using pstest::Unhex;

namespace {

// Takes the length from the string, so NUL bytes inside the data are kept.
PObject Buffer(const std::string& bytes) {
    PObject::buffer_type b;
    b.assign(bytes.data(), bytes.size());
    return PObject(b);
}

// A tree with every kind and every integer width edge.
PObject GoldenTree() {
    // Keys are chosen so that one difference from the wire form is visible: "_h" loses its
    // underscore when sent, which the decoding test has to undo in its expected tree.
    PObject root;
    root["_h"] = 7;
    root["a"] = PObject();
    PObject::array_type ints;
    // These are the values on both sides of each width change: 255 still fits one byte and 256
    // needs two, 65535 and 65536 part two from four, and 4294967295 and 4294967296 part four from
    // eight.
    for (uint64_t v : {0ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull, ~0ull})
        ints.emplace_back(v);
    root["b"] = ints;
    root["c"] = "ab";
    root["d"] = Buffer(std::string("\x01\x02\x03", 3));
    root["e"] = PObject::array_type();
    root["f"] = PObject::map_type();
    root["g"] = "";
    root["i"] = Buffer("");
    PObject inner;
    inner["x"] = "y";
    root["j"] = PObject::array_type{inner};
    return root;
}

// Written by hand from the encoding rules, not from the encoder.
const char* kGoldenHex =
    "42"
    " 10 00 01 68  01 01 07"  // "_h" goes out as "h"
    " 10 00 01 61  00 00"     // a: null
    " 10 00 01 62  41"        // b: [
    "   01 01 00  01 01 FF  01 02 01 00  01 02 FF FF"
    "   01 04 00 01 00 00  01 04 FF FF FF FF"
    "   01 08 00 00 00 01 00 00 00 00"
    "   01 08 FF FF FF FF FF FF FF FF"
    " 40"                                                // ]
    " 10 00 01 63  10 00 02 61 62"                       // c: "ab"
    " 10 00 01 64  20 00 00 00 03 01 02 03"              // d: buffer
    " 10 00 01 65  41 40"                                // e: []
    " 10 00 01 66  42 40"                                // f: {}
    " 10 00 01 67  10 00 00"                             // g: ""
    " 10 00 01 69  20 00 00 00 00"                       // i: empty buffer
    " 10 00 01 6A  41 42 10 00 01 78 10 00 01 79 40 40"  // j: [{"x": "y"}]
    " 40";

TEST(PStreamWire, GoldenBytes) {
    int rc = -99;
    std::string bytes = Encode(GoldenTree(), rc);
    ASSERT_EQ(rc, 0);
    // Both sides pass through Hex so that spacing in the hand-written text does not matter and a
    // mismatch prints as readable bytes.
    EXPECT_EQ(Hex(bytes), Hex(Unhex(kGoldenHex)));
}

// Small values that show one rule each. For 300 the encoder writes tag 01, width 02 and the
// big-endian bytes 01 2C, since 1 * 256 + 44 = 300.
TEST(PStreamWire, WorkedExamples) {
    struct {
        PObject value;
        const char* hex;
    } cases[] = {
        {PObject(), "00 00"},
        {PObject(7), "01 01 07"},
        {PObject(300), "01 02 01 2C"},
        {PObject(4294967296ull), "01 08 00 00 00 01 00 00 00 00"},
        {PObject("ab"), "10 00 02 61 62"},
        {PObject(PObject::array_type()), "41 40"},
    };
    for (auto& c : cases) {
        int rc = -99;
        EXPECT_EQ(Hex(Encode(c.value, rc)), Hex(Unhex(c.hex))) << c.value.toString();
        EXPECT_EQ(rc, 0);
    }
    PObject m;
    m["_k"] = 1;
    int rc;
    // The key "_k" is sent with length 1 and the single byte 6B, without its underscore.
    EXPECT_EQ(Hex(Encode(m, rc)), "42 10 00 01 6B 01 01 01 40");
}

TEST(PStreamWire, GoldenDecodesBack) {
    PObject back;
    ASSERT_EQ(Decode(Unhex(kGoldenHex), back), 0);
    PObject expect = GoldenTree();
    // The underscore is gone from the wire, so the decoded tree has "h". The value is copied
    // before the old key is erased.
    expect["h"] = expect["_h"];
    expect.asMap().erase("_h");
    EXPECT_EQ(back, expect) << back.toString();
}

TEST(PStreamWire, RoundTrips) {
    std::vector<PObject> values;
    values.emplace_back();
    values.emplace_back(0);
    values.emplace_back(~0ull);
    // 65535 is the longest string the 16-bit length field can describe; a buffer has a 32-bit
    // length and may be longer, as the next value shows.
    values.emplace_back(std::string(65535, 'z'));
    values.emplace_back(Buffer(std::string(100000, '\x5a')));
    PObject deep;
    PObject* cur = &deep;
    // Each step turns the current null into a map with one member and moves into it. The 60 maps
    // stay below the decoder's nesting limit of 64.
    for (int i = 0; i < 60; ++i)
        cur = &(*cur)["n"];
    *cur = "bottom";
    values.push_back(deep);
    PObject mixed;
    mixed["password"] = "secret";
    mixed["list"] = PObject::array_type{PObject(1), PObject("two"), PObject(), Buffer(std::string("\0\1", 2))};
    values.push_back(mixed);
    for (const auto& v : values) {
        int rc = -99;
        std::string bytes = Encode(v, rc);
        ASSERT_EQ(rc, 0);
        PObject back;
        ASSERT_EQ(Decode(bytes, back), 0);
        EXPECT_EQ(back, v) << v.toString();
    }
}

// One row of the decoder table. The name is printed on failure and also selects the one row whose
// value is not compared.
struct DecodeCase {
    const char* name;
    std::string bytes;
    int rc;
    PObject expect;  // checked when rc is 0
};

// Opens and closes the given number of arrays, one inside the other: depth 2 gives 41 41 40 40.
std::string Nested(int depth) { return std::string(depth, '\x41') + std::string(depth, '\x40'); }

TEST(PStreamWire, DecoderTable) {
    PObject idMap;
    idMap["id"] = 2;
    // Integer widths need not be powers of two: width 3 with 01 00 00 is 65536, and width 0 is 0,
    // but 9 is refused. A string ends at its first NUL although all five announced bytes are
    // consumed. A repeated key keeps the later value. The length 01 00 00 01 is 16777217 and gives
    // -5 with no data behind it, whereas the short buffer gives -2, so the length is judged before
    // the content is awaited.
    const DecodeCase cases[] = {
        {"width 3", Unhex("01 03 01 00 00"), 0, PObject(65536)},
        {"width 0", Unhex("01 00"), 0, PObject(0)},
        {"width 9", Unhex("01 09"), -2, PObject()},
        {"null with length", Unhex("00 01"), -5, PObject()},
        {"key not string", Unhex("42 01 01 01 40"), -5, PObject()},
        {"nul in string", Unhex("10 00 05 61 62 00 63 64"), 0, PObject("ab")},
        {"repeated key", Unhex("42 10 00 02 69 64 01 01 01 10 00 02 69 64 01 01 02 40"), 0, idMap},
        {"end tag alone", Unhex("40"), -5, PObject()},
        {"unknown tag", Unhex("44"), -5, PObject()},
        {"tag ff", Unhex("FF"), -5, PObject()},
        {"empty input", "", -2, PObject()},
        {"short string", Unhex("10 00 05 61"), -2, PObject()},
        {"short buffer", Unhex("20 00 00 00 10 01"), -2, PObject()},
        {"unterminated map", Unhex("42 10 00 01 61 01 01 01"), -2, PObject()},
        {"empty buffer", Unhex("20 00 00 00 00"), 0, Buffer("")},
        {"nesting at limit", Nested(64), 0, PObject()},
        {"nesting beyond limit", Nested(65), -5, PObject()},
        {"huge buffer", Unhex("20 01 00 00 01"), -5, PObject()},
        {"huge buffer 4G", Unhex("20 FF FF FF FF"), -5, PObject()},
        {"file without location", Unhex("30 00 00 00 00 00 00 00 04 61 62 63 64"), -5, PObject()},
        {"file ex without location", Unhex("43 10 00 06 62 69 6E 61 72 79 30 00 00 00 00 00 00 00 01 61 40"), -5,
         PObject()},
    };
    for (const auto& c : cases) {
        PObject back;
        EXPECT_EQ(Decode(c.bytes, back), c.rc) << c.name;
        // That row yields 64 nested arrays, not the null in its expect field, so only its return
        // code is checked. Renaming the row means changing this text too.
        if (c.rc == 0 && std::string(c.name) != "nesting at limit") {
            EXPECT_EQ(back, c.expect) << c.name;
        }
    }
}

TEST(PStreamWire, TooManyValuesIsRefused) {
    // An array of one value more than the per-message bound, each a null.
    std::string bytes = "\x41";
    // The nulls alone just reach the bound; the array around them is the value that goes over it.
    // The explicit length 2 is needed because the literal starts with a NUL.
    for (uint64_t i = 0; i < PStream::kMaxValuesPerMessage; ++i)
        bytes += std::string("\x00\x00", 2);
    bytes += "\x40";
    PObject back;
    EXPECT_EQ(Decode(bytes, back), -5);
}

TEST(PStreamWire, TooMuchTextIsRefused) {
    // Each string is within its 16-bit field, but together they cross the
    // per-message text bound: the decoder stops instead of holding it all.
    const size_t count = PStream::kMaxStringBytesPerMessage / 65535 + 1;
    // The division rounds down, so adding one gives the smallest count that exceeds the bound.
    // With a bound of 200000 it would be 3 + 1 = 4 strings, 262140 bytes, while three strings,
    // 196605 bytes, would fit.
    const std::string one = Unhex("10 FF FF") + std::string(65535, 't');
    std::string bytes = "\x41";
    bytes.reserve(count * one.size() + 2);
    for (size_t i = 0; i < count; ++i)
        bytes += one;
    bytes += "\x40";
    PObject back;
    EXPECT_EQ(Decode(bytes, back), -5);
    // The string over the bound was never read into its element.
    ASSERT_EQ(back.asArray().size(), count);
    // The element is added to the array before its value is read, which is why the size equals
    // count while the last element is still null.
    EXPECT_TRUE(back.asArray().back().isNull());

    // One string fewer is accepted.
    std::string fits = "\x41";
    for (size_t i = 0; i + 1 < count; ++i)
        fits += one;
    fits += "\x40";
    PObject ok;
    ASSERT_EQ(Decode(fits, ok), 0);
    EXPECT_EQ(ok.asArray().size(), count - 1);
}

TEST(PStreamWire, KindNumbersAndTags) {
    EXPECT_EQ(PStream::GetType<uint64_t>(), PObject::kInteger);
    EXPECT_EQ(PStream::GetType<PObject::buffer_type>(), PObject::kBuffer);
    EXPECT_EQ(PStream::GetTag<std::string>(), 0x10);
    EXPECT_EQ(PStream::GetTag<uint64_t>(), 0x01);
    EXPECT_EQ(PStream::GetTag<PObject::binary_type>(), 0x30);
    EXPECT_EQ(PStream::GetTag<PObject::binary_ex_type>(), 0x43);
    EXPECT_EQ(PStream::GetTag<PObject::buffer_type>(), 0x20);
    EXPECT_EQ(PStream::GetTag<PObject::map_type>(), 0x42);
    EXPECT_EQ(PStream::GetTag<PObject::array_type>(), 0x41);
    // Starting from -1 makes an output that is never set visible in the sum. Version 1.0.0 folds
    // to 100.
    int major = -1, minor = -1, patch = -1;
    PStream::GetVersion(major, minor, patch);
    EXPECT_EQ(major * 100 + minor * 10 + patch, 100);
}

TEST(PStreamWire, FailedMemberLeavesKeyPath) {
    // {"proxy": {"port": 01 09 ...}} fails on proxy.port.
    std::string bytes = Unhex("42 10 00 05 70 72 6F 78 79 42 10 00 04 70 6F 72 74 01 09");
    // The 19 bytes fit in the socket buffer, so no writer thread is needed. The sending end stays
    // open until after the checks, so the failure is not caused by end of data.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[0], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    Channel ch;
    ASSERT_EQ(ch.Open(fds[1], true), 0);
    PStream stream;
    PObject back;
    // RecvObject is called directly, and the path of the failed member can still be read from the
    // stream afterwards.
    EXPECT_EQ(stream.RecvObject(ch, back), -2);
    EXPECT_EQ(stream.GetHistory(), "proxy.port");
    close(fds[0]);
}

// What a failed receive logs: the key path where a member failed, nothing
// when the peer closed before the object began (the end of a connection).
struct FailedReceiveCase {
    const char* name;
    const char* hex;
    bool errorLine;
};

class PStreamFailedReceive : public ::testing::TestWithParam<FailedReceiveCase> {};

TEST_P(PStreamFailedReceive, ErrorStackOnlyWithAKeyPath) {
    const FailedReceiveCase& c = GetParam();
    // The capture has to exist before Decode runs, or the lines logged by the receive would be
    // missed.
    testbed::LogCapture log;
    ASSERT_TRUE(log.ok());
    PObject back;
    EXPECT_NE(Decode(Unhex(c.hex), back), 0);
    EXPECT_EQ(log.count("[ERROR]"), c.errorLine ? 1u : 0u) << log.text();
    if (c.errorLine) {
        // The newline in the pattern makes sure the path ends at port, with nothing appended.
        EXPECT_EQ(log.count("Error stack: proxy.port\n"), 1u) << log.text();
    }
}

const FailedReceiveCase kFailedReceiveCases[] = {
    {"PeerClosedBeforeTheObject", "", false},
    {"FailedInsideAMember", "42 10 00 05 70 72 6F 78 79 42 10 00 04 70 6F 72 74 01 09", true},
};

// Found by GoogleTest through the argument's namespace, so it must stay in the same one as the
// struct. Failures then show the row name instead of raw bytes.
void PrintTo(const FailedReceiveCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, PStreamFailedReceive, ::testing::ValuesIn(kFailedReceiveCases),
                         [](const ::testing::TestParamInfo<FailedReceiveCase>& info) {
                             // The name becomes part of the test name, so it must be unique and
                             // made of letters and digits, without the spaces used in the decoder
                             // table.
                             return std::string(info.param.name);
                         });

TEST(PStreamWire, ReceiveMergesIntoExistingMap) {
    PObject target;
    target["a"] = 1;
    PObject back = target;
    // The message holds only "b". The member "a" survives because a map target is added to, not
    // replaced.
    ASSERT_EQ(Decode(Unhex("42 10 00 01 62 01 01 02 40"), back), 0);
    EXPECT_EQ(back["a"].asUInt64(), 1u);
    EXPECT_EQ(back["b"].asUInt64(), 2u);
}

// An empty result together with -1 shows that the whole tree is checked before the first byte is
// sent, even when the bad value lies deeper. The receiver therefore never sees half a message.
TEST(PStreamWire, UnencodableValuesWriteNothing) {
    PObject longString(std::string(65536, 'x'));
    PObject collide;
    // "_id" would be sent as "id", so both members would claim the same key on the wire.
    collide["_id"] = 1;
    collide["id"] = 2;
    PObject longKey;
    longKey[std::string(70000, 'k')] = 1;
    PObject nestedLong;
    nestedLong["a"]["b"] = std::string(100000, 'y');
    for (const PObject* v : {&longString, &collide, &longKey, &nestedLong}) {
        int rc = 0;
        std::string bytes = Encode(*v, rc);
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(bytes.empty()) << Hex(bytes.substr(0, 16));
    }
}

TEST(PStreamWire, TwoMiBBufferRoundTrip) {
    std::string data(2 << 20, '\0');
    // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // lost or shifted bytes show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    PObject msg;
    msg["data"] = Buffer(data);
    msg["offset"] = 123456789;
    int rc;
    std::string bytes = Encode(msg, rc);
    ASSERT_EQ(rc, 0);
    PObject back;
    ASSERT_EQ(Decode(bytes, back), 0);
    EXPECT_EQ(back, msg);
}

}  // namespace

namespace {

TEST(PStreamPeers, TrickledMessageArrivesAndStalledOneTimesOut) {
    PObject msg;
    msg["action"] = "get_recovery_status";
    msg["n"] = 65536;
    int rc;
    std::string bytes = Encode(msg, rc);
    ASSERT_EQ(rc, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&] {
        for (char c : bytes) {
            ASSERT_EQ(write(fds[0], &c, 1), 1);
            // The trickle under test: one byte at a time, well within the time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Half of a second message, then silence.
        ASSERT_EQ(write(fds[0], bytes.data(), bytes.size() / 2), (ssize_t)(bytes.size() / 2));
    });
    Channel ch;
    ASSERT_EQ(ch.Open(fds[1], true), 0);
    // The first message takes many small reads to arrive, and the second stops after 21 of its 43
    // bytes.
    ch.SetTimeout(1);
    PStream stream;
    PObject first;
    EXPECT_EQ(stream.Recv(ch, first), 0);
    EXPECT_EQ(first, msg);
    // After the join the half message is complete in the socket, so the second receive meets
    // silence and not a slow writer.
    writer.join();
    PObject second;
    EXPECT_EQ(stream.Recv(ch, second), -2);
    // The code -2 also stands for end of data, so the channel's error is what tells a time-out
    // apart. For this the sending end must stay open until after the check.
    EXPECT_EQ(ch.GetBufferedIO()->error(), kel::ERR_TIMEOUT);
    close(fds[0]);
}

}  // namespace

namespace {

// A top-level "buffer" of the target's exact length lands in the caller's
// bytes; any other buffer (nested, other length) stays in the object.
TEST(PStreamWire, BufferTargetTakesOnlyTheTopLevelBufferOfItsLength) {
    PObject message;
    message["buffer"] = Buffer("abcd");
    // Same key and same length as the top-level buffer, so only the nesting level can keep it out
    // of the target.
    message["inner"]["buffer"] = Buffer("wxyz");
    int rc = 0;
    const std::string bytes = Encode(message, rc);
    ASSERT_EQ(rc, 0);
    struct Row {
        uint64_t length;
        bool filled;
    };
    for (const Row& row : {Row{4, true}, Row{3, false}}) {
        std::string target(4, '.');
        // A new stream for each row keeps the target and its filled flag from carrying over.
        PStream stream;
        // The target memory has to stay valid until Decode returns. With length 3 the 4-byte
        // buffer does not match, and the dots must remain untouched.
        stream.SetBufferTarget(target.data(), row.length);
        PObject got;
        ASSERT_EQ(pstest::Decode(bytes, got, stream), 0);
        EXPECT_EQ(stream.BufferTargetFilled(), row.filled) << row.length;
        const PObject& view = got;
        EXPECT_EQ(target, row.filled ? "abcd" : "....");
        // When the target takes the bytes, the member still exists in the object but holds an
        // empty buffer.
        EXPECT_EQ(view["buffer"].asBuffer().length(), row.filled ? 0u : 4u);
        EXPECT_EQ(std::string(view["inner"]["buffer"].asBuffer().data(), 4), "wxyz");
    }
}

}  // namespace
