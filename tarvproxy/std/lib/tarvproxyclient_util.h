// Text, encoding and digest helpers of the proxy client. Every returned
// buffer is new (malloc) and freed by the caller with free().
#pragma once

#include <cstddef>

extern "C" {

// Upper-cased copy (C locale, byte by byte); NULL on allocation failure.
char* StrToUpper(const char* text);

// UTF-16LE form of a UTF-8 text in a new 8192-byte zero-terminated buffer.
// Returns its length in bytes without the terminator; -1 (out NULL) for an
// absent text; 0 with no buffer for invalid UTF-8 or a form that won't fit.
int StrToUnicode(unsigned char** out, const char* text);

// Standard Base64 without line breaks. FromBase64 returns the byte count
// (-1 on a malformed text or allocation failure); ToBase64 returns 0 or -1.
int FromBase64(unsigned char** out, const char* text);
int ToBase64(char** out, const unsigned char* bytes, int length);

// Copies at most size-1 bytes and terminates; no conversion.
void UTF8ToNativeChar(const char* source, char* destination, size_t size);

// Cuts trailing white space in place; 0, or -1 for an absent text.
int TARVProxyClientStrimWhiteSpace(char* text);

// Copy of `length` bytes from `start`; only when length != 0 and
// start + length < strlen(text). NULL otherwise.
char* TARVProxyClientSubstr(const char* text, int start, int length);

// Plain MD4 digest (no key) of `bytes`. Returns 0, or -1 when MD4 is unavailable.
int hmac_md4(const unsigned char* bytes, int length, unsigned char out[16]);

// HMAC-MD5 (RFC 2104). Returns 0, or -1 on failure.
int hmac_md5(const unsigned char* key, int key_length, const unsigned char* bytes, int length, unsigned char out[16]);

// DES-ECB encryption of one 8-byte block with an 8-byte key (parity set by
// the caller). Returns 0 or -1. MD4 and DES live in OpenSSL's legacy
// provider, loaded into a private library context on first use.
int TARVProxyClientDesEncrypt(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);

}  // extern "C"
