/*
 * Collects independent helpers: Base64, random strings, AES-GCM, MD5, platform names, small text
 * and JSON files, and a keyed scrambler for short texts. Most failures surface as false or an
 * empty string, often with a log line. The Base64 functions share one lookup table and one group
 * encoder. Packed AES-GCM data is split by one overload and handed to the other for decryption.
 * The scrambler chains several parts: key from the environment, Blowfish from a separate OpenSSL
 * context, then the fixed-buffer Base64 functions.
 */
#include "lib/utility/utility.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/lib/log/logger.h"
#include "lib/legacy-crypto.h"

namespace {

constexpr const char* kComp = "utility_debug";
// EncryptAesGcm128 packs nonce, ciphertext and tag in this order, and decryption cuts the parts
// out by these lengths. Changing either one makes stored data unreadable.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr int kSzBufferSize = 3072;
// 2301 bytes are 767 groups, or 3068 characters, which leaves space for the zero in 3072. One more
// byte would start group 768 and fill the buffer completely.
constexpr int kSzMaxInput = 2301;

// Maps a character to its 6-bit value. Characters outside the alphabet hold 0x80, a bit that no
// value from 0 to 63 has, so a single mask test rejects them.
struct B64Table {
    unsigned char map[256];
    B64Table() {
        std::memset(map, 0x80, sizeof(map));
        for (int i = 0; i < 64; ++i) {
            map[static_cast<unsigned char>(base64_chars[i])] = static_cast<unsigned char>(i);
        }
    }
};

// The table is built on first use because it reads base64_chars, a string defined further down. A
// table object at namespace scope here would be constructed before that string. Initialisation of
// a local static is also thread-safe.
const B64Table& b64() {
    static const B64Table table;
    return table;
}

// Encodes 1 to 3 bytes into exactly four characters, without reading beyond the n given. For the
// single byte 'f' (0x66) the top six bits are 25, 'Z'; the low two, shifted up, give 32, 'g'; the
// other two places become '=', hence "Zg==".
void encodeGroup(const unsigned char* in, int n, char* out) {
    const char* a = base64_chars.c_str();
    out[0] = a[in[0] >> 2];
    out[1] = a[((in[0] & 0x03) << 4) | (n > 1 ? in[1] >> 4 : 0)];
    out[2] = n > 1 ? a[((in[1] & 0x0F) << 2) | (n > 2 ? in[2] >> 6 : 0)] : '=';
    out[3] = n > 2 ? a[in[2] & 0x3F] : '=';
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string toHex(const unsigned char* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 0x0F];
    }
    return out;
}

// The cast to unsigned char is required: tolower is undefined for negative values, which a plain
// char above 0x7F can have.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// The position of a character is its 6-bit value, used by the encoder directly and by the decoding
// table in reverse, so the order must not change.
const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const unsigned char* bytes, unsigned int length) {
    std::string out;
    if (bytes == nullptr || length == 0) {
        return out;
    }
    // Rounds up to whole groups: 7 bytes give (7 + 2) / 3 * 4 = 12 characters.
    out.reserve((length + 2) / 3 * 4);
    for (unsigned int i = 0; i < length; i += 3) {
        char group[4];
        // The last group may hold only one or two bytes; encodeGroup then pads it.
        encodeGroup(bytes + i, static_cast<int>(std::min(3u, length - i)), group);
        out.append(group, 4);
    }
    return out;
}

// Lenient decoder: it stops at the first '=' or character outside the alphabet and returns what it
// has, with no sign of an error. Callers that must reject malformed text use EncBase64Dec.
std::string DecodeBase64(const std::string& text) {
    const auto& map = b64().map;
    std::string out;
    unsigned char quad[4];
    int k = 0;
    for (char ch : text) {
        unsigned char v = map[static_cast<unsigned char>(ch)];
        if (ch == '=' || (v & 0x80)) {
            break;
        }
        quad[k++] = v;
        if (k == 4) {
            // The cast to char drops the bits shifted above the eighth. "Zm9v" has the values 25,
            // 38, 61 and 47: 25 << 2 | 38 >> 4 is 102, 'f', and the next two lines each give 111,
            // 'o'.
            out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
            out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
            out += static_cast<char>(((quad[2] & 0x03) << 6) | quad[3]);
            k = 0;
        }
    }
    // Two leftover characters hold one whole byte and three hold two. A single one is dropped, as
    // 6 bits make no byte.
    if (k >= 2) {
        out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
    }
    if (k == 3) {
        out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
    }
    return out;
}

