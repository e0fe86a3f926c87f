/*
 * Carries out the HTTP side of the CONNECT handshake on a connected proxy socket, without
 * authentication or with Basic, NTLMv1 or NTLMv2. A handler builds the request head, adds an
 * authorization line if its scheme has one, sends it and passes the answer to
 * TARVProxyClientHandleHttpResponse. For NTLM a 407 there is the expected middle step:
 * HandleNtlmPhase2 decodes the challenge, has the AUTHENTICATE message computed and sends a second
 * request. Both legs must use the same socket, because the challenge belongs to that connection.
 * The functions at the end derive the hashes and responses from the password.
 */
#include "tarvproxy/std/lib/tarvproxyclient_auth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tarvproxy/std/lib/tarvproxyclient_httpheader.h"
#include "core/lib/log/logger.h"
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

namespace {

constexpr int kSendTimeout = 10;
constexpr size_t kHeadBufferSize = 4096;     // the request head
constexpr size_t kRequestBufferSize = 8192;  // a whole request with its authorization line
constexpr int kNtlmBufferSize = 2048;        // NEGOTIATE and AUTHENTICATE messages
// The server challenge starts at offset 24, so 25 bytes is the shortest message holding any of it.
// The bound also keeps the fixed reads at offsets 12 to 23 inside the buffer.
constexpr int kMinChallengeLength = 25;
constexpr uint32_t kNtlmv2NegotiateFlags = 0x88205;
constexpr uint32_t kNtlmv1NegotiateFlags = 0x8201;
// Number of 100-nanosecond ticks between the start of 1601 and the start of 1970. Unix time 0 thus
// becomes exactly this value in the NTLMv2 timestamp.
constexpr uint64_t kEpochTo1601 = 116444736000000000ULL;

// Owns a text released with free, so it may hold malloc memory but not memory from new. It must
// not be copied, since both copies would free the same pointer.
struct TextGuard {
    char* p = nullptr;
    ~TextGuard() { free(p); }
};
// The same ownership for bytes. Where wipe is set it must not exceed the allocated size, as that
// many bytes are overwritten before the free.
struct BytesGuard {
    unsigned char* p = nullptr;
    size_t wipe = 0;  // bytes to clear before freeing (secrets)
    ~BytesGuard() {
        if (p != nullptr && wipe > 0) OPENSSL_cleanse(p, wipe);
        free(p);
    }
};
// Owns the parsed header entries. Pointers into the list, such as the challenge entry in
// HandleNtlmPhase2, are valid while this object lives.
struct HeaderList {
    TARV_PROXY_HTTP_HDR_ENTRY* head = nullptr;
    TARV_PROXY_HTTP_HDR_ENTRY* tail = nullptr;
    ~HeaderList() {
        if (head != nullptr) TARVProxyClientHttpHdrListFree(&head, &tail);
    }
};

// Writes the low 16 bits, low byte first, whatever the host byte order or the alignment of p:
// 0x0140 becomes 40 01. Higher bits are dropped, so the caller must keep lengths below 65536.
void PutLE16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void PutLE32(unsigned char* p, uint32_t v) {
    PutLE16(p, v & 0xFFFF);
    PutLE16(p + 2, v >> 16);
}
// The counterparts for reading: the bytes 38 00 give 0x38, which is 56. They do no bounds check;
// the caller has to know that 2 or 4 bytes are there.
uint32_t GetLE16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t GetLE32(const unsigned char* p) { return GetLE16(p) | (GetLE16(p + 2) << 16); }

// A target host that could end the request line or add header lines is
// refused: it would let the caller's input rewrite the request to the proxy.
bool HostIsSafe(const char* host) {
    // The bytes are compared unsigned; with a signed char, values from 0x80 up would be negative
    // and be refused by the first test. Space and control characters, CR and LF among them, are
    // what gets refused, along with 0x7F.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host); *c != '\0'; ++c) {
        if (*c <= 0x20 || *c == 0x7F) return false;
    }
    return true;
}

// "CONNECT host:port ..." head without its closing empty line; false when
// it does not fit its buffer or the host is not usable in a request line.
bool BuildRequestHead(const PROXY_TARGET_INFO* target, std::string* head) {
    if (target == nullptr || target->host == nullptr || !HostIsSafe(target->host)) return false;
    char buf[kHeadBufferSize];
    int n = snprintf(buf, sizeof(buf),
                     "CONNECT %s:%d HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: %s:%d\r\n"
                     "Content-Length: 0\r\n",
                     target->host, target->port, target->host, target->port);
    // snprintf returns the length the full text would have had, so a value of 4096 or more means
    // the head was cut off. A shortened request is not sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
    head->assign(buf, static_cast<size_t>(n));
    return true;
}

// Adds the header line and the empty line that ends the head, so nothing may be appended
// afterwards. The total has to stay below 8192 bytes; otherwise the request is left as it was. The
// local line is wiped on both paths because for Basic it holds the encoded password.
bool AppendAuthorization(std::string* request, const char* scheme, const char* token) {
    std::string line = std::string("Proxy-Authorization: ") + scheme + " " + token + "\r\n\r\n";
    if (request->size() + line.size() >= kRequestBufferSize) {
        OPENSSL_cleanse(line.data(), line.size());
        return false;
    }
    request->append(line);
    OPENSSL_cleanse(line.data(), line.size());
    return true;
}

