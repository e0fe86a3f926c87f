/*
 * Turns IPv4 and IPv6 literals into numbers and back into one standard spelling. ParseIPv4 and
 * ParseIPv6 do the checking; the other text functions call them and keep the verdict or rebuild
 * the text. ParseIPv6 first rewrites a dotted tail as two hex groups with the help of ParseIPv4,
 * then strips brackets and port and leaves the groups to parse_ipv6_ip. No state is shared, and
 * the parsers write their outputs only on success.
 */
#include "kel/net.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netinet/in.h>
#include <vector>

namespace kel {

namespace {

// The caller must have checked c with isxdigit: whatever is not 0-9 or a-f is computed as A-F.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Eight groups from the address text of an IPv6 literal (no brackets, no port).
int parse_ipv6_ip(const std::string& s, uint32_t out[8]) {
    const size_t n = s.size();
    size_t i = 0;
    // Moves i past the hex digits and returns how many there were: 0 for none, -1 at a fifth
    // digit, which keeps a group within 0xFFFF.
    auto readGroup = [&](uint32_t& g) -> int {
        size_t start = i;
        uint32_t v = 0;
        while (i < n && std::isxdigit(static_cast<unsigned char>(s[i]))) {
            if (i - start >= 4) return -1;
            v = v * 16 + static_cast<uint32_t>(hexValue(s[i]));
            ++i;
        }
        g = v;
        return static_cast<int>(i - start);
    };

    std::vector<uint32_t> first, second;
    bool doubleColon = false;
    if (n > 0 && s[0] == ':') {
        doubleColon = true;
        i = (n > 1 && s[1] == ':') ? 2 : 1;
    } else {
        while (first.size() < 8) {
            uint32_t g;
            int c = readGroup(g);
            if (c < 0) return -1;
            if (c == 0) {
                // The colon after a group is already consumed, so an empty group followed by a
                // colon means "::". For "1::2", first holds 1 and the loop further down collects
                // 2.
                if (!first.empty() && i < n && s[i] == ':') {
                    doubleColon = true;
                    ++i;
                    break;
                }
                return -1;
            }
            first.push_back(g);
            if (i == n) break;
            if (s[i] != ':') return -1;
            ++i;
            // A single colon at the end, as in "1:2:", promises a group that never comes.
            if (i == n) return -1;
        }
    }
    if (!doubleColon) {
        if (first.size() != 8 || i != n) return -1;
    } else {
        while (i < n) {
            uint32_t g;
            if (readGroup(g) <= 0) return -1;
            second.push_back(g);
            // Beside a "::" at most seven groups may be written, so it stands for at least one
            // zero group.
            if (first.size() + second.size() > 7) return -1;
            if (i == n) break;
            if (s[i] != ':') return -1;
            ++i;
            if (i == n) return -1;
        }
        if (first.size() + second.size() > 7) return -1;
    }
    size_t k = 0;
    for (uint32_t g : first)
        out[k++] = g;
    // The gap takes whatever the written groups leave of eight: "1::2" becomes 1, six zeros, 2.
    while (k < 8 - second.size())
        out[k++] = 0;
    for (uint32_t g : second)
        out[k++] = g;
    return 0;
}

// A decimal port with nothing after it, 0..65535.
bool parsePort(const std::string& text, int& port) {
    // Five digits keep v at 99999 or below, so the int cannot overflow before the range check.
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

int Net::ParseIPv4(const std::string& text, uint32_t out[4], int& port) {
    // Strictly decimal digits, one to three an octet: no sign, no blank, no hex.
    // A leading zero stays decimal ("010" is ten); the connect helpers pass
    // on the canonical text, so the resolver never reads it as octal.
    uint32_t parts[4];
    size_t i = 0;
    const size_t n = text.size();
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= n || text[i] != '.') return -1;
            ++i;
        }
        size_t start = i;
        uint32_t v = 0;
        // Three digits bound v to 999. A fourth digit stays unread and fails the next separator
        // check: "1.2.3.1234" stops at the 4, where only a colon or the end is accepted.
        while (i < n && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
        }
        if (i == start || v > 255) return -1;
        parts[k] = v;
    }
    int p = -1;
    if (i < n) {
        if (text[i] != ':' || !parsePort(text.substr(i + 1), p)) return -1;
    }
    for (int k = 0; k < 4; ++k)
        out[k] = parts[k];
    port = p;
    return 0;
}