// Returns a zero-terminated buffer of fixed size that the caller releases with free. Null comes
// back only for null input or a failed allocation; a length of zero or less gives an empty string.
// At most kSzMaxInput bytes are encoded.
char* SzBase64EncBuf(const unsigned char* bytes, int length, bool stopAtZero) {
    if (bytes == nullptr) {
        return nullptr;
    }
    // calloc supplies the terminating zero, since the loop writes only the characters.
    char* out = static_cast<char*>(std::calloc(kSzBufferSize, 1));
    if (out == nullptr || length <= 0) {
        return out;
    }
    // Longer input would leave no room for the terminating zero.
    const int n = std::min(length, kSzMaxInput);
    int pos = 0;
    for (int i = 0; i < n; i += 3) {
        // Looks only at the first byte of each group. The bytes a, b, c, 0, x, y stop after
        // "YWJj", while a zero in second or third place is encoded like other data.
        if (stopAtZero && bytes[i] == 0) {
            break;
        }
        encodeGroup(bytes + i, std::min(3, n - i), out + pos);
        pos += 4;
    }
    return out;
}

char* SzBase64EncBuffer(const unsigned char* bytes, int length) { return SzBase64EncBuf(bytes, length, false); }
char* SzBase64EncOneLine(const unsigned char* bytes, int length) { return SzBase64EncBuf(bytes, length, true); }

// Strict decoder: true means that the whole text was consumed. outLength carries the capacity in
// and the number of bytes written out, also when decoding fails; only a null argument leaves it
// untouched.
bool EncBase64Dec(const char* text, int textLength, unsigned char* out, int* outLength) {
    if (text == nullptr || out == nullptr || outLength == nullptr) {
        return false;
    }
    const auto& map = b64().map;
    const int capacity = *outLength;
    int written = 0;
    int bits = 0;
    unsigned buffer = 0;
    int i = 0;
    bool full = false;
    for (; i < textLength; ++i) {
        unsigned char v = map[static_cast<unsigned char>(text[i])];
        if (text[i] == '=' || (v & 0x80)) {
            break;
        }
        // Bits collect at the low end and a byte is taken as soon as 8 are there. After "Zm" the
        // buffer is 25 * 64 + 38 = 1638 with 12 bits; 4 are kept back and 1638 >> 4 is 102, 'f'.
        // Old bits fall off the top, which is well defined for an unsigned value.
        buffer = (buffer << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Checked only once a further byte is ready, so output that fills the buffer exactly
            // still succeeds.
            if (written >= capacity) {
                full = true;
                break;
            }
            out[written++] = static_cast<unsigned char>((buffer >> bits) & 0xFF);
        }
    }
    *outLength = written;
    if (full) {
        return false;
    }
    // Padding at the end counts as consumed.
    int rest = i;
    // Skips however many '=' follow, including none; their number is not compared with the data.
    while (rest < textLength && text[rest] == '=') {
        ++rest;
    }
    // Something other than padding remains, such as a space or data after '=', so the text as a
    // whole is not valid.
    if (rest != textLength) {
        return false;
    }
    // A lone character carries no whole byte.
    const int dataChars = i;
    // A remainder of 2 or 3 characters gives one or two bytes, so only a remainder of 1 is
    // refused.
    return dataChars % 4 != 1;
}

