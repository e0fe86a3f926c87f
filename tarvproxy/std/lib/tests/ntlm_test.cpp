// NTLM building blocks checked against the published NTLM test vectors
// (user "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvproxy/std/lib/tarvproxyclient_auth.h"
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xF];
    }
    return out;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Takes two digits at a time and ignores an odd last one; std::stoi throws when a pair does not
// begin with a hex digit.
Bytes Unhex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Right for ASCII alone, because the high byte of each unit is simply zero.
Bytes Utf16(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(0);
    }
    return out;
}

// Indexing is unchecked: at + 1 here, and at + 3 in Le32, must lie inside the message.
uint32_t Le16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// The published target information: NetBIOS domain "Domain", computer "Server".
Bytes TargetInfo() {
    // Each item is a 16-bit type, a 16-bit byte length and the text; 0x0c is 12, six characters of
    // two bytes. Two items of 16 bytes and the 4-byte end marker make 36 in all.
    Bytes ti = {0x02, 0x00, 0x0c, 0x00};
    Bytes d = Utf16("Domain");
    ti.insert(ti.end(), d.begin(), d.end());
    Bytes s = Utf16("Server");
    ti.insert(ti.end(), {0x01, 0x00, 0x0c, 0x00});
    ti.insert(ti.end(), s.begin(), s.end());
    // Type 0 with length 0 ends the list.
    ti.insert(ti.end(), {0, 0, 0, 0});
    return ti;
}

const Bytes kServerChallenge = Unhex("0123456789abcdef");
const Bytes kClientChallenge = Unhex("aaaaaaaaaaaaaaaa");

