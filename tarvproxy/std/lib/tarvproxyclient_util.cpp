/*
 * Converts text between UTF-8, UTF-16LE and Base64, trims and copies strings, and computes MD4,
 * HMAC-MD5 and single DES blocks. The functions share no state except the record behind Legacy(),
 * which the first MD4 or DES call fills and later calls read. MD5 comes from the default OpenSSL
 * context instead. Functions that hand a buffer out through a pointer argument clear that pointer
 * before they can fail, so a caller may pass it to free() whatever the result. Temporary buffers
 * that can hold key or password bytes are wiped before they are released.
 */
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/lib/log/logger.h"

namespace {

// Two of these bytes stay reserved for the terminator, which leaves 8190 bytes, or 4095 UTF-16
// units, for the text.
constexpr int kUnicodeBufferSize = 8192;

// MD4 and DES sit in the legacy provider; a private context keeps them out
// of the process-wide default one that TLS uses.
struct LegacyAlgorithms {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_MD* md4 = nullptr;
    EVP_CIPHER* des_ecb = nullptr;
};

// Runs the setup once, even when several threads arrive together, and returns the same record from
// then on. A failed setup is not retried: the pointers concerned stay null, so callers must test
// the one they need.
const LegacyAlgorithms& Legacy() {
    static LegacyAlgorithms algos;
    static std::once_flag once;
    std::call_once(once, [] {
        algos.ctx = OSSL_LIB_CTX_new();
        if (algos.ctx == nullptr) return;
        // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one
        // in that context, so both are named.
        OSSL_PROVIDER_load(algos.ctx, "default");
        OSSL_PROVIDER_load(algos.ctx, "legacy");
        // A provider that did not load shows up here as a null fetch result, which hmac_md4 and
        // TARVProxyClientDesEncrypt turn into -1.
        algos.md4 = EVP_MD_fetch(algos.ctx, "MD4", nullptr);
        algos.des_ecb = EVP_CIPHER_fetch(algos.ctx, "DES-ECB", nullptr);
    });
    return algos;
}

// Maps a character to its 6-bit value, for example 'a' to 26 and '9' to 61. '=' gives -1 as well,
// which is how FromBase64 rejects padding in the wrong place.
int DecodeBase64Char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes one UTF-8 sequence at s; returns its length and the code point, or
// 0 for an invalid (truncated, overlong, surrogate, out of range) sequence.
size_t DecodeUtf8(const unsigned char* s, uint32_t* cp) {
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t n;
    // min is the smallest code point that needs n bytes; a lower result is an overlong form. The
    // bytes C0 80 yield v = 0, below 0x80, and are refused.
    uint32_t v, min;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte in first position (0x80 to 0xBF) and the values from 0xF8 up end
        // here.
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

}  // namespace

extern "C" {

char* StrToUpper(const char* text) {
    if (text == nullptr) return nullptr;
    size_t len = strlen(text);
    char* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        return nullptr;
    }
    for (size_t i = 0; i < len; ++i) {
        // islower and toupper are undefined for negative values other than EOF, so a byte above
        // 0x7F must be made unsigned first.
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = islower(c) ? static_cast<char>(toupper(c)) : static_cast<char>(c);
    }
    out[len] = '\0';
    return out;
}

// An empty text also returns 0, but with a buffer; callers must look at *out, not at the length,
// to tell it from a failure.
int StrToUnicode(unsigned char** out, const char* text) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (text == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid param");
        return -1;
    }
    // The zero fill serves as the terminator: the loop writes text units and nothing after them.
    unsigned char* buf = static_cast<unsigned char*>(calloc(kUnicodeBufferSize, 1));
    if (buf == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        return 0;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    int pos = 0;
    while (*s != '\0') {
        uint32_t cp = 0;
        size_t n = DecodeUtf8(s, &cp);
        if (n == 0) {
            OPENSSL_cleanse(buf, static_cast<size_t>(pos));  // may hold part of a password
            free(buf);
            return 0;
        }
        s += n;
        uint16_t units[2];
        int count = 1;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper
            // bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            units[0] = static_cast<uint16_t>(0xD800 | (cp >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
            count = 2;
        } else {
            units[0] = static_cast<uint16_t>(cp);
        }
        // Room must remain for the two-byte terminator.
        if (pos + 2 * count + 2 > kUnicodeBufferSize) {
            OPENSSL_cleanse(buf, static_cast<size_t>(pos));  // may hold part of a password
            free(buf);
            return 0;
        }
        for (int i = 0; i < count; ++i) {
            // Low byte first, whatever the byte order of the host.
            buf[pos++] = static_cast<unsigned char>(units[i] & 0xFF);
            buf[pos++] = static_cast<unsigned char>(units[i] >> 8);
        }
    }
    *out = buf;
    return pos;
}

// An empty text succeeds with 0 and a buffer to free. The decoded bytes get no terminator, so the
// returned count is the sole measure of their length.
int FromBase64(unsigned char** out, const char* text) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (text == nullptr) return -1;
    size_t len = strlen(text);
    unsigned char* buf = static_cast<unsigned char*>(malloc(len + 1));
    if (buf == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        return -1;
    }
    if (len % 4 != 0) {
        free(buf);
        return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        int pad = 0;
        // Padding is recognised in the last group alone. The length is a multiple of four and not
        // zero here, so text[len - 2] exists.
        if (i + 4 == len && text[len - 1] == '=') pad = (text[len - 2] == '=') ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4 - pad; ++j) {
            v[j] = DecodeBase64Char(static_cast<unsigned char>(text[i + j]));
            if (v[j] < 0) {
                free(buf);
                return -1;
            }
        }
        // Four 6-bit values form 24 bits, and padding drops the low bytes. "TWE=" gives 19, 22, 4
        // and 0, so the group is 0x4D6100 and the bytes 4D 61 are kept.
        uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                         (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        buf[n++] = static_cast<unsigned char>(group >> 16);
        if (pad < 2) buf[n++] = static_cast<unsigned char>(group >> 8);
        if (pad < 1) buf[n++] = static_cast<unsigned char>(group);
    }
    *out = buf;
    return static_cast<int>(n);
}