// Returns count hexadecimal characters, each from the low half of its own random byte, so one
// character carries 4 random bits. If the random source cannot deliver, the result is empty and
// not shorter, which a caller can detect by the size.
std::string randomString(size_t count) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    if (count == 0) {
        return out;
    }
    std::vector<unsigned char> raw(count);
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    if (fd >= 0) {
        while (got < count) {
            // A read may return fewer bytes than asked for or be interrupted by a signal, so it
            // repeats until the request is filled. End of file or another error leaves the loop
            // and is caught by the count below.
            ssize_t n = ::read(fd, raw.data() + got, count - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    if (got < count) {
        TARV_LOG(ERROR, kComp, "cannot read /dev/urandom\n");
        return std::string();
    }
    out.reserve(count);
    for (unsigned char b : raw) {
        out += digits[b & 0x0F];
    }
    return out;
}

void logSslErrMsg() {
    // Takes the oldest entry off this thread's error queue; further entries stay there.
    unsigned long err = ERR_get_error();
    char buf[121] = {};
    ERR_error_string_n(err, buf, sizeof(buf));
    TARV_LOG(ERROR, kComp, "openssl error: %s", buf);
}

// Encrypts with AES-128-GCM and writes nonce, ciphertext and tag to packed. The key needs at least
// 16 bytes and only the first 16 are used, taken as they are with no derivation. On failure packed
// keeps its old content.
bool EncryptAesGcm128(const std::string& key, const std::string& plaintext, std::string& packed) {
    if (key.size() < 16) {
        TARV_LOG(ERROR, kComp, "EncryptAesGcm128: key too short\n");
        return false;
    }
    unsigned char nonce[kNonceLen];
    // GCM breaks down if a nonce repeats under one key, so a new random one is drawn for each
    // message. It is not secret and travels in front of the ciphertext.
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        TARV_LOG(ERROR, kComp, "EncryptAesGcm128: RAND_bytes failed\n");
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        return false;
    }
    std::string cipher(plaintext.size() + 16, '\0');
    int len = 0;
    int total = 0;
    unsigned char tag[kTagLen];
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // The order is fixed: choose the cipher, set the nonce length, and only then hand over key and
    // nonce, because the nonce is read with the length in force at that moment.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        logSslErrMsg();
        return false;
    }
    total = len;
    // The tag exists only after the final step, so the two calls cannot be swapped.
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1) {
        logSslErrMsg();
        return false;
    }
    total += len;
    packed.assign(reinterpret_cast<const char*>(nonce), kNonceLen);
    packed.append(cipher.data(), total);
    packed.append(reinterpret_cast<const char*>(tag), kTagLen);
    return true;
}

bool DecryptAesGcm128(const std::string& key, const std::string& packed, std::string& plaintext) {
    // An empty plaintext still packs to 28 bytes, so less than that cannot hold both nonce and
    // tag.
    if (packed.size() < kNonceLen + kTagLen) {
        TARV_LOG(ERROR, kComp, "DecryptAesGcm128: packed input too short (%zu bytes)\n", packed.size());
        return false;
    }
    // For 36 packed bytes the nonce is 0 to 11, the ciphertext 12 to 19 and the tag 20 to 35.
    return DecryptAesGcm128(key, packed.substr(0, kNonceLen),
                            packed.substr(kNonceLen, packed.size() - kNonceLen - kTagLen),
                            packed.substr(packed.size() - kTagLen), plaintext);
}

// Works on separate parts. The nonce may have another length than kNonceLen, as its size is passed
// to the cipher, but the tag must have 16 bytes. Plaintext is assigned only after the tag has been
// verified, so a failure leaves the caller's string unchanged.
bool DecryptAesGcm128(const std::string& key, const std::string& nonce, const std::string& ciphertext,
                      const std::string& tag, std::string& plaintext) {
    if (key.size() < 16 || tag.size() != kTagLen) {
        TARV_LOG(ERROR, kComp, "DecryptAesGcm128: bad key or tag size\n");
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) {
        logSslErrMsg();
        return false;
    }
    std::string out(ciphertext.size() + 16, '\0');
    int len = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1) {
        logSslErrMsg();
        return false;
    }
    int total = len;
    // The control call takes a pointer to non-const data, hence the copy.
    std::string tagCopy = tag;
    // The expected tag must be set before the final step, which compares it. Until that succeeds,
    // the bytes in out are unverified and must not leave this function.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tagCopy.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1) {
        logSslErrMsg();
        return false;
    }
    total += len;
    plaintext.assign(out.data(), total);
    return true;
}

