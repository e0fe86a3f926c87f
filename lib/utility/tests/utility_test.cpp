/*
 * Checks the helpers of utility.h against fixed vectors, round trips and deliberately damaged
 * input. The same Base64 vectors run through four functions, so the encoders and decoders are held
 * to one another. Configuration tests write small files into a temporary directory and read them
 * back. The SyncPass tests depend on an environment variable that they set and unset themselves,
 * and the check on the crypto context runs in a process of its own because provider loading is
 * process-wide.
 */
#include "lib/utility/utility.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "testbed/support/temp-root.h"

namespace {

// Passes the byte count explicitly, so the encoder does not depend on a terminating zero.
std::string b64(const std::string& s) {
    return EncodeBase64(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}

struct B64Case {
    const char* plain;
    const char* encoded;
};

class Base64Test : public ::testing::TestWithParam<B64Case> {};

TEST_P(Base64Test, RoundTrip) {
    EXPECT_EQ(b64(GetParam().plain), GetParam().encoded);
    EXPECT_EQ(DecodeBase64(GetParam().encoded), GetParam().plain);
    // The encoder returns a calloc buffer, so the deleter must be std::free and not delete.
    std::unique_ptr<char, void (*)(void*)> sz(
        SzBase64EncBuffer(reinterpret_cast<const unsigned char*>(GetParam().plain),
                          static_cast<int>(strlen(GetParam().plain))),
        std::free);
    EXPECT_STREQ(sz.get(), GetParam().encoded);
    unsigned char out[64];
    // The length is read as the capacity and overwritten with the bytes written, so it has to be
    // set before each call.
    int len = sizeof(out);
    EXPECT_TRUE(EncBase64Dec(GetParam().encoded, static_cast<int>(strlen(GetParam().encoded)), out, &len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), GetParam().plain);
}

// The lengths 0 to 6 cover each remainder modulo 3 twice or more, hence two, one and no padding
// characters.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test,
                         ::testing::Values(B64Case{"", ""}, B64Case{"f", "Zg=="}, B64Case{"fo", "Zm8="},
                                           B64Case{"foo", "Zm9v"}, B64Case{"foob", "Zm9vYg=="},
                                           B64Case{"fooba", "Zm9vYmE="}, B64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64Test, DecodeStopsAtInvalidOrPadding) {
    // A space is outside the alphabet and ends decoding without an error; what was decoded so far
    // is returned.
    EXPECT_EQ(DecodeBase64("Zm9v YmFy"), "foo");
    EXPECT_EQ(DecodeBase64("Zg==Zm9v"), "f");
    EXPECT_EQ(DecodeBase64("Z"), "");
    // Three characters hold 18 bits, enough for two whole bytes; a single character holds 6 and
    // yields none.
    EXPECT_EQ(DecodeBase64("Zm9"), "fo");
    unsigned char out[2];
    int len = sizeof(out);
    // The first two bytes fit, the third finds no room. The call fails but reports the two it
    // stored.
    EXPECT_FALSE(EncBase64Dec("Zm9v", 4, out, &len));  // buffer full
    EXPECT_EQ(len, 2);
    len = 2;
    EXPECT_FALSE(EncBase64Dec("Z", 1, out, &len));
    len = 2;
    EXPECT_TRUE(EncBase64Dec("", 0, out, &len));
    EXPECT_EQ(len, 0);
    EXPECT_FALSE(EncBase64Dec(nullptr, 0, out, &len));
}

TEST(Base64Test, OneLineStopsAtZeroGroup) {
    // The zero is the first byte of the second group of three, the only position in a group at
    // which the one-line encoder looks for it.
    const unsigned char data[] = {'a', 'b', 'c', 0, 'x', 'y'};
    std::unique_ptr<char, void (*)(void*)> one(SzBase64EncOneLine(data, 6), std::free);
    EXPECT_STREQ(one.get(), "YWJj");
    std::unique_ptr<char, void (*)(void*)> all(SzBase64EncBuffer(data, 6), std::free);
    EXPECT_STREQ(all.get(), "YWJjAHh5");
    // Null input gives a null pointer, whereas zero length gives an empty string that still has to
    // be freed.
    EXPECT_EQ(SzBase64EncBuffer(nullptr, 3), nullptr);
    std::unique_ptr<char, void (*)(void*)> empty(SzBase64EncBuffer(data, 0), std::free);
    EXPECT_STREQ(empty.get(), "");
}

TEST(RandomTest, HexCharactersAndVariety) {
    std::string a = randomString(32);
    std::string b = randomString(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each string carries 128 random bits, so an accidental match is not a practical concern.
    EXPECT_NE(a, b);
    EXPECT_EQ(randomString(0), "");
}

TEST(AesGcmTest, RoundTripAndLayout) {
    const std::string key = randomString(32);
    for (const std::string& plain : {std::string(), std::string("secret"), std::string(1024, 'x')}) {
        std::string packed;
        ASSERT_TRUE(EncryptAesGcm128(key, plain, packed));
        // The overhead is a 12-byte nonce plus a 16-byte tag, so plaintexts of 0, 6 and 1024 bytes
        // become 28, 34 and 1052.
        EXPECT_EQ(packed.size(), plain.size() + 28);
        std::string back;
        ASSERT_TRUE(DecryptAesGcm128(key, packed, back));
        EXPECT_EQ(back, plain);
    }
}

TEST(AesGcmTest, TamperAndWrongKeyAreDetected) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    std::string packed;
    ASSERT_TRUE(EncryptAesGcm128(key, "password", packed));
    std::string other;
    ASSERT_TRUE(EncryptAesGcm128(key, "password", other));
    EXPECT_NE(packed, other);  // fresh nonce each time
    // The packed form is 12 + 8 + 16 = 36 bytes. Index 0 lies in the nonce, 12 is the first
    // ciphertext byte and 35 the last tag byte, so each part is damaged once.
    for (size_t i : {size_t{0}, size_t{12}, packed.size() - 1}) {
        std::string damaged = packed;
        damaged[i] ^= 0x01;
        std::string out = "untouched";
        EXPECT_FALSE(DecryptAesGcm128(key, damaged, out)) << i;
        EXPECT_EQ(out, "untouched");
    }
    std::string out;
    // Only the first 16 key bytes count, so the wrong key has to differ within them.
    EXPECT_FALSE(DecryptAesGcm128("fedcba9876543210", packed, out));
    EXPECT_TRUE(out.empty());
    // One byte below the smallest packed size, nonce plus tag with no ciphertext.
    EXPECT_FALSE(DecryptAesGcm128(key, std::string(27, 'a'), out));
}

TEST(Md5Test, KnownDigests) {
    EXPECT_EQ(HashMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HashMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HashMD5(reinterpret_cast<const unsigned char*>("abc"), 3, false).size(), 16u);
    char tmpl[] = "/tmp/utility_md5.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The 10003 bytes need three reads of the 4096-byte buffer, the last one partial.
    std::string content(10000, 'q');
    content += "abc";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    EXPECT_EQ(HashFileMD5(tmpl), HashMD5(content));
    EXPECT_EQ(HashFileMD5WithIntervals(tmpl, {{10000, 3}}), "900150983cd24fb0d6963f7d28e17f72");
    // Pairs are offset and length, not start and end: 5000 + 5003 reaches the end of the file, so
    // both ranges together equal the whole content.
    EXPECT_EQ(HashFileMD5WithIntervals(tmpl, {{0, 5000}, {5000, 5003}}), HashMD5(content));
    // Only 4 bytes remain from offset 9999, and a range past the end yields an empty string
    // instead of a shorter hash.
    EXPECT_EQ(HashFileMD5WithIntervals(tmpl, {{9999, 100}}), "");
    EXPECT_EQ(HashFileMD5("/nonexistent/file"), "");
    unlink(tmpl);
}

TEST(PlatformTest, Names) {
    // Matching ignores case and looks at the start of the name. A non-empty name without a known
    // start counts as type 2.
    struct {
        const char* name;
        int type;
        const char* base;
    } cases[] = {{"Windows 11", 1, "Windows"}, {"wINDOWS", 1, "Windows"},
                 {"macOS 14", 3, "Mac"},       {"MAC", 3, "Mac"},
                 {"Unknown", 0, ""},           {"", 0, ""},
                 {"Ubuntu 22.04", 2, "Linux"}, {"Halvex 7.2", 4, "Halvex"}};
    for (const auto& c : cases) {
        EXPECT_EQ(osNameToPlatformType(c.name), c.type) << c.name;
        EXPECT_EQ(GetBaseOsType(c.name), c.base) << c.name;
    }
    EXPECT_EQ(GetInstallerExtension("Debian 12"), "deb");
    EXPECT_EQ(GetDistroInstallerExtension("CentOS 7"), "-rpm.zip");
    EXPECT_EQ(GetInstallerExtension("Mac"), "dmg");
    // No installer rule matches this name, although osNameToPlatformType would class it as 2.
    EXPECT_EQ(GetInstallerExtension("Plan9"), "");
    // The result is the number modulo 10000, padded to four digits.
    EXPECT_EQ(GetAgentHalvex7CompatibleBuildNumber("42"), "0042");
    EXPECT_EQ(GetAgentHalvex7CompatibleBuildNumber("123456"), "3456");
    EXPECT_THROW(GetAgentHalvex7CompatibleBuildNumber("x1"), std::invalid_argument);
}

TEST(MiscTest, Helpers) {
    EXPECT_EQ(ipv4ToUint32("1.2.3.4"), 0x01020304u);
    // Text that is not four dotted decimal parts gives 0.
    EXPECT_EQ(ipv4ToUint32("1.2.3"), 0u);
    EXPECT_EQ(ipv4ToUint32("::1"), 0u);
    int calls = 0;
    auto fn = [&](const std::string& n) {
        ++calls;
        return "<" + n + ">";
    };
    EXPECT_EQ(formatPlaceholder("no braces", fn), "no braces");
    EXPECT_EQ(calls, 0);
    // Empty braces still call the function, with an empty name, and an unclosed brace is copied as
    // it stands.
    EXPECT_EQ(formatPlaceholder("{a}-{}-{b", fn), "<a>-<>-{b");
    // The name runs from the first opening brace to the next closing one, so an inner opening
    // brace belongs to it.
    EXPECT_EQ(formatPlaceholder("{a{b}", fn), "<a{b>");
    // Removing the sequence in the middle joins "\x1b]5" with "2;c;" into a new one, so a single
    // pass would leave it behind.
    EXPECT_EQ(filterBadWordFromString("x\x1b]5\x1b]52;c;2;c;y"), "xy");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(SetFdCloexecFlag(fds[0], true), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(SetFdCloexecFlag(fds[0], false), 0);
    EXPECT_FALSE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    close(fds[0]);
    close(fds[1]);
    // The descriptor is closed by now, so reading its flags fails.
    EXPECT_EQ(SetFdCloexecFlag(fds[0], true), -1);
}

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_dir = m_tmp.path();
    }
    void write(const std::string& name, const std::string& content) { std::ofstream(m_dir + "/" + name) << content; }
    testbed::TempRoot m_tmp{"utility_cfg"};
    std::string m_dir;
};

TEST_F(ConfigFileTest, DeviceUuid) {
    const std::string path = m_dir + "/uuid.json";
    writeConfigUuid(path, "aa:bb:cc:dd:ee:ff");
    std::string out;
    // The stored value is converted to upper case before the comparison; the expected text is not,
    // so callers pass it in upper case.
    EXPECT_TRUE(readConfigUuid(path, "AA:BB:CC:DD:EE:FF", out));
    EXPECT_EQ(out, "AA:BB:CC:DD:EE:FF");
    out.clear();
    EXPECT_FALSE(readConfigUuid(path, "11:22:33:44:55:66", out));
    EXPECT_TRUE(out.empty());
    // In order: a wrong type, an empty value, a root that is no object, a value that cannot become
    // a string, and text that does not parse. The third and fourth make jsoncpp throw, which must
    // come back as false.
    struct {
        const char* content;
    } bad[] = {{"{\"type\":\"ip\",\"value\":\"x\"}"},
               {"{\"type\":\"mac\",\"value\":\"\"}"},
               {"[1,2]"},
               {"{\"type\":\"mac\",\"value\":[1]}"},
               {"not json"}};
    for (const auto& b : bad) {
        write("bad.json", b.content);
        EXPECT_FALSE(readConfigUuid(m_dir + "/bad.json", "X", out)) << b.content;
    }
    EXPECT_FALSE(readConfigUuid(m_dir + "/missing.json", "X", out));
    // An empty stored value is no MAC address, even when the expected text is empty too.
    write("empty.json", "{\"type\":\"mac\",\"value\":\"\"}");
    out = "kept";
    EXPECT_FALSE(readConfigUuid(m_dir + "/empty.json", "", out));
    EXPECT_EQ(out, "kept");
}

TEST_F(ConfigFileTest, ReadConfigFileFirstLine) {
    write("c", "first\r\nsecond\n");
    EXPECT_EQ(readConfigFile(m_dir + "/c"), "first");
    write("e", "");
    EXPECT_EQ(readConfigFile(m_dir + "/e"), "");
    EXPECT_EQ(readConfigFile(m_dir + "/missing"), "");
    Json::Value v;
    EXPECT_FALSE(readJson(m_dir + "/c", v));
}

TEST(SyncPassTest, NeedsConfiguredKeyAndRoundTrips) {
    unsetenv(kSyncPassKeyEnv);
    std::string out = "x";
    SyncPassEnc("text", out);
    // Without a key the output is emptied, so an old value cannot pass for a result.
    EXPECT_EQ(out, "");
    setenv(kSyncPassKeyEnv, "k3y!", 1);
    std::string enc;
    SyncPassEnc("hello world", enc);
    ASSERT_FALSE(enc.empty());
    // CFB works as a stream and adds no padding, so 11 plaintext bytes stay 11.
    EXPECT_EQ(DecodeBase64(enc).size(), 11u);
    std::string dec;
    SyncPassDec(enc, dec);
    EXPECT_EQ(dec, "hello world");
    SyncPassDec("!!!", dec);
    EXPECT_EQ(dec, "");
    unsetenv(kSyncPassKeyEnv);
}

// Whether the process-wide default crypto context hands out MD4.
bool DefaultContextHasMd4() {
    // MD4 lives in OpenSSL 3's legacy provider, as Blowfish does, so being able to fetch it shows
    // that the provider was loaded into the default context.
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
    // A failed fetch leaves an entry in the error queue, which a later error report would pick up.
    ERR_clear_error();
    EVP_MD_free(md);
    return md != nullptr;
}

// Exit code of a fresh process that runs the scrambler: 0 when it worked
// and left the default context as it found it.
int ScrambleAndCompare() {
    // Has to be sampled before the first scrambler call, which is when the cipher gets fetched.
    const bool before = DefaultContextHasMd4();
    setenv(kSyncPassKeyEnv, "k3y!", 1);
    std::string enc;
    std::string dec;
    SyncPassEnc("call order", enc);
    SyncPassDec(enc, dec);
    // Code 1 stands for a failed round trip, 2 for a changed context, so the exit code tells which
    // part broke.
    if (dec != "call order") return 1;
    return DefaultContextHasMd4() == before ? 0 : 2;
}

TEST(SyncPassTest, LeavesTheDefaultCryptoContextAlone) {
    // The scrambler's Blowfish must not load providers into the context that
    // TLS and the channel digests use, or results would depend on call order.
    // A process of its own, untouched by the other tests of this binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ScrambleAndCompare()), ::testing::ExitedWithCode(0), "");
}

TEST(SleepTest, ZeroAndNegativeReturnAtOnce) {
    for (int ms : {0, -1, -5, INT_MIN}) {
        // On a thread of its own, so that a wait which does not return fails the
        // test instead of hanging it.
        auto done = std::make_shared<std::promise<void>>();
        // The promise is shared with the detached thread, so it stays alive even if this test
        // gives up waiting first.
        std::future<void> returned = done->get_future();
        std::thread([ms, done] {
            FieldKeep::sleep(ms);
            done->set_value();
        }).detach();
        EXPECT_EQ(returned.wait_for(std::chrono::seconds(5)), std::future_status::ready) << ms;
    }
}

TEST(SleepTest, PositiveWaitsAtLeastThatLong) {
    // A steady clock is needed: a wall clock adjustment could make the interval look shorter.
    auto start = std::chrono::steady_clock::now();
    FieldKeep::sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
