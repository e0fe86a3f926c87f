// The simulated kernel: loads kernel-extension bundles, serves user clients
// to other processes over the IOKit socket under the root, and shows every
// block device that registers as a whole disk "diskN" of the simulated Mac
// (in its state file, for diskutil) served as an NBD export.
//
// State sections written (under the state file's lock):
//   "disks": [{"identifier": "diskN", "size", "block_size": 512, "content": "",
//              "bus_protocol": "Virtual Interface", "vendor", "media_name",
//              "writable", "nbd_socket", "simulated_kernel": true}]
// State read: "admin_uids": [uid, ...]  users other than root whose tasks may
//   open administrator-only user clients (default: the kernel's own user).
//   "failing_methods": [selector, ...]  method calls a user client answers
//   with kIOReturnError, without running them (read when the client opens).
#pragma once

#include <IOKit/IOKernelHost.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nbd-export.h"

namespace simkernel {

struct LoadedBundle {
    std::string identifier;
    std::string version;
    std::string path;
    void* module = nullptr;
    std::vector<IOService*> services;
};

class SimKernel {
public:
    explicit SimKernel(std::string root);
    ~SimKernel();
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // Listens on the IOKit socket; false with a reason.
    bool start(std::string& error);
    // Unloads everything: clients died, services terminated, disks gone.
    void shutdown();

    // Loads a bundle folder: its Info.plist, its module, its personalities.
    // An identifier already loaded is success.
    bool loadBundle(const std::string& path, LoadedBundle& out, std::string& error);

    static std::string socketPath(const std::string& root);

private:
    struct Disk {
        std::string identifier;
        std::unique_ptr<NbdExport> exporter;
    };

    void acceptLoop();
    void serveClient(int fd);
    void published(IOService* service);
    void terminated(IOService* service);
    bool isAdministrator(uid_t uid);
    std::set<uint32_t> failingMethods();
    std::string nextDiskIdentifier();
    void removeDiskFromState(const std::string& identifier);

    std::string m_root;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    IOService* m_resources = nullptr;

    std::mutex m_mutex;
    std::vector<LoadedBundle> m_bundles;
    std::map<IOService*, Disk> m_disks;
    std::set<int> m_clientFds;
    // Connection threads run detached; shutdown waits for this to reach 0.
    int m_activeClients = 0;
    std::condition_variable m_clientsDone;
    std::set<int> m_usedDiskNumbers;
};

}  // namespace simkernel