// Gives 32 lower-case hexadecimal characters, or the 16 raw bytes when hex is false. An empty
// result means failure, since even empty input has a digest.
std::string HashMD5(const unsigned char* bytes, size_t length, bool hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes, length, digest, &n, EVP_md5(), nullptr) != 1) {
        logSslErrMsg();
        return std::string();
    }
    return hex ? toHex(digest, n) : std::string(reinterpret_cast<char*>(digest), n);
}

std::string HashMD5(const std::string& text) {
    return HashMD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), true);
}

// Hashes the file in pieces of 4096 bytes, so memory use does not grow with its size. A file that
// cannot be opened gives an empty string, an empty file the digest of no data.
std::string HashFileMD5(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!f) {
        return std::string();
    }
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) {
            return std::string();
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        return std::string();
    }
    return toHex(digest, len);
}

// Hashes the given pairs of offset and length as one continuous stream in list order. Ranges that
// adjoin and cover the file give the same digest as HashFileMD5; another order or an overlap gives
// a different one, and an empty list gives the digest of no data.
std::string HashFileMD5WithIntervals(const std::string& path,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!f) {
        return std::string();
    }
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    unsigned char buf[4096];
    for (const auto& [offset, length] : ranges) {
        if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
            return std::string();
        }
        uint64_t left = length;
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof(buf)));
            size_t n = std::fread(buf, 1, want, f.get());
            // A range that runs past the end comes up short here and voids the whole result, so no
            // digest is returned for data that was only partly there.
            if (n != want || EVP_DigestUpdate(ctx.get(), buf, n) != 1) {
                return std::string();
            }
            left -= n;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        return std::string();
    }
    return toHex(digest, len);
}

// Looks at the start of the name, ignoring case, and returns the code that GetBaseOsType switches
// on. Distribution names are not listed: a non-empty name that matches nothing is 2, so "Ubuntu
// 22.04" is Linux. Empty and "unknown" names give 0.
int osNameToPlatformType(const std::string& osName) {
    if (osName.empty()) {
        return 0;
    }
    const std::string l = lower(osName);
    if (startsWith(l, "windows")) return 1;
    if (startsWith(l, "halvex")) return 4;
    if (startsWith(l, "mac")) return 3;
    if (startsWith(l, "unknown")) return 0;
    return 2;
}

std::string GetBaseOsType(const std::string& osName) {
    switch (osNameToPlatformType(osName)) {
        case 1:
            return "Windows";
        case 2:
            return "Linux";
        case 3:
            return "Mac";
        case 4:
            return "Halvex";
        default:
            return std::string();
    }
}

namespace {

// Searches for the rule text anywhere in the name and with exact case, unlike
// osNameToPlatformType, so "windows" finds nothing here. The first match wins, and 0 means no rule
// matched.
int installerKind(const std::string& osName) {
    struct Rule {
        const char* needle;
        int kind;
    };
    static const Rule rules[] = {
        {"Ubuntu", 1},  {"Debian", 1}, {"RedHat Fedora", 2}, {"CentOS", 2}, {"RedHat Enterprise", 2},
        {"Windows", 3}, {"Mac", 4}};
    for (const auto& r : rules) {
        if (osName.find(r.needle) != std::string::npos) return r.kind;
    }
    return 0;
}

}  // namespace

std::string GetInstallerExtension(const std::string& osName) {
    // Indexed by the kind from installerKind, with the empty text for 0. A new kind needs an entry
    // in this array and in the one of GetDistroInstallerExtension.
    static const char* ext[] = {"", "deb", "rpm", "msi", "dmg"};
    return ext[installerKind(osName)];
}

std::string GetDistroInstallerExtension(const std::string& osName) {
    static const char* ext[] = {"", "-deb.zip", "-rpm.zip", ".msi", ".dmg"};
    return ext[installerKind(osName)];
}

