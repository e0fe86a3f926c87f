/*
 * Reads and writes the HTTP side of the proxy exchange on a non-blocking socket and keeps response
 * headers in a linked list. A response is taken from the stream in order: status line, header
 * lines up to the blank one, then the body. The line reader leaves bytes behind the line in the
 * socket, which lets these separate calls follow one another without a shared buffer. Waiting goes
 * through WaitFor, and the send, line and drain loops each give up after a fixed number of idle
 * waits.
 */
#include "tarvproxy/std/lib/tarvproxyclient_httpheader.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lib/log/logger.h"
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

namespace {

// Idle waits allowed in one call. The count is not reset by progress; at a timeout of 10 it
// amounts to six waits of 2 seconds, about 12 seconds.
constexpr int kMaxWaits = 6;
// Includes the terminator, so a status line may have at most 1023 bytes with its line feed.
constexpr int kStatusLineSize = 1024;
// Includes the terminator; a header line with no line feed in its first 8191 bytes makes the
// parser fail.
constexpr int kHeaderLineSize = 8192;
constexpr int kDrainChunk = 8192;

char* CopyText(const char* text) {
    size_t len = strlen(text);
    char* out = static_cast<char*>(malloc(len + 1));
    if (out != nullptr) memcpy(out, text, len + 1);
    return out;
}

// One readiness wait of timeout/5 seconds; an interrupted wait is repeated.
// Returns poll's result (1 ready, 0 timed out, -1 error) and the revents.
int WaitFor(int fd, short events, int timeout, short* revents) {
    int ms = timeout * 1000 / 5;
    // A timeout of zero or less still gives a short wait; a negative value passed to poll would
    // block without limit.
    if (ms <= 0) ms = 1;
    struct pollfd pfd = {fd, events, 0};
    int rc;
    do {
        pfd.revents = 0;
        rc = poll(&pfd, 1, ms);
    } while (rc < 0 && errno == EINTR);
    *revents = pfd.revents;
    return rc;
}

}  // namespace

