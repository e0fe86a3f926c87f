// sysctlbyname and getifaddrs as macOS offers them, over a JSON
// configuration (sys-info-config.h) or the host's own values.
#include "sys-info-config.h"
#include "net/if_dl.h"
#include "sys/sysctl.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs afresh on each sysctlbyname and getifaddrs call, so a test can change the file between two
// calls. The result is always a JSON object, which the lookups by member name in the callers
// depend on. An unset or empty variable, an unreadable file, a parse error or a root that is not
// an object all give an empty object, and that sends the callers on to the host's values.
Json::Value loadConfig() {
    const char* path = std::getenv(STOWMERE_MAC_STATE_ENV);
    if (path == nullptr || *path == '\0') {
        return Json::Value(Json::objectValue);
    }
    std::ifstream in(path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        return Json::Value(Json::objectValue);
    }
    // A "sysinfo" member of another type is passed over, and the whole document serves as the
    // configuration.
    if (root.isMember("sysinfo") && root["sysinfo"].isObject()) {
        return root["sysinfo"];
    }
    return root;
}

// errno configured to fail `name`, 0 when it should succeed.
int configuredFailure(const Json::Value& config, const char* name) {
    const Json::Value& fail = config["fail"];
    if (fail.isObject() && fail.isMember(name)) {
        const Json::Value& v = fail[name];
        // Being listed is enough to fail: {"hw.memsize": 5} gives errno 5, while a zero, negative
        // or non-integer entry gives EIO.
        return v.isInt() && v.asInt() > 0 ? v.asInt() : EIO;
    }
    return 0;
}

// Names whose size query must answer 8 even when the value would fit in 32 bits.
bool isEightByteName(const std::string& name) {
    return name == "hw.memsize" || name == "hw.cpufrequency" || name == "hw.l2cachesize";
}

// Follows the two-call pattern of sysctl: a null oldp only asks for the size, and a second call
// fetches the bytes. oldlenp is needed in both cases. When the buffer is too small nothing is
// written, neither to oldp nor to *oldlenp.
int copyOut(const void* value, size_t size, void* oldp, size_t* oldlenp) {
    if (oldlenp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (oldp == nullptr) {
        *oldlenp = size;
        return 0;
    }
    if (*oldlenp < size) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, value, size);
    *oldlenp = size;
    return 0;
}

// Picks the width from the name, the value and the caller's buffer, then leaves the copying to
// copyOut. A configured hw.memsize of 17179869184 exceeds UINT32_MAX and always takes eight bytes,
// so a four-byte buffer gets ENOMEM. A value of 1073741824 for the same name fits and is written
// as four bytes into such a buffer, though a size query still reports 8.
int copyInteger(const std::string& name, uint64_t value, void* oldp, size_t* oldlenp) {
    // A four-byte request for a value that fits is answered in four bytes,
    // as macOS does for the int-typed names.
    bool eight = isEightByteName(name) || value > UINT32_MAX;
    if (oldp != nullptr && oldlenp != nullptr && *oldlenp == sizeof(uint32_t) && value <= UINT32_MAX) {
        eight = false;
    }
    if (eight) {
        return copyOut(&value, sizeof(value), oldp, oldlenp);
    }
    // Narrowing loses nothing: eight is false only when the value is at most UINT32_MAX.
    uint32_t narrow = static_cast<uint32_t>(value);
    return copyOut(&narrow, sizeof(narrow), oldp, oldlenp);
}

// Returns false both for a name it does not know and when sysconf gives no usable number;
// sysctlbyname turns either into ENOENT.
bool hostValue(const std::string& name, uint64_t& value) {
    if (name == "hw.memsize") {
        long pages = sysconf(_SC_PHYS_PAGES);
        long size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || size <= 0) {
            return false;
        }
        // Both factors are widened before the multiplication, so the product is not limited to the
        // width of long: 4194304 pages of 4096 bytes give 17179869184.
        value = static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
        return true;
    }
    // All four names get the count of online processors; physical and logical ones are not told
    // apart.
    if (name == "hw.logicalcpu" || name == "hw.physicalcpu" || name == "hw.ncpu" || name == "hw.activecpu") {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n <= 0) {
            return false;
        }
        value = static_cast<uint64_t>(n);
        return true;
    }
    return false;
}