int SendRequest(int fd, const std::string& request) {
    return TARVProxyClientPacketSend(fd, request.data(), request.size(), kSendTimeout);
}

// Overwrites before clearing, because clear sets the length to zero but leaves the characters in
// the buffer.
void WipeString(std::string* s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

// Drains the body of a failed answer. A 2xx answer to CONNECT has no body:
// what follows it already belongs to the tunnel, so nothing is read then.
void DrainBody(int fd, int code, TARV_PROXY_HTTP_HDR_ENTRY* head) {
    // The connection is reused for the second NTLM leg, so body bytes left unread would be taken
    // for the next status line. Content-Length decides when present: "312" drains 312 bytes, while
    // zero, negative or malformed values such as "312x" drain nothing. Without it, a Content-Type
    // is the sign that a body follows, and length 0 is passed.
    if (code >= 200 && code < 300) return;
    TextGuard length_text{TARVProxyClientHttpHdrListGetValByKey(head, "Content-Length")};
    if (length_text.p != nullptr) {
        char* end = nullptr;
        long long length = strtoll(length_text.p, &end, 10);
        if (end != length_text.p && *end == '\0' && length > 0) {
            TARVProxyClientClearHttpContentByLength(fd, length, kSendTimeout);
        }
        return;
    }
    TextGuard type_text{TARVProxyClientHttpHdrListGetValByKey(head, "Content-Type")};
    if (type_text.p != nullptr) TARVProxyClientClearHttpContentByLength(fd, 0, kSendTimeout);
}

// Second NTLM leg: answer the proxy's challenge with the AUTHENTICATE message.
int HandleNtlmPhase2(int fd, TARV_PROXY_HTTP_HDR_ENTRY* headers, const PROXY_TARGET_INFO* target,
                     const TARV_PROXY_AUTH_DATA* auth) {
    TARV_PROXY_HTTP_HDR_ENTRY* entry = nullptr;
    // A proxy may send one Proxy-Authenticate header per scheme. Passing the previous entry back
    // continues the search after it, and the first value beginning with "NTLM " ends it. A bare
    // "NTLM" without the blank carries no challenge and is passed over.
    while ((entry = TARVProxyClientHttpHdrListGetNextEntryByKey(headers, "Proxy-Authenticate", entry)) != nullptr) {
        if (strncmp(entry->value, "NTLM ", 5) == 0) break;
    }
    if (entry == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "No NTLM Proxy-Authenticate, NTLM not supported?");
        return -1;
    }
    std::string realm(entry->value);
    BytesGuard challenge;
    // Skips the 5 characters of "NTLM ", so that the decoder sees the base64 text alone.
    int challenge_length = FromBase64(&challenge.p, realm.c_str() + 5);
    if (challenge_length < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Decode challenge from base64 failed");
        return -1;
    }
    if (challenge_length < kMinChallengeLength) {
        TARV_LOG(ERROR, "proxy_debug", "Proxy server returning invalid challenge!");
        return -1;
    }
    BytesGuard type3;
    // The message is allocated by the callee and owned by the guard from here on, also on the
    // early returns below.
    int type3_length = TARVProxyClientNTLMResponseType3Cal(&type3.p, challenge.p, challenge_length, auth);
    if (type3_length < 0) {
        TARV_LOG(ERROR, "proxy_debug", "create type 3 message failed");
        return -1;
    }
    TextGuard encoded;
    if (ToBase64(&encoded.p, type3.p, type3_length) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Encode type3 to base64 failed");
        return -1;
    }
    std::string request;
    if (!BuildRequestHead(target, &request)) {
        TARV_LOG(ERROR, "proxy_debug", "send fail");
        return -1;
    }
    // The head is logged before the authorization line is added, which keeps the computed response
    // out of the log.
    TARV_LOG(WARNING, "proxy_debug", "%s\n", request.c_str());
    if (!AppendAuthorization(&request, "NTLM", encoded.p) || SendRequest(fd, request) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "send fail");
        return -1;
    }
    int result = -1;
    int code = TARVProxyGetHttpResponseCode(fd);
    if (code < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Get http response code failed, %d", code);
    } else {
        TARV_LOG(WARNING, "proxy_debug", "Response code = %d", code);
        HeaderList list;
        // The headers have to be read before the body can be drained, since they come first on the
        // wire and say how long the body is.
        if (TARVProxyClientParseHttpHeader(fd, &list.head, &list.tail) != 0) {
            TARV_LOG(ERROR, "proxy_debug", "Pasing http header failed");
        } else {
            DrainBody(fd, code, list.head);
            // Success is exactly 200, although DrainBody spares the bytes after any 2xx answer. A
            // second 407 means the proxy turned the response down, and there is no third attempt.
            if (code == 200) {
                TARV_LOG(WARNING, "proxy_debug", "Connection establish OK");
                result = 0;
            } else if (code == 407) {
                TARV_LOG(ERROR, "proxy_debug", "phase 2 transaction failed");
            } else {
                TARV_LOG(ERROR, "proxy_debug", "Unhandled response code: %d", code);
            }
        }
    }
    if (result != 0) TARV_LOG(ERROR, "proxy_debug", "handle pahse 2 http auth failed");
    return result;
}