// A CHALLENGE message carrying the server challenge, flags and, when given,
// target information at offset 56.
Bytes Challenge(const Bytes& target_info, uint32_t flags = 0xe2028233) {
    // Layout: signature at 0, message type at 8, flags at 20, server challenge at 24, and the
    // target information's length, maximum length and offset at 40, 42 and 44. The lengths are
    // written as single bytes, so target_info must stay below 256 bytes.
    Bytes m(56, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    for (int i = 0; i < 4; ++i)
        m[20 + i] = static_cast<unsigned char>(flags >> (8 * i));
    memcpy(m.data() + 24, kServerChallenge.data(), 8);
    m[40] = static_cast<unsigned char>(target_info.size());
    m[42] = static_cast<unsigned char>(target_info.size());
    m[44] = 56;
    m.resize(56 + target_info.size());
    if (!target_info.empty()) memcpy(m.data() + 56, target_info.data(), target_info.size());
    return m;
}

// Follows a descriptor at `at`: 16-bit length, 16-bit maximum (ignored here) and 32-bit offset
// from the start of the message. The range is not checked, so the message must be well formed.
Bytes Field(const Bytes& msg, size_t at) {
    uint32_t len = Le16(msg, at);
    uint32_t off = Le32(msg, at + 4);
    return Bytes(msg.begin() + off, msg.begin() + off + len);
}

TEST(Ntlm, V1HashesAndResponsesMatchPublishedVectors) {
    unsigned char* lm = ntlm_hash_lm_password("Password");
    unsigned char* nt = ntlm_hash_nt_password("Password");
    ASSERT_NE(lm, nullptr);
    ASSERT_NE(nt, nullptr);
    EXPECT_EQ(Hex(lm, 16), "e52cac67419a9a224a3b108f3fa6cb6d");
    // The NT hash comes with five zero bytes after its 16, because the response calculation takes
    // 21 key bytes: three DES keys of seven, each giving 8 of the 24 response bytes.
    EXPECT_EQ(Hex(nt, 21),
              "a4f49c406510bdcab6824ee7c30fd852"
              "0000000000");

    unsigned char resp[24];
    ASSERT_EQ(ntlm_calc_resp(resp, nt, kServerChallenge.data()), 24);
    EXPECT_EQ(Hex(resp, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // Only 16 bytes of the LM hash are relied on, so the test adds the five zero bytes itself.
    unsigned char lm21[21] = {0};
    memcpy(lm21, lm, 16);
    ASSERT_EQ(ntlm_calc_resp(resp, lm21, kServerChallenge.data()), 24);
    EXPECT_EQ(Hex(resp, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    free(lm);
    free(nt);
}

// Each half of the 14-character password yields eight hash bytes. "abc" leaves the second half
// empty, which gives the fixed ending aad3b435b51404ee; the 20-letter password and the 14-letter
// one share a hash because the rest is cut off and case is ignored.
TEST(Ntlm, LmHashUsesFirstFourteenCharactersUpperCased) {
    struct Case {
        const char* password;
        const char* hash;
    } cases[] = {
        {"abc", "8c6f5d02deb21501aad3b435b51404ee"},
        {"ABCDEFGHIJKLMNOPQRST", "e0c510199cc66abd8c51ec214bebdea1"},
        {"abcdefghijklmn", "e0c510199cc66abd8c51ec214bebdea1"},
    };
    for (const Case& c : cases) {
        unsigned char* h = ntlm_hash_lm_password(c.password);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Hex(h, 16), c.hash) << c.password;
        free(h);
    }
    EXPECT_EQ(ntlm_hash_lm_password(nullptr), nullptr);
}

TEST(Ntlm, DesKeyExpansionSetsOddParity) {
    // The 56 key bits are spread over eight bytes, seven in the upper bits of each, and the lowest
    // bit makes the number of ones odd. TARVProxyClientDesEncrypt expects keys in this form.
    const unsigned char key7[7] = {0xff, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
    unsigned char key8[8];
    setup_des_key(key7, key8);
    for (unsigned char b : key8)
        EXPECT_EQ(__builtin_popcount(b) % 2, 1);
    EXPECT_EQ(key8[0], 0xfe);         // seven ones already: the parity bit stays clear
    EXPECT_EQ(key8[1] & 0xFE, 0x80);  // 0xff << 7, then 0x00 >> 1
}

TEST(Ntlm, V2ResponsesMatchPublishedVectors) {
    // The published key is passed in directly, not derived: it is built with the domain as
    // "Domain", while ntlm2_hash_password upper-cases it and so gives a different key.
    const Bytes ntowfv2 = Unhex("0c868a403bfd7a93a3001ef22ef02e3f");
    const Bytes ti = TargetInfo();
    unsigned char* nt = nullptr;
    int nt_len = 0;
    unsigned char lm[24];
    ASSERT_EQ(ntlm2_calc_resp(ntowfv2.data(), kServerChallenge.data(), kClientChallenge.data(), 0, ti.data(),
                              static_cast<int>(ti.size()), &nt, &nt_len, lm),
              0);
    // 16 bytes of proof, 28 of fixed blob fields, the 36 of target information and 4 closing
    // zeros: 84.
    ASSERT_EQ(nt_len, 48 + static_cast<int>(ti.size()));
    EXPECT_EQ(Hex(nt, 16), "68cd0ab851e51c96aabc927bebef6a1c");
    // The LMv2 response is a 16-byte MAC followed by the client challenge in clear.
    EXPECT_EQ(Hex(lm, 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // The blob after NTProofStr: version, zeros, time, client challenge, zeros,
    // the target information, zeros.
    EXPECT_EQ(Hex(nt + 16, 28),
              "0101000000000000"
              "0000000000000000"
              "aaaaaaaaaaaaaaaa"
              "00000000");
    EXPECT_EQ(Hex(nt + 44, ti.size()), Hex(ti));
    EXPECT_EQ(Hex(nt + 44 + ti.size(), 4), "00000000");
    // The NT response is allocated by the callee because its length depends on the target
    // information; the LM response has a fixed 24 bytes and goes into the caller's array.
    free(nt);
}

TEST(Ntlm, V2HashUpperCasesTheWholeIdentity) {
    // The published formula with the domain as the message carries it
    // (upper-cased): HMAC-MD5(NT hash, UTF-16LE("USER" + "DOMAIN")).
    for (const char* domain : {"Domain", "DOMAIN", "domain"}) {
        unsigned char* h = ntlm2_hash_password("User", domain, "Password");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Hex(h, 16), "f38efea48ada6afaa95ae44669e5634b") << domain;
        free(h);
    }
    // An empty domain is valid and hashes the user name alone, whereas a null one is refused.
    unsigned char* user_only = ntlm2_hash_password("User", "", "Password");
    ASSERT_NE(user_only, nullptr);
    EXPECT_EQ(Hex(user_only, 16), "4cf86da43b3cd4785ab26bcee1e1884b");
    free(user_only);
    EXPECT_EQ(ntlm2_hash_password("User", nullptr, "Password"), nullptr);
}

// NTLMv2 and the two v1 responses exclude each other here. The fields point at string literals, so
// the returned copy stays valid; the remaining fields are zero.
TARV_PROXY_AUTH_DATA AuthData(bool v2) {
    TARV_PROXY_AUTH_DATA a = {};
    a.username = "User";
    a.password = "Password";
    a.domain = "Domain";
    a.workstation = "computer";
    a.use_ntlmv2 = v2 ? 1 : 0;
    a.send_nt_response = v2 ? 0 : 1;
    a.send_lm_response = v2 ? 0 : 1;
    return a;
}

TEST(Ntlm, NegotiateMessageLayout) {
    struct Case {
        bool v2;
        uint32_t flags;
    } cases[] = {{false, 0x8201}, {true, 0x88205}};
    for (const Case& c : cases) {
        TARV_PROXY_AUTH_DATA a = AuthData(c.v2);
        char* text = nullptr;
        ASSERT_GT(TARVProxyClientPrepareNTLMRequest(&text, &a), 0);
        unsigned char* raw = nullptr;
        int n = FromBase64(&raw, text);
        // A 32-byte header, then "COMPUTER" (8) and "DOMAIN" (6), one byte per character, unlike
        // the UTF-16 names of the AUTHENTICATE message.
        ASSERT_EQ(n, 32 + 8 + 6);
        Bytes m(raw, raw + n);
        // The explicit length 8 keeps the NUL that ends the signature; without it the expected
        // string would stop at seven characters.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data()), 8), std::string("NTLMSSP\0", 8));
        EXPECT_EQ(Le32(m, 8), 1u);
        EXPECT_EQ(Le32(m, 12), c.flags);
        // The domain's descriptor comes first, but its text comes last: offset 40 is 32 plus the 8
        // bytes of the workstation name.
        EXPECT_EQ(Le16(m, 16), 6u);
        EXPECT_EQ(Le32(m, 20), 40u);
        EXPECT_EQ(Le16(m, 24), 8u);
        EXPECT_EQ(Le32(m, 28), 32u);
        EXPECT_EQ(std::string(m.begin() + 32, m.end()), "COMPUTERDOMAIN");
        free(raw);
        free(text);
    }
    // Clears the LM flag alone; the NT flag from AuthData stays set. Without NTLMv2, that is
    // enough for the request to be refused with no text returned.
    TARV_PROXY_AUTH_DATA neither = AuthData(false);
    neither.send_lm_response = 0;
    char* text = nullptr;
    EXPECT_LT(TARVProxyClientPrepareNTLMRequest(&text, &neither), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(Ntlm, V1AuthenticateMessageCarriesPublishedResponses) {
    TARV_PROXY_AUTH_DATA a = AuthData(false);
    Bytes challenge = Challenge(TargetInfo());
    unsigned char* out = nullptr;
    int n = TARVProxyClientNTLMResponseType3Cal(&out, challenge.data(), static_cast<int>(challenge.size()), &a);
    // UTF-16 sizes of "DOMAIN", "User" and "COMPUTER". With the 64-byte header and two 24-byte
    // responses, the message has 64 + 36 + 48 = 148 bytes.
    const int names = 12 + 8 + 16;
    ASSERT_EQ(n, 64 + names + 24 + 24);
    Bytes m(out, out + n);
    free(out);
    EXPECT_EQ(Le32(m, 8), 3u);
    EXPECT_EQ(Hex(Field(m, 12)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(Hex(Field(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // Domain and workstation travel upper-cased, while the user name keeps its case.
    EXPECT_EQ(Field(m, 28), Utf16("DOMAIN"));
    EXPECT_EQ(Le32(m, 32), 64u);
    EXPECT_EQ(Field(m, 36), Utf16("User"));
    EXPECT_EQ(Field(m, 44), Utf16("COMPUTER"));
    // The session key field is empty, and its offset equals the message length.
    EXPECT_EQ(Le16(m, 52), 0u);
    EXPECT_EQ(Le32(m, 56), static_cast<uint32_t>(n));
    // The flags are those of the challenge, sent back unchanged.
    EXPECT_EQ(Le32(m, 60), 0xe2028233u);
}

TEST(Ntlm, V2AuthenticateMessageProvesTheHash) {
    // The client challenge is random, so the responses cannot be compared with fixed values. The
    // test takes the challenge from the message and repeats the calculation as a server would.
    TARV_PROXY_AUTH_DATA a = AuthData(true);
    const Bytes ti = TargetInfo();
    Bytes challenge = Challenge(ti);
    unsigned char* out = nullptr;
    int n = TARVProxyClientNTLMResponseType3Cal(&out, challenge.data(), static_cast<int>(challenge.size()), &a);
    ASSERT_GT(n, 0);
    Bytes m(out, out + n);
    free(out);
    Bytes lm = Field(m, 12);
    Bytes nt = Field(m, 20);
    ASSERT_EQ(lm.size(), 24u);
    ASSERT_EQ(nt.size(), 48 + ti.size());
    // Recompute NTProofStr and the LMv2 response from what the message carries.
    const Bytes key = Unhex("f38efea48ada6afaa95ae44669e5634b");
    Bytes input = kServerChallenge;
    // The proof covers the server challenge followed by everything after the proof itself, so the
    // first 16 bytes of the response are left out.
    input.insert(input.end(), nt.begin() + 16, nt.end());
    unsigned char mac[16];
    ASSERT_EQ(hmac_md5(key.data(), 16, input.data(), static_cast<int>(input.size()), mac), 0);
    EXPECT_EQ(Hex(mac, 16), Hex(nt.data(), 16));
    // Offset 32 is 16 bytes of proof, 8 of version and zeros, and 8 of time. The LMv2 response
    // must end in the same eight bytes.
    Bytes client(nt.begin() + 32, nt.begin() + 40);
    EXPECT_EQ(Bytes(lm.begin() + 16, lm.end()), client);
    Bytes lm_input = kServerChallenge;
    lm_input.insert(lm_input.end(), client.begin(), client.end());
    ASSERT_EQ(hmac_md5(key.data(), 16, lm_input.data(), 16, mac), 0);
    EXPECT_EQ(Hex(mac, 16), Hex(lm.data(), 16));
    EXPECT_EQ(Bytes(nt.begin() + 44, nt.begin() + 44 + ti.size()), ti);

    // Two runs draw different client challenges.
    unsigned char* again = nullptr;
    ASSERT_GT(TARVProxyClientNTLMResponseType3Cal(&again, challenge.data(), static_cast<int>(challenge.size()), &a), 0);
    // The same input gives a message of the same length, so n from the first run still applies.
    Bytes m2(again, again + n);
    free(again);
    EXPECT_NE(Field(m2, 20), nt);
}

TEST(Ntlm, ChallengeEdgeCases) {
    TARV_PROXY_AUTH_DATA v2 = AuthData(true);
    unsigned char* out = nullptr;
    // 48 bytes with no target information: an NTLMv2 response of 48 bytes.
    Bytes no_ti = Challenge({});
    // Cutting at 48 keeps the target information descriptor at 40 to 47, whose length is zero. The
    // response is then 16 + 28 + 4 = 48 bytes.
    no_ti.resize(48, 0);
    int n = TARVProxyClientNTLMResponseType3Cal(&out, no_ti.data(), 48, &v2);
    ASSERT_GT(n, 0);
    Bytes m(out, out + n);
    free(out);
    EXPECT_EQ(Le16(m, 20), 48u);

    // Target information pointing past the end of the challenge is refused.
    Bytes bad = Challenge(TargetInfo());
    // The message is 56 + 36 = 92 bytes long, so offset 200 lies outside it.
    bad[44] = 200;
    // out still holds the address freed above; without this reset the null check below would prove
    // nothing about the failed call.
    out = nullptr;
    EXPECT_EQ(TARVProxyClientNTLMResponseType3Cal(&out, bad.data(), static_cast<int>(bad.size()), &v2), -1);
    EXPECT_EQ(out, nullptr);
    bad = Challenge(TargetInfo());
    bad.resize(60);  // announced 36 bytes of target information, only 4 present
    EXPECT_EQ(TARVProxyClientNTLMResponseType3Cal(&out, bad.data(), static_cast<int>(bad.size()), &v2), -1);

    // A short challenge: 24 bytes are refused, 28 take the missing bytes as zero.
    Bytes shorter = Challenge({});
    EXPECT_EQ(TARVProxyClientNTLMResponseType3Cal(&out, shorter.data(), 24, &v2), -1);
    TARV_PROXY_AUTH_DATA v1 = AuthData(false);
    // The server challenge occupies bytes 24 to 31, so 28 bytes carry its first four, 01 23 45 67.
    // The expected response is therefore computed from those and four zeros.
    n = TARVProxyClientNTLMResponseType3Cal(&out, shorter.data(), 28, &v1);
    ASSERT_GT(n, 0);
    Bytes m3(out, out + n);
    free(out);
    unsigned char* nt = ntlm_hash_nt_password("Password");
    unsigned char expected[24];
    const unsigned char partial[8] = {0x01, 0x23, 0x45, 0x67, 0, 0, 0, 0};
    ASSERT_EQ(ntlm_calc_resp(expected, nt, partial), 24);
    free(nt);
    EXPECT_EQ(Hex(Field(m3, 20)), Hex(expected, 24));

    // Names too long for the 2048-byte message fail instead of overflowing.
    std::string long_user(1200, 'u');
    TARV_PROXY_AUTH_DATA big = AuthData(false);
    big.username = long_user.c_str();
    out = nullptr;
    EXPECT_EQ(TARVProxyClientNTLMResponseType3Cal(&out, shorter.data(), 32, &big), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Ntlm, ClientChallengeIsNotTiedToTheProcessGenerator) {
    // Reseeding the C library's generator must not repeat the client challenge.
    TARV_PROXY_AUTH_DATA a = AuthData(true);
    Bytes challenge = Challenge(TargetInfo());
    Bytes drawn[2];
    for (Bytes& client : drawn) {
        // Both rounds start from the same seed, so a challenge drawn from rand() would come out
        // equal twice.
        srand(1);
        unsigned char* out = nullptr;
        int n = TARVProxyClientNTLMResponseType3Cal(&out, challenge.data(), static_cast<int>(challenge.size()), &a);
        ASSERT_GT(n, 0);
        Bytes m(out, out + n);
        free(out);
        Bytes nt = Field(m, 20);
        client.assign(nt.begin() + 32, nt.begin() + 40);
    }
    EXPECT_NE(drawn[0], drawn[1]);
}

TEST(Ntlm, SecondLegFindsTheChallengeWhateverTheHeaderCase) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const Bytes challenge = Challenge(TargetInfo());
    char* b64 = nullptr;
    ASSERT_EQ(ToBase64(&b64, challenge.data(), static_cast<int>(challenge.size())), 0);
    // Both answers are queued before the call, so the whole exchange runs on one thread. The
    // Negotiate offer comes first and must be passed over. A content length of 0 means there is no
    // body: TARVProxyClientClearHttpContentByLength with 0 would discard up to the next empty line
    // and swallow the 200 answer.
    const std::string answers = std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") +
                                "proxy-authenticate: Negotiate\r\nPROXY-AUTHENTICATE: NTLM " + b64 +
                                "\r\ncontent-length: 0\r\n\r\n" + "HTTP/1.1 200 Connection established\r\n\r\n";
    free(b64);
    ASSERT_EQ(write(sv[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    PROXY_TARGET_INFO target = {"127.0.0.1", 5510};
    TARV_PROXY_AUTH_DATA a = AuthData(true);
    EXPECT_EQ(TARVProxyClientHandleHttpResponse(sv[0], 3, &target, &a), 0);
    char buf[4096];
    // Reads the request the handler sent between the two answers; MSG_DONTWAIT makes a missing one
    // fail the test instead of blocking it.
    ssize_t got = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    ASSERT_GT(got, 0);
    const std::string sent(buf, static_cast<size_t>(got));
    // rfind with position 0 matches at the start alone, so the request line must be the first
    // thing sent.
    EXPECT_EQ(sent.rfind("CONNECT 127.0.0.1:5510 HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(sent.find("\r\nProxy-Authorization: NTLM "), std::string::npos);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