// One entry of a listing, with everything it points to in one allocation.
struct Entry {
    // Must stay the first member: freeifaddrs turns an ifaddrs pointer back into the Entry and
    // hands it to free.
    struct ifaddrs ifa;
    char name[IF_NAMESIZE + 1];
    union {
        struct sockaddr_storage storage;
        // Room for the header, the interface name and up to 16 address bytes written behind it by
        // setLinkAddress.
        unsigned char raw[sizeof(struct sockaddr_dl) + IF_NAMESIZE + 32];
    } addr;
};

Entry* newEntry(const char* name, unsigned int flags) {
    // The zeroed memory leaves ifa_next, the netmask and the other pointers null, so a list is
    // properly ended after each append.
    Entry* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (e == nullptr) {
        return nullptr;
    }
    // Longer names are cut to IF_NAMESIZE characters, the length for which the address buffer has
    // room.
    std::snprintf(e->name, sizeof(e->name), "%s", name);
    e->ifa.ifa_name = e->name;
    e->ifa.ifa_flags = flags;
    e->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&e->addr);
    return e;
}

// Stores the name without a terminator and the hardware address right behind it, so readers must
// use sdl_nlen to find the address. For "en0" the name takes bytes 0 to 2 of sdl_data and a
// six-byte address bytes 3 to 8.
void setLinkAddress(Entry* e, const unsigned char* mac, size_t len) {
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(e->addr.raw);
    size_t nlen = std::strlen(e->name);
    if (len > 16) {
        len = 16;
    }
    sdl->sdl_family = AF_LINK;
    sdl->sdl_nlen = static_cast<unsigned char>(nlen);
    sdl->sdl_alen = static_cast<unsigned char>(len);
    sdl->sdl_type = 6;  // ethernet
    std::memcpy(sdl->sdl_data, e->name, nlen);
    std::memcpy(sdl->sdl_data + nlen, mac, len);
}

bool parseMac(const std::string& text, unsigned char out[6]) {
    unsigned int b[6];
    char tail;
    // The extra %c catches trailing text: "3C:22:FB:01:02:03" converts six fields, the same text
    // with an "x" behind it seven, and is refused. On refusal out is untouched, so the caller's
    // zeros remain.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) {
        out[i] = static_cast<unsigned char>(b[i]);
    }
    return true;
}

// tail points at the link to fill next, at first the list head itself, so the first entry needs no
// special case.
void append(struct ifaddrs**& tail, Entry* e) {
    *tail = &e->ifa;
    tail = &e->ifa.ifa_next;
}

// Each named interface gives one link-level entry, even without a "mac" or "addresses", followed
// by one entry for each address that parses.
int listFromConfig(const Json::Value& interfaces, struct ifaddrs** ifap) {
    struct ifaddrs* head = nullptr;
    struct ifaddrs** tail = &head;
    for (const Json::Value& itf : interfaces) {
        if (!itf.isObject() || !itf["name"].isString()) {
            continue;
        }
        std::string name = itf["name"].asString();
        unsigned int flags = IFF_UP | IFF_RUNNING;
        if (name.rfind("lo", 0) == 0) {
            flags |= IFF_LOOPBACK;
        }
        Entry* link = newEntry(name.c_str(), flags);
        if (link == nullptr) {
            freeifaddrs(head);
            errno = ENOMEM;
            return -1;
        }
        unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
        if (itf["mac"].isString()) {
            parseMac(itf["mac"].asString(), mac);
        }
        setLinkAddress(link, mac, sizeof(mac));
        append(tail, link);
        for (const Json::Value& address : itf["addresses"]) {
            if (!address.isString()) {
                continue;
            }
            Entry* e = newEntry(name.c_str(), flags);
            if (e == nullptr) {
                freeifaddrs(head);
                errno = ENOMEM;
                return -1;
            }
            std::string text = address.asString();
            auto* in4 = reinterpret_cast<struct sockaddr_in*>(&e->addr.storage);
            auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&e->addr.storage);
            if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
                in4->sin_family = AF_INET;
            } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
                in6->sin6_family = AF_INET6;
            } else {
                // Text that is neither IPv4 nor IPv6 is dropped; the entry is not linked yet, so
                // it is freed on its own.
                std::free(e);
                continue;
            }
            append(tail, e);
        }
    }
    *ifap = head;
    return 0;
}