// UTF-16LE of `text`, upper-cased first when asked; false on failure.
bool NameToUnicode(const char* text, bool upper, BytesGuard* out, int* length) {
    // Declared outside the if because text may point into it until the conversion below is done.
    TextGuard upper_text;
    if (upper) {
        upper_text.p = StrToUpper(text);
        if (upper_text.p == nullptr) {
            TARV_LOG(ERROR, "proxy_debug", "to upper failed");
            return false;
        }
        text = upper_text.p;
    }
    *length = StrToUnicode(&out->p, text);
    if (*length < 0 || out->p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "to unicode failed");
        return false;
    }
    return true;
}

int HandleNtlmAuth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target, bool v2) {
    if (auth_parameter_valid_check(auth, target) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -6;
    }
    // The caller's record is const and, with the automatic kind, its texts are shared between
    // threads, so the flags go into a local copy. Version 1 asks for both the NT and the LM
    // response; for version 2 the use_ntlmv2 flag alone decides and the other two are not looked
    // at.
    TARV_PROXY_AUTH_DATA data = {};
    data.username = auth->username;
    data.password = auth->password;
    data.domain = auth->domain;
    data.workstation = auth->workstation;
    data.use_ntlmv2 = v2 ? 1 : 0;
    data.send_nt_response = v2 ? 0 : 1;
    data.send_lm_response = v2 ? 0 : 1;
    int leg1 = send_ntlm_type1_message(fd, &data, target);
    // Kinds 2 and 3 both let a 407 lead to the second leg. That leg takes its flags from data, so
    // the local record has to stay alive through this call.
    int rc = TARVProxyClientHandleHttpResponse(fd, v2 ? 3 : 2, target, &data);
    if (rc < 0) {
        if (v2) TARV_LOG(ERROR, "proxy_debug", "Handle http response failed");
        return -2;
    }
    return leg1 < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

// Reads one answer and decides how the handshake goes on. kind is 0 for no authentication, 1 for
// Basic, 2 and 3 for NTLM, and kind 0 alone may come with a null auth. Results are 0 for an open
// tunnel, -1 for an unreadable answer, -2 for a failed second NTLM leg, -3 for refused credentials
// or a demand for them, -5 for another status and -6 for bad parameters.
int TARVProxyClientHandleHttpResponse(int fd, int kind, const PROXY_TARGET_INFO* target,
                                      const TARV_PROXY_AUTH_DATA* auth) {
    if (kind != 0 && auth == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid Parameter");
        return -6;
    }
    if (target == nullptr || target->host == nullptr || target->host[0] == '\0') {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -6;
    }
    int code = TARVProxyGetHttpResponseCode(fd);
    if (code < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Get http response code failed, %d", code);
        return -1;
    }
    TARV_LOG(WARNING, "proxy_debug", "Response code = %d", code);
    HeaderList list;
    if (TARVProxyClientParseHttpHeader(fd, &list.head, &list.tail) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Pasing http header failed");
        return -1;
    }
    DrainBody(fd, code, list.head);
    // This also covers a proxy that accepts the first NTLM request at once; no second leg is sent
    // then.
    if (code == 200) {
        TARV_LOG(WARNING, "proxy_debug", "Connection establish OK");
        return 0;
    }
    // For kinds 0 and 1 a 407 is final. For NTLM it carries the challenge, which is still held in
    // list while the second leg runs.
    if (code == 407) {
        if (kind == 0) {
            TARV_LOG(ERROR, "proxy_debug", "Peer proxy server need authentication");
            return -3;
        }
        if (kind == 1) {
            TARV_LOG(ERROR, "proxy_debug", "Basic proxy auth failed, Not support basic auth?");
            return -3;
        }
        if (HandleNtlmPhase2(fd, list.head, target, auth) != 0) {
            TARV_LOG(ERROR, "proxy_debug", "NTLM auth failed");
            return -2;
        }
        return 0;
    }
    TARV_LOG(ERROR, "proxy_debug", "Unhandled response code: %d", code);
    return -5;
}

// The entry check of the Basic and NTLM handlers, 0 or -6. The user name must not be empty,
// whereas password, domain and workstation may be empty but not null.
int auth_parameter_valid_check(const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target) {
    if (auth == nullptr || target == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -6;
    }
    if (target->host == nullptr || target->host[0] == '\0') return -6;
    if (auth->username == nullptr || auth->username[0] == '\0') {
        TARV_LOG(ERROR, "proxy_debug", "Need specified user name");
        return -6;
    }
    if (auth->password == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Need specified password");
        return -6;
    }
    if (auth->domain == nullptr || auth->workstation == nullptr) return -6;
    return 0;
}

int TARVProxyClientHandleNoAuth(int fd, const TARV_PROXY_AUTH_DATA* /*auth*/, const PROXY_TARGET_INFO* target) {
    std::string request;
    // The comma expression appends the closing empty line after the head was built and before the
    // send. If building fails, the short circuit skips both.
    if (!BuildRequestHead(target, &request) || (request.append("\r\n"), SendRequest(fd, request) != 0)) {
        TARV_LOG(ERROR, "proxy_debug", "Send failed");
        TARV_LOG(ERROR, "proxy_debug", "Send proxy connect request failed");
        return -1;
    }
    if (TARVProxyClientHandleHttpResponse(fd, 0, target, nullptr) < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Hanlde http response failed");
        return -1;
    }
    return 0;
}

// Gives -6 for bad parameters, -1 when the request could not be built or sent, and -2 when the
// proxy's answer was not a success.
int TARVProxyClientHandleBASICAuth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target) {
    if (auth_parameter_valid_check(auth, target) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -6;
    }
    std::string request;
    bool built = false;
    if (BuildRequestHead(target, &request)) {
        // Basic joins name and password with a colon and encodes the result: user and pw give
        // "user:pw", sent as dXNlcjpwdw==. The encoding hides nothing, so the plain text, the
        // encoded text and the request are each wiped after use.
        std::string credentials = std::string(auth->username) + ":" + auth->password;
        TextGuard encoded;
        int rc = ToBase64(&encoded.p, reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
        WipeString(&credentials);
        if (rc != 0) {
            TARV_LOG(ERROR, "proxy_debug", "Convert to base64 failed");
        } else {
            // Only the head is logged: the authorization line carries the password.
            TARV_LOG(WARNING, "proxy_debug", "pkt buf = '%s'\n", request.c_str());
            built = AppendAuthorization(&request, "Basic", encoded.p);
            OPENSSL_cleanse(encoded.p, strlen(encoded.p));
        }
    }
    if (!built) {
        TARV_LOG(ERROR, "proxy_debug", "Compute basic auth data failed");
        TARV_LOG(ERROR, "proxy_debug", "Send basic req failed");
        WipeString(&request);
        return -1;
    }
    // The result is kept and judged after the wipe, so the request is cleared whether or not the
    // send worked.
    int sent = SendRequest(fd, request);
    WipeString(&request);
    if (sent != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Send failed");
        TARV_LOG(ERROR, "proxy_debug", "Send basic req failed");
        return -1;
    }
    if (TARVProxyClientHandleHttpResponse(fd, 1, target, auth) < 0) {
        TARV_LOG(ERROR, "proxy_debug", "Handle http response failed");
        return -2;
    }
    return 0;
}

int TARVProxyClientHandleNTLMv1Auth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target) {
    return HandleNtlmAuth(fd, auth, target, false);
}