// Keeps the last four digits and pads with zeros: "42" becomes "0042" and "123456" becomes "3456".
// Text that does not start with a number makes stoll throw, and the exception reaches the caller.
std::string GetAgentHalvex7CompatibleBuildNumber(const std::string& build) {
    long long n = std::stoll(build);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04lld", n % 10000);
    return buf;
}

int SetFdCloexecFlag(int fd, bool on) {
    // The current flags are read first so that setting or clearing FD_CLOEXEC leaves other
    // descriptor flags as they are.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        return -1;
    }
    return ::fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

uint32_t ipv4ToUint32(const std::string& text) {
    struct in_addr addr {};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return 0;
    }
    return ntohl(addr.s_addr);
}

// Replaces each {name} by the function's result, which is not searched again for braces.
// "{a}-{}-{b" calls it with "a" and then with an empty name, and the unclosed rest is copied as it
// stands.
std::string formatPlaceholder(const std::string& text, const std::function<std::string(const std::string&)>& fn) {
    std::string out;
    size_t pos = 0;
    size_t open = text.find('{');
    size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    // pos marks the first character not yet copied. The loop ends as soon as either brace is
    // missing, and the append after it picks up the remainder, which is the whole text if there
    // was no placeholder.
    while (open != std::string::npos && close != std::string::npos) {
        out.append(text, pos, open - pos);
        out += fn(text.substr(open + 1, close - open - 1));
        pos = close + 1;
        open = text.find('{', close);
        close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// A file that cannot be opened and one that does not parse both return false. jsoncpp can also
// throw, for instance on too deep nesting, and that is turned into false as well.
bool readJson(const std::string& path, Json::Value& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    try {
        return Json::parseFromStream(builder, in, &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

void writeJson(const std::string& path, const Json::Value& value) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        return;
    }
    try {
        Json::StreamWriterBuilder builder;
        std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
        writer->write(value, &out);
    } catch (const std::exception&) {
        TARV_LOG(ERROR, kComp, "Failed to write json.");
    }
}

// Reads a stored MAC address and accepts it only if the type is "mac" and the value, in upper
// case, equals expectedMac. The expected text is compared as given, so it must already be in upper
// case. The output is assigned on success only.
bool readConfigUuid(const std::string& path, const std::string& expectedMac, std::string& out) {
    Json::Value root;
    if (!readJson(path, root)) {
        TARV_LOG(ERROR, kComp, "Failed to read %s, aborted.\n", path.c_str());
        return false;
    }
    try {
        // An empty text counts as no value: it must never match an empty expected MAC.
        const Json::Value& member = root["value"];
        // jsoncpp's empty() is true for a missing value and for empty arrays and objects, but not
        // for an empty string, hence the second test.
        if (member.empty() || (member.isString() && member.asString().empty())) {
            TARV_LOG(ERROR, kComp, "Empty MAC UUID value, aborted.\n");
            return false;
        }
        // asString throws for arrays and objects that hold something; the handler below turns that
        // into false.
        std::string value = root["value"].asString();
        for (char& c : value)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string type = root["type"].asString();
        if (type != "mac") {
            TARV_LOG(ERROR, kComp, "Unknown type: %s\n", type.c_str());
            return false;
        }
        if (value != expectedMac) {
            TARV_LOG(ERROR, kComp, "Config value(%s) is not matched)!\n", value.c_str());
            return false;
        }
        out = value;
        return true;
    } catch (const std::exception& e) {
        TARV_LOG(ERROR, kComp, "Json parse error: %s\n", e.what());
        return false;
    }
}

void writeConfigUuid(const std::string& path, const std::string& mac) {
    Json::Value root(Json::objectValue);
    root["type"] = "mac";
    // Stored in the case it arrives in, since readConfigUuid converts it when reading.
    root["value"] = mac;
    writeJson(path, root);
}

// Returns the first line without its line ending, looking only at the first 1024 bytes. A missing
// file, an empty file and an empty first line all give an empty string; the first two are logged.
std::string readConfigFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!f) {
        TARV_LOG(ERROR, kComp, "failed to read from %s\n", path.c_str());
        return std::string();
    }
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof(buf), f.get());
    if (n == 0) {
        TARV_LOG(ERROR, kComp, "failed to read from file %s\n", path.c_str());
        return std::string();
    }
    std::string block(buf, n);
    size_t end = block.find_first_of("\r\n");
    return end == std::string::npos ? block : block.substr(0, end);
}

