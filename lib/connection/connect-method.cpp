/*
 * Reads and sets the parts of a ConnectMethod value. The address kind is a number in the low bits,
 * so it is masked and compared whole, while proxy and Farlace are independent flags: 0x15 is a
 * relay address through a proxy.
 */
#include "lib/connection/connect-method.h"

namespace {
uint32_t Kind(ConnectMethod method) { return method & CONNECT_METHOD_KIND_MASK; }
}  // namespace

bool IsLANConnect(ConnectMethod method) { return Kind(method) == CONNECT_METHOD_LAN; }
bool IsWANConnect(ConnectMethod method) { return Kind(method) == CONNECT_METHOD_WAN; }
bool IsDNConnect(ConnectMethod method) { return Kind(method) == CONNECT_METHOD_DN; }
bool IsHolePunchConnect(ConnectMethod method) { return Kind(method) == CONNECT_METHOD_HOLE_PUNCH; }
bool IsRelayConnect(ConnectMethod method) { return Kind(method) == CONNECT_METHOD_RELAY; }
bool IsProxyConnect(ConnectMethod method) { return (method & CONNECT_METHOD_PROXY) != 0; }
bool IsFarlace(ConnectMethod method) { return (method & CONNECT_METHOD_FARLACE) != 0; }
void SetProxyConnect(ConnectMethod& method) { method |= CONNECT_METHOD_PROXY; }
void SetFarlace(ConnectMethod& method) { method |= CONNECT_METHOD_FARLACE; }