int TARVProxyClientHandleNTLMv2Auth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target) {
    return HandleNtlmAuth(fd, auth, target, true);
}

// Sends the first NTLM leg; -4 means the request could not be built, -1 that it could not be sent.
// The whole request may be logged because this message holds names and flags but nothing derived
// from the password.
int send_ntlm_type1_message(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target) {
    TextGuard negotiate;
    std::string request;
    if (TARVProxyClientPrepareNTLMRequest(&negotiate.p, auth) < 0 || !BuildRequestHead(target, &request)) {
        TARV_LOG(ERROR, "proxy_debug", "Create NTLM header failed");
        return -4;
    }
    if (!AppendAuthorization(&request, "NTLM", negotiate.p)) {
        TARV_LOG(ERROR, "proxy_debug", "Create NTLM header failed");
        return -4;
    }
    TARV_LOG(WARNING, "proxy_debug", "pkt buf = '%s'\n", request.c_str());
    if (SendRequest(fd, request) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "Send failed");
        return -1;
    }
    return 0;
}

// Builds the NEGOTIATE message and returns the length of its base64 text, which the caller must
// free. *out is null after a failure before the encoding step.
int TARVProxyClientPrepareNTLMRequest(char** out, const TARV_PROXY_AUTH_DATA* auth) {
    if (out == nullptr || auth == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "invalid parameter");
        return -6;
    }
    *out = nullptr;
    uint32_t flags;
    // Version 2 takes precedence. Version 1 needs both response flags; a record asking for just
    // one of them is refused.
    if (auth->use_ntlmv2) {
        flags = kNtlmv2NegotiateFlags;
    } else if (auth->send_nt_response && auth->send_lm_response) {
        flags = kNtlmv1NegotiateFlags;
    } else {
        TARV_LOG(ERROR, "proxy_debug", "Unknown auth op");
        return -1;
    }
    TextGuard domain{StrToUpper(auth->domain != nullptr ? auth->domain : "")};
    TextGuard workstation{StrToUpper(auth->workstation != nullptr ? auth->workstation : "")};
    if (domain.p == nullptr || workstation.p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "To upper failed");
        return -1;
    }
    size_t dl = strlen(domain.p);
    size_t wl = strlen(workstation.p);
    // 32 is the size of the fixed header. The check has to come before the copies, as msg is a
    // fixed array of 2048 bytes.
    if (32 + dl + wl > static_cast<size_t>(kNtlmBufferSize)) {
        TARV_LOG(ERROR, "proxy_debug", "invalid parameter");
        return -1;
    }
    unsigned char msg[kNtlmBufferSize] = {0};
    // Copies 8 bytes so that the terminating zero of the signature goes along.
    memcpy(msg, "NTLMSSP", 8);
    PutLE32(msg + 8, 1);
    // The message type, then the flags, then length, maximum length and offset for the domain and
    // for the workstation. The workstation text comes first in the data: with PC1 and CORP it sits
    // at 32, the domain at 32 + 3 = 35, and the message is 39 bytes long.
    PutLE32(msg + 12, flags);
    PutLE16(msg + 16, static_cast<uint32_t>(dl));
    PutLE16(msg + 18, static_cast<uint32_t>(dl));
    PutLE32(msg + 20, static_cast<uint32_t>(32 + wl));
    PutLE16(msg + 24, static_cast<uint32_t>(wl));
    PutLE16(msg + 26, static_cast<uint32_t>(wl));
    PutLE32(msg + 28, 32);
    memcpy(msg + 32, workstation.p, wl);
    memcpy(msg + 32 + wl, domain.p, dl);
    if (ToBase64(out, msg, static_cast<int>(32 + wl + dl)) != 0) {
        TARV_LOG(ERROR, "proxy_debug", "To base64 failed");
        return -1;
    }
    return static_cast<int>(strlen(*out));
}

