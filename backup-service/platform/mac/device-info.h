// Description of the Mac recovery-daemon runs on: macOS version, kernel
// architecture, memory, processor count, the smallest physical MAC address
// and a stable device identifier. Collected once by initialize(), then read
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

class DeviceInfoImpl;

class DeviceInfo {
public:
    static DeviceInfo* getInstance();

    // Sets up the daemon's default log and collects the description. 0 / -1.
    int initialize();

    std::string getOsArch();  // "x64" on Intel, else "arm"
    bool isArm();
    int getMajorVersion();  // 10->1, 11->2, 12->3, 13->4, 14->5, 15->6, 26->7, else 0
    std::string getFullVersion();
    std::string getOsVersion();
    std::string getOsDistro();
    std::string getUuid();
    int getCpuNumber();
    int getMemorySize();  // MiB
    std::string getMacAddress();
    std::string getKernelVersion();  // always empty
    int getPlatform();               // always 3
    std::string getComputerName();
    std::vector<std::string> getIpList();

    ~DeviceInfo();
    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

private:
    DeviceInfo();
    std::unique_ptr<DeviceInfoImpl> m_impl;
};
