/*
 * Feeds fixed inputs to the proxy client's text, Base64, hash and cipher helpers and compares the
 * results with known bytes. Binary results are turned into lowercase hex first, so a failed
 * comparison prints readable text. Several helpers allocate their result, and the tests release it
 * with free(), so those helpers must keep using the malloc family. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvproxy/std/lib/tarvproxyclient_util.h"

namespace {

// Writes the high four bits before the low four, so the byte 0x3d becomes "3d".
std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
    return out;
}

std::vector<unsigned char> Unhex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Testing i + 1 keeps substr on whole pairs: an odd last digit is dropped, and an empty string
    // gives an empty vector without the unsigned size wrapping.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(ProxyUtil, StrToUnicodeEncodesUtf16le) {
    struct Case {
        const char* text;
        std::string hex;
    } cases[] = {
        {"Ab", "41006200"},
        {"", ""},
        {"\xC3\xA9", "e900"},              // U+00E9
        {"\xF0\x9F\x98\x80", "3dd800de"},  // U+1F600 as a surrogate pair
    };
    for (const Case& c : cases) {
        unsigned char* out = nullptr;
        // The length counts bytes without the terminator, so "Ab" gives 4. For U+1F600,
        // subtracting 0x10000 leaves 0xF600; its upper ten bits 0x3D give D83D, its lower ten
        // 0x200 give DE00, and low byte first that is 3dd800de.
        int len = StrToUnicode(&out, c.text);
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_EQ(len, static_cast<int>(c.hex.size() / 2));
        EXPECT_EQ(Hex(out, static_cast<size_t>(len)), c.hex);
        // A UTF-16 terminator takes two zero bytes, so the buffer must hold at least len + 2.
        EXPECT_EQ(out[len], 0);
        EXPECT_EQ(out[len + 1], 0);
        free(out);
    }
}

TEST(ProxyUtil, StrToUnicodeRejectsBadInput) {
    // Starts from a non-null value to prove that the call itself resets the pointer when the text
    // is null.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(StrToUnicode(&out, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    // In order: a lead byte without its continuation byte, an overlong form, an encoded surrogate,
    // and a sequence cut off at the end. The return value 0 also stands for an empty text, so only
    // the null pointer marks the failure.
    for (const char* bad : {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "abc\xE2\x82"}) {
        out = nullptr;
        EXPECT_EQ(StrToUnicode(&out, bad), 0);
        EXPECT_EQ(out, nullptr);
    }
    // 4095 characters fit the 8192-byte buffer with the terminator, 4096 don't.
    std::string fits(4095, 'x');
    out = nullptr;
    EXPECT_EQ(StrToUnicode(&out, fits.c_str()), 8190);
    free(out);
    std::string too_long(4096, 'x');
    out = nullptr;
    // 4096 characters need 8192 bytes and two more for the terminator; the text is refused whole,
    // not cut short.
    EXPECT_EQ(StrToUnicode(&out, too_long.c_str()), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(ProxyUtil, Base64RoundTripsAndRejectsMalformedText) {
    struct Case {
        std::string plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"user:pa ss", "dXNlcjpwYSBzcw=="},
                 {std::string("\x00\xff\x10", 3), "AP8Q"}};
    // The lengths 1, 2 and 3 give two, one and no padding signs. The last row starts with a zero
    // byte, so the length must be passed along and cannot come from strlen.
    for (const Case& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(
            ToBase64(&text, reinterpret_cast<const unsigned char*>(c.plain.data()), static_cast<int>(c.plain.size())),
            0);
        EXPECT_STREQ(text, c.encoded);
        unsigned char* bytes = nullptr;
        int n = FromBase64(&bytes, text);
        ASSERT_EQ(n, static_cast<int>(c.plain.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(n)), c.plain);
        free(bytes);
        free(text);
    }
    // These break one rule each: length not a multiple of four, a sign outside the alphabet,
    // padding in front, too much padding, data after padding, and a trailing line break.
    for (const char* bad : {"abc", "ab!=", "=abc", "a===", "Zg==Zg==", "Zm9v\r\n"}) {
        unsigned char* bytes = nullptr;
        EXPECT_EQ(FromBase64(&bytes, bad), -1) << bad;
        EXPECT_EQ(bytes, nullptr);
    }
    char* text = nullptr;
    EXPECT_EQ(ToBase64(&text, nullptr, 3), -1);
}

TEST(ProxyUtil, SubstrTrimUpperAndCopy) {
    // The last argument acts as an exclusive end that must lie above the start and below the
    // text's length: 0 and 2 give "ab", while 0 and 3 give null.
    EXPECT_EQ(TARVProxyClientSubstr("abc", 0, 3), nullptr);
    EXPECT_EQ(TARVProxyClientSubstr("abc", 0, 0), nullptr);
    EXPECT_EQ(TARVProxyClientSubstr("abc", 2, 1), nullptr);
    char* ab = TARVProxyClientSubstr("abc", 0, 2);
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ab, "ab");
    free(ab);

    // Trimming writes into the text itself, so this has to be an array and not a pointer to a
    // literal.
    char line[] = "value \t\r\n";
    EXPECT_EQ(TARVProxyClientStrimWhiteSpace(line), 0);
    EXPECT_STREQ(line, "value");
    EXPECT_EQ(TARVProxyClientStrimWhiteSpace(nullptr), -1);

    char* up = StrToUpper("Domain-1\xC3\xA9");
    EXPECT_STREQ(up, "DOMAIN-1\xC3\xA9");  // bytes outside ASCII stay as they are
    free(up);

    char small[4];
    UTF8ToNativeChar("abcdef", small, sizeof(small));
    // Four bytes hold three characters and the terminator, so longer text is cut to fit.
    EXPECT_STREQ(small, "abc");
}

TEST(ProxyUtil, Md4AndHmacMd5MatchPublishedVectors) {
    unsigned char out[16];
    // No key is passed, and the expected values are those of plain MD4.
    ASSERT_EQ(hmac_md4(reinterpret_cast<const unsigned char*>(""), 0, out), 0);
    EXPECT_EQ(Hex(out, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
    ASSERT_EQ(hmac_md4(reinterpret_cast<const unsigned char*>("abc"), 3, out), 0);
    EXPECT_EQ(Hex(out, 16), "a448017aaf21d8525fc10ae87aa6729d");

    // The keys have 16, 4 and 80 bytes. HMAC-MD5 works on 64-byte blocks, so only the last key is
    // hashed before use.
    struct Case {
        std::vector<unsigned char> key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::vector<unsigned char>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::vector<unsigned char>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(hmac_md5(c.key.data(), static_cast<int>(c.key.size()),
                           reinterpret_cast<const unsigned char*>(c.data.data()), static_cast<int>(c.data.size()), out),
                  0);
        EXPECT_EQ(Hex(out, 16), c.mac);
    }
}

TEST(ProxyUtil, DesEncryptsOneBlock) {
    // FIPS 81 style check: key 0123456789abcdef, "Now is t" -> 3fa40e8a984d4815.
    auto key = Unhex("0123456789abcdef");
    unsigned char out[8];
    // The eight key bytes are used as given, with no widening from seven, and exactly eight bytes
    // of text are encrypted, without the literal's terminator.
    ASSERT_EQ(TARVProxyClientDesEncrypt(key.data(), reinterpret_cast<const unsigned char*>("Now is t"), out), 0);
    EXPECT_EQ(Hex(out, 8), "3fa40e8a984d4815");
}

}  // namespace