// Computes the AUTHENTICATE message from the decoded challenge and returns its length, or -1. On
// success *out is a malloc block the caller frees; on failure it stays null if out itself was
// given.
int TARVProxyClientNTLMResponseType3Cal(unsigned char** out, const unsigned char* challenge, int challenge_length,
                                        const TARV_PROXY_AUTH_DATA* auth) {
    if (out == nullptr) return -1;
    *out = nullptr;
    if (challenge == nullptr || auth == nullptr || challenge_length < kMinChallengeLength ||
        auth->username == nullptr || auth->password == nullptr) {
        return -1;
    }
    const size_t clen = static_cast<size_t>(challenge_length);
    unsigned char server_challenge[8] = {0};
    // A challenge of 25 to 31 bytes supplies just the bytes it has, and the rest stay zero from
    // the initializer: 28 bytes give 4 challenge bytes and 4 zeros.
    memcpy(server_challenge, challenge + 24, clen >= 32 ? 8 : clen - 24);
    uint32_t challenge_flags = GetLE32(challenge + 20);
    uint32_t target_name_length = GetLE16(challenge + 12);
    uint32_t target_name_offset = GetLE16(challenge + 16);
    uint32_t ti_length = 0;
    uint32_t ti_offset = 0;
    // The last field read here occupies bytes 44 and 45, hence 46. A shorter challenge counts as
    // having no target information.
    if (clen >= 46) {
        ti_length = GetLE16(challenge + 40);
        ti_offset = GetLE16(challenge + 44);
    }
    TARV_LOG(WARNING, "proxy_debug", "challenge len = %d", challenge_length);
    TARV_LOG(WARNING, "proxy_debug", "target_info_len = %d, target_info_offset = %d", static_cast<int>(ti_length),
             static_cast<int>(ti_offset));
    TARV_LOG(WARNING, "proxy_debug", "target_name_len = %d, target_name_offset = %d",
             static_cast<int>(target_name_length), static_cast<int>(target_name_offset));
    // Offsets and lengths come from the proxy: never read past the challenge.
    if (ti_length > 0 && static_cast<size_t>(ti_offset) + ti_length > clen) {
        TARV_LOG(ERROR, "proxy_debug", "Proxy server returning invalid challenge!");
        return -1;
    }
    const unsigned char* target_info = ti_length > 0 ? challenge + ti_offset : nullptr;
    // This is logged but does not stop the attempt: the NTLMv2 response is then computed with a
    // null pointer and length 0, which ntlm2_calc_resp accepts.
    if (auth->use_ntlmv2 && ti_length == 0) {
        TARV_LOG(ERROR, "proxy_debug", "Target info not found");
    }

    unsigned char lm_response[24];
    int lm_length = 0;
    BytesGuard nt_response;
    int nt_length = 0;
    if (!auth->use_ntlmv2) {
        if (auth->send_nt_response) {
            // The hash comes in a 21-byte block, 16 bytes of digest and 5 zeros, because
            // ntlm_calc_resp cuts three 7-byte keys from it. The guard wipes all 21.
            BytesGuard nt_hash{ntlm_hash_nt_password(auth->password), 21};
            if (nt_hash.p == nullptr) {
                TARV_LOG(ERROR, "proxy_debug", "create NTLM hash failed");
                return -1;
            }
            nt_response.p = static_cast<unsigned char*>(malloc(24));
            if (nt_response.p == nullptr || ntlm_calc_resp(nt_response.p, nt_hash.p, server_challenge) != 24) {
                TARV_LOG(ERROR, "proxy_debug", "create nt response failed");
                return -1;
            }
            nt_length = 24;
        }
        if (auth->send_lm_response) {
            BytesGuard lm_hash{ntlm_hash_lm_password(auth->password), 16};
            if (lm_hash.p == nullptr) {
                TARV_LOG(ERROR, "proxy_debug", "Create ln hash failed");
                return -1;
            }
            // The LM hash has 16 bytes, so it is extended with zeros to the 21 that ntlm_calc_resp
            // reads. The copy is wiped before the result is tested, which covers the failure path
            // too.
            unsigned char hash21[21] = {0};
            memcpy(hash21, lm_hash.p, 16);
            int rc = ntlm_calc_resp(lm_response, hash21, server_challenge);
            OPENSSL_cleanse(hash21, sizeof(hash21));
            if (rc != 24) {
                TARV_LOG(ERROR, "proxy_debug", "create lm response failed");
                return -1;
            }
            lm_length = 24;
        }
    } else {
        BytesGuard v2_hash{
            ntlm2_hash_password(auth->username, auth->domain != nullptr ? auth->domain : "", auth->password), 16};
        if (v2_hash.p == nullptr) {
            TARV_LOG(ERROR, "proxy_debug", "Create NTLMv2 hash failed");
            return -1;
        }
        unsigned char client_challenge[8];
        // The client challenge must be fresh random data for each response. If the generator
        // fails, the attempt ends instead of going on with whatever the array holds.
        if (RAND_bytes(client_challenge, sizeof(client_challenge)) != 1) {
            TARV_LOG(ERROR, "proxy_debug", "create ntlm2 response failed");
            return -1;
        }
        // Seconds become 100-nanosecond ticks and are moved to the 1601 epoch: Unix second 1 gives
        // 10000000 more than second 0.
        uint64_t timestamp = static_cast<uint64_t>(time(nullptr)) * 10000000ULL + kEpochTo1601;
        if (ntlm2_calc_resp(v2_hash.p, server_challenge, client_challenge, timestamp, target_info,
                            static_cast<int>(ti_length), &nt_response.p, &nt_length, lm_response) != 0) {
            TARV_LOG(ERROR, "proxy_debug", "create ntlm2 response failed");
            return -1;
        }
        // ntlm2_calc_resp fills lm_response as well, so version 2 also sends 24 bytes in the LM
        // field.
        lm_length = 24;
    }

    BytesGuard domain, user, workstation;
    int dl = 0, ul = 0, wl = 0;
    // Domain and workstation are sent in upper case, the user name as given. That fits the version
    // 2 hash, which upper-cases the name before use, so its spelling does not affect the hash.
    if (!NameToUnicode(auth->domain != nullptr ? auth->domain : "", true, &domain, &dl) ||
        !NameToUnicode(auth->username, false, &user, &ul) ||
        !NameToUnicode(auth->workstation != nullptr ? auth->workstation : "", true, &workstation, &wl)) {
        return -1;
    }
    // A 64-byte header followed by the variable parts. With CORP, bob and PC1 in UTF-16 (8, 6 and
    // 6 bytes) and two 24-byte responses the total is 132. The limit of 2048 also keeps every
    // length and offset within 16 bits.
    const int total = 64 + dl + ul + wl + lm_length + nt_length;
    if (total > kNtlmBufferSize) {
        TARV_LOG(ERROR, "proxy_debug", "create type 3 message failed");
        return -1;
    }
    // calloc leaves the header bytes that are not written below at zero. No step after this one
    // can fail, which is why a plain pointer is enough until *out takes it over.
    unsigned char* msg = static_cast<unsigned char*>(calloc(static_cast<size_t>(total), 1));
    if (msg == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        return -1;
    }
    // Each part begins where the one before it ends. In the example with 132 bytes these are 64,
    // 72, 78, 84 and 108.
    const uint32_t domain_offset = 64;
    const uint32_t user_offset = domain_offset + static_cast<uint32_t>(dl);
    const uint32_t ws_offset = user_offset + static_cast<uint32_t>(ul);
    const uint32_t lm_offset = ws_offset + static_cast<uint32_t>(wl);
    const uint32_t nt_offset = lm_offset + static_cast<uint32_t>(lm_length);
    memcpy(msg, "NTLMSSP", 8);
    PutLE32(msg + 8, 3);
    // The header lists LM, NT, domain, user and workstation, which is not the order of the data. A
    // reader finds the parts through the offsets, so header and layout have to be changed
    // together.
    PutLE16(msg + 12, static_cast<uint32_t>(lm_length));
    PutLE16(msg + 14, static_cast<uint32_t>(lm_length));
    PutLE32(msg + 16, lm_offset);
    PutLE16(msg + 20, static_cast<uint32_t>(nt_length));
    PutLE16(msg + 22, static_cast<uint32_t>(nt_length));
    PutLE32(msg + 24, nt_offset);
    PutLE16(msg + 28, static_cast<uint32_t>(dl));
    PutLE16(msg + 30, static_cast<uint32_t>(dl));
    PutLE32(msg + 32, domain_offset);
    PutLE16(msg + 36, static_cast<uint32_t>(ul));
    PutLE16(msg + 38, static_cast<uint32_t>(ul));
    PutLE32(msg + 40, user_offset);
    PutLE16(msg + 44, static_cast<uint32_t>(wl));
    PutLE16(msg + 46, static_cast<uint32_t>(wl));
    PutLE32(msg + 48, ws_offset);
    // The session key entry: its lengths at 52 and 54 stay zero, and its offset points at the end
    // of the message.
    PutLE16(msg + 56, static_cast<uint32_t>(total));
    // Sends the flags of the challenge back unchanged.
    PutLE32(msg + 60, challenge_flags);
    memcpy(msg + domain_offset, domain.p, static_cast<size_t>(dl));
    memcpy(msg + user_offset, user.p, static_cast<size_t>(ul));
    memcpy(msg + ws_offset, workstation.p, static_cast<size_t>(wl));
    if (lm_length > 0) memcpy(msg + lm_offset, lm_response, static_cast<size_t>(lm_length));
    if (nt_length > 0) memcpy(msg + nt_offset, nt_response.p, static_cast<size_t>(nt_length));
    *out = msg;
    return total;
}