int ToBase64(char** out, const unsigned char* bytes, int length) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (bytes == nullptr || length < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid paramete");
        return -1;
    }
    // Four characters for each started group of three bytes, plus the terminator: 4 bytes need 9,
    // and 0 bytes need 1 for the empty string.
    size_t size = 4 * ((static_cast<size_t>(length) + 2) / 3) + 1;
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        return -1;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf), bytes, length);
    buf[size - 1] = '\0';
    *out = buf;
    return 0;
}

void UTF8ToNativeChar(const char* source, char* destination, size_t size) {
    if (destination == nullptr || size == 0) return;
    if (source == nullptr) {
        destination[0] = '\0';
        return;
    }
    // The scan stops after size - 1 bytes, so a longer source is cut: with size 4, "abcdef"
    // becomes "abc".
    size_t n = strnlen(source, size - 1);
    memcpy(destination, source, n);
    destination[n] = '\0';
}

int TARVProxyClientStrimWhiteSpace(char* text) {
    if (text == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid Parameter");
        return -1;
    }
    size_t len = strlen(text);
    // The length test keeps a text of nothing but blanks from being read before its start; it ends
    // up empty.
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        --len;
    text[len] = '\0';
    return 0;
}

char* TARVProxyClientSubstr(const char* text, int start, int length) {
    // The sum must stay below the text length, so a piece that reaches the last character is
    // refused: from "abcdef", start 2 and length 3 give "cde", while length 4 gives NULL.
    if (text == nullptr || start < 0 || length <= 0 ||
        static_cast<size_t>(start) + static_cast<size_t>(length) >= strlen(text)) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid Parameter");
        return nullptr;
    }
    char* out = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (out == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate fail");
        return nullptr;
    }
    memcpy(out, text + start, static_cast<size_t>(length));
    out[length] = '\0';
    return out;
}

int hmac_md4(const unsigned char* bytes, int length, unsigned char out[16]) {
    const LegacyAlgorithms& algos = Legacy();
    // A null pointer is accepted with length 0, which yields the digest of no bytes.
    if (algos.md4 == nullptr || length < 0 || (bytes == nullptr && length > 0)) return -1;
    unsigned int out_len = 0;
    if (EVP_Digest(bytes, static_cast<size_t>(length), out, &out_len, algos.md4, nullptr) != 1 || out_len != 16) {
        return -1;
    }
    return 0;
}

int hmac_md5(const unsigned char* key, int key_length, const unsigned char* bytes, int length, unsigned char out[16]) {
    if (key_length < 0 || length < 0 || (key == nullptr && key_length > 0) || (bytes == nullptr && length > 0)) {
        return -1;
    }
    unsigned char k[64] = {0};
    unsigned int n = 0;
    // The key has to fill one 64-byte MD5 block: a longer one is replaced by its 16-byte digest,
    // and the zeros already in k pad whatever is shorter.
    if (key_length > 64) {
        if (EVP_Digest(key, static_cast<size_t>(key_length), k, &n, EVP_md5(), nullptr) != 1) return -1;
    } else if (key_length > 0) {
        memcpy(k, key, static_cast<size_t>(key_length));
    }
    unsigned char ipad[64], opad[64];
    for (int i = 0; i < 64; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5C;
    }
    unsigned char inner[16];
    int rc = -1;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // One context serves both passes: MD5 of ipad and the message goes to inner, then MD5 of opad
    // and inner goes to out. The chain stops at the first failing step and leaves rc at -1. An
    // empty message skips its update, so a null pointer is not handed to OpenSSL.
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, ipad, 64) == 1 &&
        (length == 0 || EVP_DigestUpdate(ctx, bytes, static_cast<size_t>(length)) == 1) &&
        EVP_DigestFinal_ex(ctx, inner, &n) == 1 && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, opad, 64) == 1 && EVP_DigestUpdate(ctx, inner, 16) == 1 &&
        EVP_DigestFinal_ex(ctx, out, &n) == 1) {
        rc = 0;
    }
    EVP_MD_CTX_free(ctx);
    // Both pads are the key XORed with a constant and reveal it as k does. OPENSSL_cleanse is used
    // because a plain memset before return may be optimised away.
    OPENSSL_cleanse(k, sizeof(k));
    OPENSSL_cleanse(ipad, sizeof(ipad));
    OPENSSL_cleanse(opad, sizeof(opad));
    return rc;
}

int TARVProxyClientDesEncrypt(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]) {
    const LegacyAlgorithms& algos = Legacy();
    if (algos.des_ecb == nullptr) return -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int rc = -1;
    // With padding off, one 8-byte update yields exactly one 8-byte block and no final call is
    // needed. ECB takes no IV, hence the null.
    if (ctx != nullptr && EVP_EncryptInit_ex2(ctx, algos.des_ecb, key, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in, 8) == 1 && len == 8) {
        rc = 0;
    }
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

}  // extern "C"
