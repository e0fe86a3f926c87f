/*
 * Gathers facts about the Mac it runs on by mixing shell commands, sysctl calls and the network
 * interface list, and serves them through one process-wide object. A single initialize() run sets
 * up the log first, then fills the shared fields and settles the identifier while holding a mutex;
 * the getters for those fields take the same mutex and hand out copies. The identifier comes from
 * a stored file, else the hardware serial number, else a MAC address. MAC address, computer name
 * and IP list are not cached but looked up again on each call.
 */
#include "backup-service/platform/mac/device-info.h"

#include "core/lib/log/logger.h"
#include "lib/executor/executor.h"
#include "lib/paths.h"
#include "lib/utility/file-op.h"
#include "lib/utility/utility.h"

#include <ifaddrs.h>
#include <net/if_dl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kComponent = "default_component";
const char* const kIdentifierFolder = "/etc/Tarvelon";
const char* const kIdentifierFile = "/etc/Tarvelon/CustomUUID.conf";
// For a line such as "Serial Number (system): ABC", the first cut leaves " ABC" and the second,
// splitting at the space, "ABC". A shell pipeline reports the status of its last command, so a
// grep without a match still ends in success with empty output; initializeUuid() therefore tests
// the text as well as the status.
const char* const kSerialCommand = "system_profiler SPHardwareDataType | grep Serial | cut -d ':' -f2 | cut -d ' ' -f2";

// Strips the key that sysctl prints before the value: "kern.osproductversion: 14.5" becomes
// "14.5". Text without a space comes back whole.
std::string afterFirstSpace(const std::string& text) {
    size_t space = text.find(' ');
    return space == std::string::npos ? text : text.substr(space + 1);
}

// Without a newline find() gives npos, and substr() then keeps the whole text.
std::string upToNewline(const std::string& text) { return text.substr(0, text.find('\n')); }

// Text that std::stoi cannot parse, empty text included, gives 0 just like an unlisted version, so
// no exception reaches initialize(). The listed majors match the set in getOsTypeFromMajor(); a
// new release has to be added to both.
int majorCode(const std::string& major) {
    int number = 0;
    try {
        number = std::stoi(major);
    } catch (...) {
        return 0;
    }
    switch (number) {
        case 10:
            return 1;
        case 11:
            return 2;
        case 12:
            return 3;
        case 13:
            return 4;
        case 14:
            return 5;
        case 15:
            return 6;
        case 26:
            return 7;
        default:
            return 0;
    }
}

}  // namespace

// State behind DeviceInfo, whose getters lock the mutex and read the fields directly.
class DeviceInfoImpl {
public:
    int initialize();
    // Expects the caller to hold the mutex, since it writes uuid without locking.
    int initializeUuid();
    std::string getMacAddress();
    static std::string getOsTypeFromMajor(const std::string& major);

    // Guards the fields below. It is not recursive, so code running inside initialize() must not
    // call a getter that locks it.
    std::mutex mutex;
    int cpuNumber = 0;
    int memorySize = 0;
    std::string osVersion;
    std::string osDistro;
    bool isX86 = false;
    bool isArm = false;
    std::string uuid;
    int majorVersion = 0;
    std::string fullVersion;
};

// An unlisted major loses its number: "14" gives "Mac OS 14", "16" just "Mac".
std::string DeviceInfoImpl::getOsTypeFromMajor(const std::string& major) {
    static const std::set<std::string> known = {"10", "11", "12", "13", "14", "15", "26"};
    if (known.count(major) != 0) {
        return "Mac OS " + major;
    }
    return "Mac";
}