// Spreads 56 key bits over 8 bytes, 7 in the upper bits of each, as DES expects. Byte i joins the
// low i bits of the previous input byte with the upper bits of the next: input 53 45 (hex) gives
// 53 first and (53 << 7 | 45 >> 1) = A2 second.
void setup_des_key(const unsigned char key7[7], unsigned char key8[8]) {
    key8[0] = key7[0];
    for (int i = 1; i < 7; ++i) {
        key8[i] = static_cast<unsigned char>(((key7[i - 1] << (8 - i)) | (key7[i] >> i)) & 0xFF);
    }
    key8[7] = static_cast<unsigned char>((key7[6] << 1) & 0xFF);
    // The lowest bit is replaced to give each byte odd parity. 53 becomes 52, whose three set bits
    // are already odd, and a zero byte becomes 01.
    for (int i = 0; i < 8; ++i) {
        unsigned char b = key8[i] & 0xFE;
        int ones = __builtin_popcount(b);
        key8[i] = static_cast<unsigned char>(b | ((ones % 2 == 0) ? 1 : 0));
    }
}

// Returns the 16-byte LM hash in a block the caller wipes and frees, or null. Characters after the
// 14th are ignored and shorter passwords are filled with zeros, so two 7-byte DES keys can be cut
// from the result.
unsigned char* ntlm_hash_lm_password(const char* password) {
    if (password == nullptr) return nullptr;
    unsigned char padded[14] = {0};
    size_t n = strnlen(password, 14);
    TextGuard upper{static_cast<char*>(malloc(n + 1))};
    if (upper.p == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocated fail");
        return nullptr;
    }
    memcpy(upper.p, password, n);
    upper.p[n] = '\0';
    TextGuard up{StrToUpper(upper.p)};
    OPENSSL_cleanse(upper.p, n);
    if (up.p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "To upper fail");
        return nullptr;
    }
    // Takes n bytes from the converted text, so this relies on StrToUpper keeping the length of
    // its input.
    memcpy(padded, up.p, n);
    OPENSSL_cleanse(up.p, n);
    unsigned char* hash = static_cast<unsigned char*>(malloc(16));
    if (hash == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocated fail");
        OPENSSL_cleanse(padded, sizeof(padded));
        return nullptr;
    }
    static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char key[8];
    int rc = 0;
    // Each half of the padded password becomes a key that encrypts the same fixed 8 bytes; the two
    // results side by side form the hash. The return codes are combined with OR, so a failure of
    // either is still seen after the keys have been wiped.
    setup_des_key(padded, key);
    rc |= TARVProxyClientDesEncrypt(key, kMagic, hash);
    setup_des_key(padded + 7, key);
    rc |= TARVProxyClientDesEncrypt(key, kMagic, hash + 8);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(padded, sizeof(padded));
    if (rc != 0) {
        free(hash);
        return nullptr;
    }
    return hash;
}