int Net::ParseIPv6(const std::string& text, uint32_t out[8], int& port) {
    std::string copy = text;
    size_t bracket = copy.rfind(']');
    // Looking for the tail only before the bracket keeps the port's colon in "[::1]:80" out of the
    // search.
    size_t end = bracket == std::string::npos ? copy.size() : bracket;
    if (end > 0) {
        size_t colon = copy.rfind(':', end - 1);
        if (colon != std::string::npos) {
            std::string tail = copy.substr(colon + 1, end - colon - 1);
            uint32_t v4[4];
            int p;
            if (ParseIPv4(tail, v4, p) == 0 && p == -1) {
                char groups[32];
                std::snprintf(groups, sizeof(groups), "%x%02x:%x%02x", v4[0], v4[1], v4[2], v4[3]);
                copy = copy.substr(0, colon + 1) + groups + copy.substr(end);
            }
        }
    }
    if (copy.size() > 128) copy.resize(128);

    std::string address;
    int p = -1;
    if (!copy.empty() && copy[0] == '[') {
        size_t close = copy.find(']');
        if (close == std::string::npos) return -1;
        address = copy.substr(1, close - 1);
        std::string after = copy.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':' || !parsePort(after.substr(1), p)) return -1;
        }
    } else {
        // Without brackets a port cannot be told from a group, so every colon belongs to the
        // address: "::1:80" ends in the groups 1 and 0x80, and port is -1.
        if (copy.size() > 63) return -1;
        for (char c : copy) {
            if (c != ':' && !std::isxdigit(static_cast<unsigned char>(c))) return -1;
        }
        address = copy;
    }
    uint32_t groups[8];
    if (parse_ipv6_ip(address, groups) != 0) return -1;
    for (int i = 0; i < 8; ++i)
        out[i] = groups[i];
    port = p;
    return 0;
}

bool Net::IsIPv4(const std::string& text) {
    uint32_t out[4];
    int port;
    return ParseIPv4(text, out, port) == 0;
}

bool Net::IsIPv6(const std::string& text) {
    uint32_t out[8];
    int port;
    return ParseIPv6(text, out, port) == 0;
}

std::string Net::CanonicalIPv4(const std::string& text) {
    uint32_t parts[4];
    int port = -1;
    if (ParseIPv4(text, parts, port) != 0 || port != -1) return std::string();
    char out[16];
    std::snprintf(out, sizeof(out), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return out;
}

std::string Net::CanonicalIPv6(const std::string& text) {
    uint32_t groups[8];
    int port = -1;
    if (ParseIPv6(text, groups, port) != 0 || port != -1) return std::string();
    struct in6_addr addr {};
    for (int i = 0; i < 8; ++i) {
        // in6_addr holds network byte order, high byte first: group 0x2001 is stored as 0x20,
        // 0x01.
        addr.s6_addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        addr.s6_addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    char out[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &addr, out, sizeof(out)) == nullptr) return std::string();
    return out;
}

bool Net::IsLocalAddressv4(const uint32_t p[4]) {
    return p[0] == 10 || (p[0] == 172 && p[1] >= 16 && p[1] <= 31) || (p[0] == 192 && p[1] == 168);
}

// The mask ignores the lowest bit of the top byte, so both fc and fd prefixes match, while fe80
// leaves 0xFE00 and does not.
bool Net::IsLocalAddressv6(const uint32_t g[8]) { return (g[0] & 0xFE00) == 0xFC00; }

}  // namespace kel
