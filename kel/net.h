// IPv4 and IPv6 address literals: an IPv4 address is four decimal octets, an IPv6
// address eight 16-bit groups, most significant first; a port of -1 means
// none was given.
#pragma once

#include <cstdint>
#include <string>

namespace kel {

class Net {
public:
    static bool IsIPv4(const std::string& text);
    static bool IsIPv6(const std::string& text);
    // "a.b.c.d" or "a.b.c.d:port"; 0 or -1.
    static int ParseIPv4(const std::string& text, uint32_t out[4], int& port);
    // "addr", "[addr]" or "[addr]:port", with an optional dotted IPv4 tail; 0 or -1.
    static int ParseIPv6(const std::string& text, uint32_t out[8], int& port);
    // The canonical text of a literal without a port ("010.0.0.1" gives
    // "10.0.0.1", "[::1]" gives "::1"), or empty when the text is none: the
    // text a connect hands to the resolver, so it reaches what was checked.
    static std::string CanonicalIPv4(const std::string& text);
    static std::string CanonicalIPv6(const std::string& text);
    // 10/8, 172.16/12, 192.168/16.
    static bool IsLocalAddressv4(const uint32_t parts[4]);
    // fc00::/7.
    static bool IsLocalAddressv6(const uint32_t groups[8]);
};

}  // namespace kel