// Hashes the UTF-16 password into a zeroed block of 21 bytes, of which the digest fills the first
// 16. Callers use it whole for version 1 and its first 16 bytes for version 2. The caller wipes
// and frees it.
unsigned char* ntlm_hash_nt_password(const char* password) {
    if (password == nullptr) return nullptr;
    unsigned char* unicode = nullptr;
    int len = StrToUnicode(&unicode, password);
    if (len < 0 || unicode == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Trans to unicode fail");
        return nullptr;
    }
    unsigned char* hash = static_cast<unsigned char*>(calloc(21, 1));
    // Starts as a failure so that a failed allocation runs through the same cleanup: the converted
    // password is wiped in either case.
    int rc = -1;
    if (hash == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocated fail");
    } else {
        rc = hmac_md4(unicode, len, hash);
    }
    OPENSSL_cleanse(unicode, static_cast<size_t>(len));
    free(unicode);
    if (rc != 0) {
        free(hash);
        return nullptr;
    }
    return hash;
}

// Derives the 16-byte key of both version 2 responses: the keyed hash of name and domain under the
// password's hash. The caller frees it. For bob and Corp the hashed identity is BOBCORP, 14 bytes
// in UTF-16.
unsigned char* ntlm2_hash_password(const char* username, const char* domain, const char* password) {
    if (username == nullptr || domain == nullptr || password == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid Parameter");
        return nullptr;
    }
    BytesGuard nt_hash{ntlm_hash_nt_password(password), 21};
    if (nt_hash.p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "NT hashing error");
        return nullptr;
    }
    // The identity is upper-cased whole: the AUTHENTICATE message carries the
    // domain upper-cased, and the proxy recomputes the hash from that field.
    std::string identity = std::string(username) + domain;
    TextGuard upper{StrToUpper(identity.c_str())};
    if (upper.p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "To upper failed");
        return nullptr;
    }
    BytesGuard unicode;
    int len = StrToUnicode(&unicode.p, upper.p);
    if (len < 0 || unicode.p == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "To unicode failed");
        return nullptr;
    }
    unsigned char* hash = static_cast<unsigned char*>(malloc(16));
    if (hash == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocated fail");
        return nullptr;
    }
    // The key is the 16-byte digest; the five zeros behind it in the block serve version 1 and
    // must stay out.
    if (hmac_md5(nt_hash.p, 16, unicode.p, len, hash) != 0) {
        free(hash);
        return nullptr;
    }
    return hash;
}

