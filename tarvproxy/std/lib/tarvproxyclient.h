// HTTP CONNECT tunnel client, C interface and the records shared by both
// front ends. The caller owns every record and every text it points to and
// keeps them alive until the call returns.
#pragma once

#include <cstdint>

extern "C" {

typedef enum tag_PROXY_AUTH_TYPE {
    PROXY_AUTH_TYPE_NONE = 0,
    PROXY_AUTH_TYPE_BASIC = 1,
    PROXY_AUTH_TYPE_NTLMV1 = 2,
    PROXY_AUTH_TYPE_NTLMV2 = 3,
    PROXY_AUTH_TYPE_AUTO = 4,  // kinds 0-3 at once; the lowest that succeeds wins
} PROXY_AUTH_TYPE;

// The proxy: a host name or a dotted IPv4 address, and its port.
typedef struct tag_PROXY_SERVER_INFO {
    const char* host;
    uint16_t port;
} PROXY_SERVER_INFO;

// The end of the tunnel; the host is written into the request unchanged.
typedef struct tag_PROXY_TARGET_INFO {
    const char* host;
    uint16_t port;
} PROXY_TARGET_INFO;

typedef struct tag_PROXY_AUTH_INFO {
    const char* username;
    const char* password;
    const char* domain;
    const char* workstation;
    PROXY_AUTH_TYPE auth_type;
} PROXY_AUTH_INFO;

// What one authentication run reads; the handlers set the NTLM flags.
typedef struct tag_TARV_PROXY_AUTH_DATA {
    const char* username;
    const char* password;
    const char* domain;
    const char* workstation;
    int32_t use_ntlmv2;
    int32_t send_nt_response;
    int32_t send_lm_response;
    int32_t reserved;
} TARV_PROXY_AUTH_DATA;

// One parallel attempt of the automatic kind.
typedef struct tag_PROXY_AUTH_INFO_PACK {
    PROXY_AUTH_TYPE auth_type;
    PROXY_SERVER_INFO server;
    PROXY_TARGET_INFO target;
    TARV_PROXY_AUTH_DATA auth_data;
} PROXY_AUTH_INFO_PACK;

typedef int (*TARVProxyAuthHandler)(int fd, const TARV_PROXY_AUTH_DATA* auth, const PROXY_TARGET_INFO* target);

typedef struct tag_PROXY_AUTH_CONTROL {
    PROXY_AUTH_TYPE type;
    const char* name;
    TARVProxyAuthHandler handler;
} PROXY_AUTH_CONTROL;

// {0 "NO Auth"}, {1 "BASIC Auth"}, {2 "NTLMv1 Auth"}, {3 "NTLMv2 Auth"}.
extern const PROXY_AUTH_CONTROL AuthControlList[4];

// The connected tunnel socket (>= 0), -6 for bad parameters, -2 when no
// authentication kind succeeded.
int TARVProxyTunnelOpen(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target, const PROXY_AUTH_INFO* auth);
// Shuts the socket down both ways and closes it; the result of the close.
int TARVProxyTunnelClose(int fd);

int ProxySocketClose(int fd);
int ProxyServerAndTargetParameterIsOK(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target);
int HandleProxyAuthByProto(const PROXY_SERVER_INFO* server, const PROXY_TARGET_INFO* target,
                           const TARV_PROXY_AUTH_DATA* auth, PROXY_AUTH_TYPE type);
int ExecuteProxyAuthByType(PROXY_AUTH_INFO_PACK* pack);

}  // extern "C"