// The lock is held through the external commands, so getters on other threads wait until
// collection ends. An early -1 keeps whatever fields were already stored.
int DeviceInfoImpl::initialize() {
    std::lock_guard<std::mutex> lock(mutex);
    Paths& paths = Paths::getInstance();
    const std::string logFolder = paths.getWorkingSpacePath() + "/log";
    const std::string logFile = logFolder + "/log.txt";
    const std::string levelFile = paths.getAppFolderPath() + "/service.debug";

    // The log folder has to exist before the logger is pointed at a file in it.
    if (!IsFileExist(logFolder) && FSMKDirP(logFolder) != 0) {
        return -1;
    }
    if (Logger::Initialize(Logger::TYPE_FILE, logFile, levelFile, "", 70, 1, Logger::DEFAULT_NAME) != 0) {
        TARV_LOG(ERROR, kComponent, "initialize log failed\n");
        return -1;
    }
    TARV_LOG(INFO, kComponent, "initialize log at '%s' '%s'\n", logFile.c_str(), levelFile.c_str());

    Executor executor;
    CommandResult version = executor.executeCmd("sysctl kern.osproductversion", 1, 0, true, true);
    if (version.ret != 0) {
        TARV_LOG(ERROR, kComponent, "get kern.osproductversion failed");
        return -1;
    }
    std::string versionText = afterFirstSpace(version.output);

    CommandResult kernel = executor.executeCmd("sysctl kern.version", 1, 0, true, true);
    if (kernel.ret != 0) {
        TARV_LOG(ERROR, kComponent, "get kern.version failed");
        return -1;
    }
    std::string kernelText = afterFirstSpace(kernel.output);

    uint64_t memsize = 0;
    size_t len = sizeof(memsize);
    if (sysctlbyname("hw.memsize", &memsize, &len, nullptr, 0) != 0) {
        TARV_LOG(ERROR, kComponent, "get hw.memsize failed");
        return -1;
    }
    // Bytes to MiB: 17179869184 >> 20 is 16384 for 16 GiB.
    memorySize = static_cast<int>(memsize >> 20);

    int32_t cpus = 0;
    // sysctlbyname() writes the returned size back into len, so it is set again for the smaller
    // 4-byte value.
    len = sizeof(cpus);
    if (sysctlbyname("hw.logicalcpu", &cpus, &len, nullptr, 0) != 0) {
        TARV_LOG(ERROR, kComponent, "get hw.physicalcpu failed");
        return -1;
    }
    cpuNumber = cpus;

    fullVersion = upToNewline(versionText);
    // "14.5" gives "14"; a version without a dot is taken whole.
    const std::string major = fullVersion.substr(0, fullVersion.find('.'));
    kernelText = upToNewline(kernelText);

    initializeUuid();
    // initializeUuid() returns 0 even when it finds nothing, so an empty uuid is the sign of
    // failure.
    if (uuid.empty()) {
        TARV_LOG(ERROR, kComponent, "get productName failed");
        return -1;
    }
    TARV_LOG(INFO, kComponent, "UUID is NOW %s\n", uuid.c_str());

    isX86 = kernelText.find("X86_64") != std::string::npos;
    isArm = kernelText.find("ARM") != std::string::npos;
    majorVersion = majorCode(major);
    osDistro = getOsTypeFromMajor(major);
    // Major 14 on an ARM kernel gives "Mac OS 14(64-bit)(arm)".
    osVersion = osDistro + ((isX86 || isArm) ? "(64-bit)" : "(32-bit)") + (isArm ? "(arm)" : "(intel)");
    return 0;
}

int DeviceInfoImpl::initializeUuid() {
    // A repeated initialize() looks the identifier up afresh.
    uuid.clear();
    const std::string mac = getMacAddress();
    TARV_LOG(INFO, kComponent, "MAC address used by SFB: %s (smallest MAC in lexicographical order).\n", mac.c_str());
    Paths& paths = Paths::getInstance();
    const std::string file = paths.rooted(kIdentifierFile);
    // A stored identifier wins over the serial number, which is queried only if the file is absent
    // or yields nothing.
    if (IsFileExist(file)) {
        if (!readConfigUuid(file, mac, uuid)) {
            TARV_LOG(ERROR, kComponent, "Failed to read confiug mac uuid file, deleting %s\n", file.c_str());
            uuid.clear();
            // With the unreadable file gone, this run goes on to the serial number and the MAC
            // fallback can write a new file.
            std::remove(file.c_str());
        }
    }
    if (uuid.empty()) {
        Executor executor;
        CommandResult serial = executor.executeCmd(kSerialCommand, 3, 0, true, true);
        if (serial.ret != 0) {
            TARV_LOG(ERROR, kComponent, "get productName failed");
        } else {
            uuid = upToNewline(serial.output);
        }
    }
    if (uuid.empty()) {
        TARV_LOG(INFO, kComponent, "Failed to get BIOS from SPHardwareDataType , fall back to MAC address\n");
        // Set before the file is written, so a folder that cannot be created costs only the stored
        // copy and not the identifier. A serial number is never written to the file.
        uuid = mac;
        if (!mac.empty()) {
            const std::string folder = paths.rooted(kIdentifierFolder);
            struct stat st;
            // stat() comes first because mkdir() also fails on a folder that already exists.
            if (stat(folder.c_str(), &st) != 0 && mkdir(folder.c_str(), 0755) != 0) {
                TARV_LOG(ERROR, kComponent, "Failed to mkdir: %s\n", folder.c_str());
            } else {
                writeConfigUuid(file, mac);
            }
        } else {
            TARV_LOG(ERROR, kComponent, "Failed to get the MAC address\n");
        }
    }
    return 0;
}