std::string filterBadWordFromString(const std::string& text) {
    // The beginning of the terminal escape sequence OSC 52, with which output can set the
    // clipboard.
    static const std::string bad = "\x1b]52;c;";
    std::string out = text;
    // Searches from the start again after each removal, because the text on both sides can join
    // into a new match. The string gets shorter each time, so the loop ends.
    for (size_t at; (at = out.find(bad)) != std::string::npos;) {
        out.erase(at, bad.size());
    }
    return out;
}

void FieldKeep::sleep(int milliseconds) {
    // Zero and negative values return at once.
    if (milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

namespace {

// Blowfish lives in OpenSSL 3's legacy provider: fetched from our own
// context, so the process-wide default context stays as it was.
const EVP_CIPHER* blowfishCfb() {
    // Fetched once, on first use, and kept for the life of the process. If the fetch fails, the
    // null is kept too, and later calls fail the same way without another try.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(LegacyCryptoContext(), "BF-CFB", nullptr);
    return cipher;
}

// Accepts only a value of exactly 4 bytes. The variable is read on each call, so a changed key
// takes effect at once.
bool syncPassKey(std::string& key) {
    const char* env = std::getenv(kSyncPassKeyEnv);
    if (env == nullptr || std::strlen(env) != 4) {
        TARV_LOG(ERROR, kComp, "no 4-byte scrambler key configured\n");
        return false;
    }
    key = env;
    return true;
}

// Runs both directions, chosen by the flag. Callers pass an empty string for out and use it only
// when the result is true.
bool blowfish(const std::string& key, const unsigned char* in, int n, std::string& out, bool encrypt) {
    const EVP_CIPHER* cipher = blowfishCfb();
    if (cipher == nullptr) {
        logSslErrMsg();
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char iv[8] = {};
    out.assign(static_cast<size_t>(n) + 8, '\0');
    int len = 0;
    int fin = 0;
    // Blowfish takes keys of variable length with 16 bytes as the default. The length must
    // therefore be set between choosing the cipher and passing the key, or the second init would
    // read 16 bytes from a 4-byte key.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, n) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
        logSslErrMsg();
        out.clear();
        return false;
    }
    // Cuts off the spare block; CFB output is as long as its input.
    out.resize(static_cast<size_t>(len + fin));
    return true;
}

}  // namespace

// Encrypts the text and returns it as Base64. The output is cleared first, so each failure leaves
// it empty, and for the same reason text and out must be two different strings.
void SyncPassEnc(const std::string& text, std::string& out) {
    out.clear();
    std::string key;
    if (text.empty() || !syncPassKey(key)) {
        return;
    }
    std::string cipher;
    if (!blowfish(key, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), cipher,
                  true)) {
        return;
    }
    std::unique_ptr<char, void (*)(void*)> b64(
        SzBase64EncBuf(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()), false),
        std::free);
    if (b64) {
        out = b64.get();
    }
}

// Reverses SyncPassEnc under the same key. Text that EncBase64Dec does not accept in full leaves
// the output empty, and here too text and out must be different strings.
void SyncPassDec(const std::string& text, std::string& out) {
    out.clear();
    std::string key;
    if (text.empty() || !syncPassKey(key)) {
        return;
    }
    // Decoded data is shorter than its text, so this size cannot run out; n goes in as the
    // capacity and comes back as the number of bytes.
    std::vector<unsigned char> buf(text.size() + 1);
    int n = static_cast<int>(buf.size());
    if (!EncBase64Dec(text.data(), static_cast<int>(text.size()), buf.data(), &n)) {
        return;
    }
    std::string plain;
    if (!blowfish(key, buf.data(), n, plain, false)) {
        return;
    }
    // The result ends at the first zero byte. If there is none, find returns npos and substr keeps
    // the whole text.
    out = plain.substr(0, plain.find('\0'));
}
