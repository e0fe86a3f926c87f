// The low layer of the proxy client: bounded sends and line reads on a
// non-blocking socket, the HTTP status line and header block, and the
// draining of a response body. Time-outs are in seconds; every wait uses a
// fifth of it, at most six times per call.
#pragma once

#include <cstddef>

extern "C" {

// One header line; names keep their case, entries their order of arrival.
typedef struct tag_TARV_PROXY_HTTP_HDR_ENTRY {
    char* name;
    char* value;
    struct tag_TARV_PROXY_HTTP_HDR_ENTRY* next;
} TARV_PROXY_HTTP_HDR_ENTRY;

// Appends copies of name and value; 0, or -1 (absent argument, no memory).
int TARVProxyClientHttpHdrListAdd(TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail, const char* name,
                                  const char* value);
// New copy of the first value whose name matches (case-insensitive, as HTTP
// field names are), or NULL.
char* TARVProxyClientHttpHdrListGetValByKey(TARV_PROXY_HTTP_HDR_ENTRY* head, const char* name);
// The first entry with that name after `previous` (from the start when NULL).
TARV_PROXY_HTTP_HDR_ENTRY* TARVProxyClientHttpHdrListGetNextEntryByKey(TARV_PROXY_HTTP_HDR_ENTRY* head,
                                                                       const char* name,
                                                                       TARV_PROXY_HTTP_HDR_ENTRY* previous);
// Frees every entry and empties both pointers; 0, or -1 for an absent pointer.
int TARVProxyClientHttpHdrListFree(TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail);
void TARVProxyClientHttpHdrListDump(TARV_PROXY_HTTP_HDR_ENTRY* head);
// Text before the first ':' / after it with leading blanks skipped; NULL
// when the line has no name.
char* TARVProxyClientHttpHdrListParseKey(const char* line);
char* TARVProxyClientHttpHdrListParseValue(const char* line);

// Sends all `length` bytes; 0 or -1.
int TARVProxyClientPacketSend(int fd, const char* bytes, size_t length, int timeout);
// Reads one line (up to and including its LF) without consuming more;
// returns its length, -8 when `size`-1 bytes came without a LF, -1 on failure.
int TARVProxyClientReadOneLine(int fd, char* buffer, int size, int timeout);
// The status code of the next line; -1 when no line was read, -5 without a code.
int TARVProxyGetHttpResponseCode(int fd);
// Reads header lines up to the empty one into the list; 0, -1 or -4.
int TARVProxyClientParseHttpHeader(int fd, TARV_PROXY_HTTP_HDR_ENTRY** head, TARV_PROXY_HTTP_HDR_ENTRY** tail);
// Discards `length` bytes, or (length <= 0) everything up to CR LF CR LF;
// 0, -1, or -4 when no buffer could be had.
int TARVProxyClientClearHttpContentByLength(int fd, long long length, int timeout);

}  // extern "C"
