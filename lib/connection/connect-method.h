// ConnectMethod: how an address was reached. The low four bits name the
// kind of address, 0x10 marks a proxy tunnel and 0x100 the relay service.
#pragma once

#include <cstdint>

typedef uint32_t ConnectMethod;

enum ConnectMethodBits : uint32_t {
    CONNECT_METHOD_NONE = 0,
    CONNECT_METHOD_LAN = 1,
    CONNECT_METHOD_WAN = 2,
    CONNECT_METHOD_DN = 3,
    CONNECT_METHOD_HOLE_PUNCH = 4,
    CONNECT_METHOD_RELAY = 5,
    CONNECT_METHOD_KIND_MASK = 0xF,
    CONNECT_METHOD_PROXY = 0x10,
    CONNECT_METHOD_FARLACE = 0x100,
};

bool IsLANConnect(ConnectMethod method);
bool IsWANConnect(ConnectMethod method);
bool IsDNConnect(ConnectMethod method);
bool IsHolePunchConnect(ConnectMethod method);
bool IsRelayConnect(ConnectMethod method);
bool IsProxyConnect(ConnectMethod method);
bool IsFarlace(ConnectMethod method);
void SetProxyConnect(ConnectMethod& method);
void SetFarlace(ConnectMethod& method);
