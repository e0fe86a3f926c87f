// The CONNECT exchange for each authentication kind (none, Basic, NTLMv1,
// NTLMv2) on a connected non-blocking socket to the proxy. Each handler
// returns 0 once the proxy answered 200 (the socket is then a tunnel).
#pragma once

#include <cstdint>

#include "tarvproxy/std/lib/tarvproxyclient.h"

extern "C" {

int TARVProxyClientHandleNoAuth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);
int TARVProxyClientHandleBASICAuth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);
int TARVProxyClientHandleNTLMv1Auth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);
int TARVProxyClientHandleNTLMv2Auth(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);

// Reads the proxy's answer for `kind`; runs the second NTLM leg on a 407.
int TARVProxyClientHandleHttpResponse(int fd, int kind, const PROXY_TARGET_INFO* target,
                                      const TARV_PROXY_AUTH_DATA* auth);

int auth_parameter_valid_check(const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);
int send_ntlm_type1_message(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);
// Base64 of the NEGOTIATE message in *out; its length or negative.
int TARVProxyClientPrepareNTLMRequest(char** out, const TARV_PROXY_AUTH_DATA* auth);
// The AUTHENTICATE message for a decoded CHALLENGE in *out; its length or -1.
int TARVProxyClientNTLMResponseType3Cal(unsigned char** out, const unsigned char* challenge, int challenge_length,
                                        const TARV_PROXY_AUTH_DATA* auth);

// 16-byte LM hash; 21-byte NT hash (MD4 and five zero bytes); 16-byte NTLMv2
// hash. New buffers, or NULL.
unsigned char* ntlm_hash_lm_password(const char* password);
unsigned char* ntlm_hash_nt_password(const char* password);
unsigned char* ntlm2_hash_password(const char* username, const char* domain, const char* password);
// Three DES encryptions of the challenge with the 21-byte hash; 24 or -1.
int ntlm_calc_resp(unsigned char out[24], const unsigned char* hash21, const unsigned char* challenge8);
// Expands 7 key bytes to an 8-byte DES key with odd parity.
void setup_des_key(const unsigned char key7[7], unsigned char key8[8]);
// NTLMv2 and LMv2 responses for the given client challenge and time stamp
// (tenths of microseconds since 1601). *nt_response is new, 48 + ti_length
// bytes long; lm_response gets 24 bytes. 0 or -1.
int ntlm2_calc_resp(const unsigned char ntlmv2_hash[16], const unsigned char server_challenge[8],
                    const unsigned char client_challenge[8], uint64_t timestamp, const unsigned char* target_info,
                    int ti_length, unsigned char** nt_response, int* nt_length, unsigned char lm_response[24]);

}  // extern "C"