using GetIfAddrsFn = int (*)(struct ifaddrs**);
using FreeIfAddrsFn = void (*)(struct ifaddrs*);

// The host's own listing, with its packet-family entries turned into the
// link-level entries that macOS reports.
int listFromHost(struct ifaddrs** ifap) {
    // This library defines getifaddrs itself, so a plain call would come back here; RTLD_NEXT
    // finds the next definition, the C library's.
    auto real = reinterpret_cast<GetIfAddrsFn>(dlsym(RTLD_NEXT, "getifaddrs"));
    auto realFree = reinterpret_cast<FreeIfAddrsFn>(dlsym(RTLD_NEXT, "freeifaddrs"));
    if (real == nullptr || realFree == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    struct ifaddrs* list = nullptr;
    if (real(&list) != 0) {
        return -1;
    }
    struct ifaddrs* head = nullptr;
    struct ifaddrs** tail = &head;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) {
            continue;
        }
        int family = it->ifa_addr->sa_family;
        if (family != AF_PACKET && family != AF_INET && family != AF_INET6) {
            continue;
        }
        Entry* e = newEntry(it->ifa_name, it->ifa_flags);
        if (e == nullptr) {
            // Each list goes back to the function that matches its allocator, and errno is set
            // last so that the frees cannot change it.
            realFree(list);
            freeifaddrs(head);
            errno = ENOMEM;
            return -1;
        }
        if (family == AF_PACKET) {
            auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
            setLinkAddress(e, ll->sll_addr, ll->sll_halen);
        } else {
            size_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            std::memcpy(&e->addr.storage, it->ifa_addr, len);
        }
        append(tail, e);
    }
    realFree(list);
    *ifap = head;
    return 0;
}

}  // namespace

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
    (void)newlen;
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Refused before the configuration is read, so EPERM comes even for unknown names or names set
    // to fail.
    if (newp != nullptr) {
        errno = EPERM;
        return -1;
    }
    Json::Value config = loadConfig();
    if (int err = configuredFailure(config, name)) {
        errno = err;
        return -1;
    }
    const Json::Value& values = config["sysctl"];
    if (values.isObject() && values.isMember(name)) {
        const Json::Value& v = values[name];
        if (v.isString()) {
            std::string text = v.asString();
            // The terminator counts: "14.2.1" needs 7 bytes.
            return copyOut(text.c_str(), text.size() + 1, oldp, oldlenp);
        }
        if (v.isUInt64()) {
            return copyInteger(name, v.asUInt64(), oldp, oldlenp);
        }
        // A configured negative number, boolean, array or object is reported as unknown, without
        // trying the host's value.
        errno = ENOENT;
        return -1;
    }
    uint64_t value = 0;
    if (hostValue(name, value)) {
        return copyInteger(name, value, oldp, oldlenp);
    }
    errno = ENOENT;
    return -1;
}

// The result is null on every failure past the argument check. An empty "interfaces" array
// succeeds with a null list; only a missing or non-array one leads to the host's interfaces.
extern "C" int getifaddrs(struct ifaddrs** ifap) noexcept {
    if (ifap == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *ifap = nullptr;
    Json::Value config = loadConfig();
    if (int err = configuredFailure(config, "getifaddrs")) {
        errno = err;
        return -1;
    }
    if (config["interfaces"].isArray()) {
        return listFromConfig(config["interfaces"], ifap);
    }
    return listFromHost(ifap);
}

extern "C" void freeifaddrs(struct ifaddrs* ifa) noexcept {
    while (ifa != nullptr) {
        // Read before the free, since the link lies inside the memory being released.
        struct ifaddrs* next = ifa->ifa_next;
        // Every entry is the head of its own Entry allocation.
        std::free(reinterpret_cast<Entry*>(ifa));
        ifa = next;
    }
}