// Touches no fields, so it runs with or without the mutex held. Sorted sets make the result
// independent of the order in which interfaces are listed.
std::string DeviceInfoImpl::getMacAddress() {
    // Leading three bytes that mark virtual adapters, in the same upper-case form as the text
    // built below; a lower-case entry would never match.
    static const std::vector<std::string> virtual_mac = {"00:05:69", "00:0C:29", "00:50:56", "00:1C:42",
                                                         "00:03:FF", "00:0F:4B", "00:16:3E", "08:00:27"};
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TARV_LOG(ERROR, kComponent, "Fail to get network interfaces with errno %d", errno);
        return "";
    }
    std::set<std::string> physical;
    std::set<std::string> virtuals;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_LINK) {
            continue;
        }
        const auto* sdl = reinterpret_cast<const struct sockaddr_dl*>(it->ifa_addr);
        // Only a six-byte link-level address has six bytes to read.
        if (sdl->sdl_alen != 6) {
            continue;
        }
        const auto* b = reinterpret_cast<const unsigned char*>(LLADDR(sdl));
        if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) {
            continue;
        }
        // Six pairs of digits, five colons and the terminator make 18.
        char text[18];
        std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        TARV_LOG(INFO, kComponent, "found MAC: %s", text);
        bool isVirtual = false;
        for (const std::string& prefix : virtual_mac) {
            if (std::string(text).rfind(prefix, 0) == 0) {
                isVirtual = true;
                break;
            }
        }
        (isVirtual ? virtuals : physical).insert(text);
    }
    freeifaddrs(list);
    if (!physical.empty()) {
        return *physical.begin();
    }
    // Virtual addresses count only when no physical one was found, as can happen inside a virtual
    // machine.
    if (!virtuals.empty()) {
        return *virtuals.begin();
    }
    return "";
}

DeviceInfo::DeviceInfo() : m_impl(std::make_unique<DeviceInfoImpl>()) {}
// Defined here because unique_ptr needs the complete DeviceInfoImpl to delete it, and the header
// only declares that type.
DeviceInfo::~DeviceInfo() = default;

DeviceInfo* DeviceInfo::getInstance() {
    // Built on the first call; C++ makes this initialization safe when several threads arrive
    // together.
    static DeviceInfo instance;
    return &instance;
}

int DeviceInfo::initialize() { return m_impl->initialize(); }

std::string DeviceInfo::getOsArch() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->isX86 ? "x64" : "arm";
}

bool DeviceInfo::isArm() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->isArm;
}

int DeviceInfo::getMajorVersion() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->majorVersion;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// initialize().
std::string DeviceInfo::getFullVersion() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->fullVersion;
}

std::string DeviceInfo::getOsVersion() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->osVersion;
}

std::string DeviceInfo::getOsDistro() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->osDistro;
}

std::string DeviceInfo::getUuid() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->uuid;
}

int DeviceInfo::getCpuNumber() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->cpuNumber;
}

int DeviceInfo::getMemorySize() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->memorySize;
}

// Lists the interfaces afresh without locking, so the answer can differ from a MAC address kept
// earlier as uuid.
std::string DeviceInfo::getMacAddress() { return m_impl->getMacAddress(); }

std::string DeviceInfo::getKernelVersion() { return ""; }

int DeviceInfo::getPlatform() { return 3; }

std::string DeviceInfo::getComputerName() {
    const char* command = "scutil --get ComputerName";
    FILE* pipe = popen(command, "r");
    if (pipe == nullptr) {
        TARV_LOG(ERROR, kComponent, "popen() failed");
        return "";
    }
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof(buffer), pipe);
    // A full buffer is only warned about, and the first 1024 bytes are still used.
    if (n == sizeof(buffer)) {
        TARV_LOG(WARNING, kComponent, "buffer size too small");
    } else if (std::ferror(pipe)) {
        TARV_LOG(ERROR, kComponent, "fread error");
        pclose(pipe);
        return "";
    }
    // A nonzero status discards the output, even if something was read.
    int status = pclose(pipe);
    if (status != 0) {
        TARV_LOG(ERROR, kComponent, "exec command '%s' failed, errno %d", command, status);
        return "";
    }
    return upToNewline(std::string(buffer, n));
}

std::vector<std::string> DeviceInfo::getIpList() {
    std::vector<std::string> ips;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        TARV_LOG(ERROR, kComponent, "failed to get ifaddrs(%d)\n", errno);
        return ips;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) {
            continue;
        }
        int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        // getnameinfo() needs the length of the concrete address structure, which differs between
        // IPv4 and IPv6.
        socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        char host[1024];
        int rc = getnameinfo(it->ifa_addr, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            TARV_LOG(ERROR, kComponent, "failed to get name info(%d)\n", rc);
            // One address that cannot be converted is left out and the rest are still returned.
            // Loopback addresses are not filtered.
            continue;
        }
        ips.emplace_back(host);
    }
    freeifaddrs(list);
    return ips;
}