extern "C" {

// Appends copies of both strings, so the caller may reuse its buffers and the list keeps the order
// of arrival. Null arguments or a failed allocation return -1 and leave the list unchanged.
int TARVProxyClientHttpHdrListAdd(TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail, const char* name,
                                  const char* value) {
    if (head == nullptr || tail == nullptr || name == nullptr || value == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -1;
    }
    // Zeroed memory gives a null next, and null strings that the cleanup below can pass to free
    // when a copy failed.
    auto* entry = static_cast<TARV_PROXY_HTTP_HDR_ENTRY*>(calloc(1, sizeof(TARV_PROXY_HTTP_HDR_ENTRY)));
    if (entry != nullptr) {
        entry->name = CopyText(name);
        entry->value = CopyText(value);
    }
    if (entry == nullptr || entry->name == nullptr || entry->value == nullptr) {
        TARV_LOG(CRIT, "proxy_debug", "Memory allocate failed");
        if (entry != nullptr) {
            free(entry->name);
            free(entry->value);
            free(entry);
        }
        return -1;
    }
    if (*head == nullptr || *tail == nullptr) {
        *head = entry;
    } else {
        (*tail)->next = entry;
    }
    *tail = entry;
    return 0;
}

// Compares names without regard to case and returns a malloc'd copy of the first match, which the
// caller must free. Null means no match, a null name or a failed copy.
char* TARVProxyClientHttpHdrListGetValByKey(TARV_PROXY_HTTP_HDR_ENTRY* head, const char* name) {
    if (name == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return nullptr;
    }
    for (TARV_PROXY_HTTP_HDR_ENTRY* e = head; e != nullptr; e = e->next) {
        if (strcasecmp(e->name, name) == 0) return CopyText(e->value);
    }
    return nullptr;
}

// Walks headers that occur more than once, such as several Proxy-Authenticate lines. Pass null as
// previous for the first match, then the last result for the next. The entry still belongs to the
// list and must not be freed on its own.
TARV_PROXY_HTTP_HDR_ENTRY* TARVProxyClientHttpHdrListGetNextEntryByKey(TARV_PROXY_HTTP_HDR_ENTRY* head,
                                                                       const char* name,
                                                                       TARV_PROXY_HTTP_HDR_ENTRY* previous) {
    if (name == nullptr) return nullptr;
    TARV_PROXY_HTTP_HDR_ENTRY* e = (previous != nullptr) ? previous->next : head;
    for (; e != nullptr; e = e->next) {
        if (strcasecmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

// Frees the entries with their strings and resets both ends, so the same variables can start a new
// list. An empty list is logged but still returns 0.
int TARVProxyClientHttpHdrListFree(TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail) {
    if (head == nullptr || tail == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid parameter");
        return -1;
    }
    if (*head == nullptr) TARV_LOG(WARNING, "proxy_debug", "List is empty");
    TARV_PROXY_HTTP_HDR_ENTRY* e = *head;
    while (e != nullptr) {
        // The link has to be read before the entry that holds it is freed.
        TARV_PROXY_HTTP_HDR_ENTRY* next = e->next;
        free(e->name);
        free(e->value);
        free(e);
        e = next;
    }
    *head = nullptr;
    *tail = nullptr;
    return 0;
}

void TARVProxyClientHttpHdrListDump(TARV_PROXY_HTTP_HDR_ENTRY* head) {
    char name[512];
    char value[512];
    for (TARV_PROXY_HTTP_HDR_ENTRY* e = head; e != nullptr; e = e->next) {
        UTF8ToNativeChar(e->name, name, sizeof(name));
        UTF8ToNativeChar(e->value, value, sizeof(value));
        TARV_LOG(WARNING, "proxy_debug", "<-%s:%s", name, value);
    }
}

// Returns a new string with the text before the first colon, untrimmed. "Host: a:1" gives "Host";
// a line with no colon or with nothing before it gives null.
char* TARVProxyClientHttpHdrListParseKey(const char* line) {
    if (line == nullptr) return nullptr;
    const char* colon = strchr(line, ':');
    if (colon == nullptr || colon == line) return nullptr;
    size_t len = static_cast<size_t>(colon - line);
    char* out = static_cast<char*>(malloc(len + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, line, len);
    out[len] = '\0';
    return out;
}

// Only the first colon separates, so "Host: a:1" gives "a:1". Leading blanks are dropped, while
// trailing ones and a line end stay. "Host:" gives an empty string, not null; the caller frees the
// result.
char* TARVProxyClientHttpHdrListParseValue(const char* line) {
    if (line == nullptr) return nullptr;
    const char* colon = strchr(line, ':');
    if (colon == nullptr || colon == line) return nullptr;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t')
        ++v;
    return CopyText(v);
}

// Returns 0 only when the whole buffer has been handed to the socket; after -1 a part may already
// have gone out. A length of zero succeeds without touching the socket.
int TARVProxyClientPacketSend(int fd, const char* bytes, size_t length, int timeout) {
    if (fd < 0 || (bytes == nullptr && length > 0)) return -1;
    size_t sent = 0;
    int waits = 0;
    while (sent < length) {
        short revents = 0;
        int rc = WaitFor(fd, POLLOUT, timeout, &revents);
        if (rc < 0) {
            TARV_LOG(ERROR, "proxy_debug", "Select failed:%s\n", strerror(errno));
            return -1;
        }
        // Error and hang-up events go on to send, which then reports the actual failure instead of
        // using up waits.
        if (rc == 0 || !(revents & (POLLOUT | POLLERR | POLLHUP))) {
            if (rc == 0) {
                TARV_LOG(WARNING, "proxy_debug", "Timeout, retry %d times", waits);
            } else {
                TARV_LOG(WARNING, "proxy_debug", "fd not set,retry %d", waits);
            }
            if (++waits >= kMaxWaits) return -1;
            continue;
        }
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
        // the process.
        ssize_t n = send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            TARV_LOG(ERROR, "proxy_debug", "Tx initial auth packet failed");
            return -1;
        }
        sent += static_cast<size_t>(n);
        if (sent < length) {
            TARV_LOG(WARNING, "proxy_debug", "Packet not send complete, continue...");
        }
    }
    return 0;
}

// Returns the line's length including its line feed, -8 when the buffer fills before one arrives,
// or -1 on error, timeout or a close in mid-line. The buffer must hold at least two bytes: one of
// data and the terminator.
int TARVProxyClientReadOneLine(int fd, char* buffer, int size, int timeout) {
    if (fd < 0 || buffer == nullptr || size < 2) return -1;
    const int room = size - 1;
    int got = 0;
    int waits = 0;
    buffer[0] = '\0';
    while (got < room) {
        short revents = 0;
        int rc = WaitFor(fd, POLLIN, timeout, &revents);
        if (rc == 0) {
            TARV_LOG(WARNING, "proxy_debug", "Read http header timeout");
            if (++waits >= kMaxWaits) {
                TARV_LOG(ERROR, "proxy_debug", "Retry maximum times reached");
                return -1;
            }
            continue;
        }
        if (rc < 0) {
            TARV_LOG(ERROR, "proxy_debug", "select error");
            return -1;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            TARV_LOG(ERROR, "proxy_debug", "write fd is not ready");
            return -1;
        }
        ssize_t peeked;
        do {
            // Looks without consuming, because the data may run past this line into the next
            // header, the body or tunnel traffic.
            peeked = recv(fd, buffer + got, static_cast<size_t>(room - got), MSG_PEEK);
        } while (peeked < 0 && errno == EINTR);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (peeked <= 0) {
            TARV_LOG(ERROR, "proxy_debug", "peek failed,length=%d", static_cast<int>(peeked));
            return -1;
        }
        const char* lf = static_cast<const char*>(memchr(buffer + got, '\n', static_cast<size_t>(peeked)));
        // Consumes through the line feed or, without one, all that was peeked. With "A: 1\r\nB"
        // queued the peek sees 7 bytes, the line feed is at index 5, and 6 are taken; "B" stays
        // for the next read.
        size_t take = (lf != nullptr) ? static_cast<size_t>(lf - (buffer + got)) + 1 : static_cast<size_t>(peeked);
        ssize_t n;
        do {
            n = recv(fd, buffer + got, take, 0);
        } while (n < 0 && errno == EINTR);
        // These bytes were just seen in the queue, so a different count means the read cannot be
        // trusted to match the peek.
        if (n != static_cast<ssize_t>(take)) {
            TARV_LOG(ERROR, "proxy_debug", "peek failed,length=%d", static_cast<int>(n));
            return -1;
        }
        got += static_cast<int>(n);
        // Also cuts off peeked bytes that lie behind the line in the buffer.
        buffer[got] = '\0';
        if (lf != nullptr) return got;
    }
    buffer[room] = '\0';
    return -8;
}

// Consumes just the status line, so it must run before the header parser. Returns the code, -1
// when the line cannot be read, or -5 when it has another form.
int TARVProxyGetHttpResponseCode(int fd) {
    char line[kStatusLineSize];
    if (TARVProxyClientReadOneLine(fd, line, sizeof(line), 10) < 0) return -1;
    TARV_LOG(WARNING, "proxy_debug", "buf='%s'", line);
    int code = 0;
    // Suppressed fields do not count, so a match returns 1: "HTTP/1.1 200 OK" gives 200. "HTTP/2
    // 200" fails at the dot.
    if (sscanf(line, "HTTP/%*1s.%*1s %d %*s", &code) != 1) return -5;
    return code;
}

// Appends to the given list until the blank line that ends the header. On failure, -1 for reading
// and -4 for memory or trimming, entries added so far stay in the list and the caller must free
// them.
int TARVProxyClientParseHttpHeader(int fd, TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail) {
    if (head == nullptr || tail == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "Invalid Parameter");
        return -1;
    }
    char* line = static_cast<char*>(malloc(kHeaderLineSize));
    if (line == nullptr) return -4;
    int result = -1;
    for (;;) {
        if (TARVProxyClientReadOneLine(fd, line, kHeaderLineSize, 10) < 0) {
            TARV_LOG(ERROR, "proxy_debug", "Get http header error");
            result = -1;
            break;
        }
        if (TARVProxyClientStrimWhiteSpace(line) != 0) {
            TARV_LOG(ERROR, "proxy_debug", "Strim failed");
            result = -4;
            break;
        }
        // The end line arrives as "\r\n" and counts as blank only once the trim has removed its
        // line end.
        if (line[0] == '\0') {
            TARV_LOG(WARNING, "proxy_debug", "");
            result = 0;
            break;
        }
        char* colon = strchr(line, ':');
        if (colon == nullptr || colon == line) {
            TARVProxyClientHttpHdrListAdd(head, tail, nullptr, nullptr);  // logs the skipped line
            continue;
        }
        *colon = '\0';
        // The line is split in place: "Content-Length: 12" becomes the name "Content-Length" and
        // the value "12". The list copies both, so the buffer can take the next line.
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t')
            ++value;
        TARVProxyClientHttpHdrListAdd(head, tail, line, value);
    }
    free(line);
    return result;
}

// Discards a body so that the next response starts at the front of the stream. A positive length
// is counted down; otherwise data is read until an empty line, CR LF CR LF, appears. Returns 0
// when done, -4 without memory and -1 on error, timeout or an early close.
int TARVProxyClientClearHttpContentByLength(int fd, long long length, int timeout) {
    // The buffer is bounded whatever length the proxy announced.
    char* buf = static_cast<char*>(malloc(kDrainChunk + 1));
    if (buf == nullptr) {
        TARV_LOG(ERROR, "proxy_debug", "create buff failed");
        return -4;
    }
    static const char kEnd[] = "\r\n\r\n";
    long long remaining = length;
    // Number of marker bytes matched so far; kept across reads, so a marker split between two
    // chunks is still found.
    int matched = 0;
    int waits = 0;
    int result = -1;
    for (;;) {
        short revents = 0;
        int rc = WaitFor(fd, POLLIN, timeout, &revents);
        if (rc == 0) {
            TARV_LOG(WARNING, "proxy_debug", "TARVProxyClientClearHttpContentByLength timeout");
            if (++waits >= kMaxWaits) {
                TARV_LOG(ERROR, "proxy_debug", "Retry maximum times reached");
                break;
            }
            continue;
        }
        if (rc < 0) {
            TARV_LOG(ERROR, "proxy_debug", "select failed");
            break;
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            TARV_LOG(ERROR, "proxy_debug", "read fd not ready");
            break;
        }
        size_t want = kDrainChunk;
        // Stops at the announced end so that following bytes stay queued. For 10000 bytes, a full
        // first read of 8192 leaves 1808 as the next limit.
        if (length > 0 && remaining < kDrainChunk) want = static_cast<size_t>(remaining);
        ssize_t n;
        do {
            n = recv(fd, buf, want, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            TARV_LOG(ERROR, "proxy_debug", "TARVProxyClientClearHttpContentByLength: recv failed");
            break;
        }
        // The extra byte allocated beyond the chunk size holds this terminator, which the log call
        // needs.
        buf[n] = '\0';
        TARV_LOG(WARNING, "proxy_debug", "read_len=%d,tmp_buf='%s'", static_cast<int>(n), buf);
        if (length > 0) {
            remaining -= n;
            if (remaining <= 0) {
                result = 0;
                break;
            }
        } else {
            for (ssize_t i = 0; i < n && matched < 4; ++i) {
                if (buf[i] == kEnd[matched]) {
                    ++matched;
                } else {
                    // A mismatching CR may itself begin the marker. In CR CR LF CR LF the second
                    // CR sets the count back to 1, and the rest completes it to 4.
                    matched = (buf[i] == kEnd[0]) ? 1 : 0;
                }
            }
            if (matched == 4) {
                result = 0;
                break;
            }
        }
    }
    free(buf);
    return result;
}

}  // extern "C"