// Encrypts the same 8-byte challenge under three keys taken from bytes 0-6, 7-13 and 14-20 of the
// hash and joins the results to 24 bytes. hash21 must really have 21 readable bytes. Returns 24,
// or -1 when an argument is null or an encryption fails.
int ntlm_calc_resp(unsigned char out[24], const unsigned char* hash21, const unsigned char* challenge8) {
    if (out == nullptr || hash21 == nullptr || challenge8 == nullptr) return -1;
    unsigned char key[8];
    for (int i = 0; i < 3; ++i) {
        setup_des_key(hash21 + 7 * i, key);
        if (TARVProxyClientDesEncrypt(key, challenge8, out + 8 * i) != 0) {
            OPENSSL_cleanse(key, sizeof(key));
            return -1;
        }
    }
    OPENSSL_cleanse(key, sizeof(key));
    return 24;
}

// Computes both version 2 responses. *nt_response is a new block for the caller to free, while
// lm_response must offer 24 bytes. The block and its length are handed over at the very end, so a
// failure leaves *nt_response null once the arguments were accepted.
int ntlm2_calc_resp(const unsigned char ntlmv2_hash[16], const unsigned char server_challenge[8],
                    const unsigned char client_challenge[8], uint64_t timestamp, const unsigned char* target_info,
                    int ti_length, unsigned char** nt_response, int* nt_length, unsigned char lm_response[24]) {
    if (nt_response == nullptr || nt_length == nullptr || ti_length < 0 || (target_info == nullptr && ti_length > 0)) {
        return -1;
    }
    *nt_response = nullptr;
    // The blob has 28 fixed bytes, the target information and 4 closing zeros. With 100 bytes of
    // target information it is 132 long, the hashed buffer 140 and the response 148.
    const size_t blob_length = 32 + static_cast<size_t>(ti_length);
    // The server challenge followed by the blob; the blob then follows NTProofStr.
    unsigned char* buf = static_cast<unsigned char*>(calloc(8 + blob_length, 1));
    unsigned char* response = static_cast<unsigned char*>(malloc(16 + blob_length));
    if (buf == nullptr || response == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        free(buf);
        free(response);
        return -1;
    }
    memcpy(buf, server_challenge, 8);
    unsigned char* blob = buf + 8;
    // Two version bytes come first, then the timestamp at 8, low byte first, the client challenge
    // at 16 and the target information at 28. The gaps at 2-7 and 24-27 and the last 4 bytes
    // remain zero from calloc.
    blob[0] = 0x01;
    blob[1] = 0x01;
    for (int i = 0; i < 8; ++i)
        blob[8 + i] = static_cast<unsigned char>(timestamp >> (8 * i));
    memcpy(blob + 16, client_challenge, 8);
    if (ti_length > 0) memcpy(blob + 28, target_info, static_cast<size_t>(ti_length));
    unsigned char lm_input[16];
    memcpy(lm_input, server_challenge, 8);
    memcpy(lm_input + 8, client_challenge, 8);
    // The first hash covers server challenge and blob and becomes the first 16 bytes of the NT
    // response. The second covers the two challenges and becomes the first 16 of the LM response.
    if (hmac_md5(ntlmv2_hash, 16, buf, static_cast<int>(8 + blob_length), response) != 0 ||
        hmac_md5(ntlmv2_hash, 16, lm_input, 16, lm_response) != 0) {
        free(buf);
        free(response);
        return -1;
    }
    // The blob and the client challenge are sent in clear after their hashes, since the proxy
    // needs them to repeat the calculation. blob points into buf, so buf can be freed only after
    // this copy.
    memcpy(response + 16, blob, blob_length);
    memcpy(lm_response + 16, client_challenge, 8);
    free(buf);
    *nt_response = response;
    *nt_length = static_cast<int>(16 + blob_length);
    return 0;
}

}  // extern "C"
