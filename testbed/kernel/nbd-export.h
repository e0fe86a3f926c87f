// One published block device served to other processes as an NBD export
// (fixed newstyle handshake; read, write, flush, disconnect) on a Unix
// socket. Every read and write goes to the device's doAsyncReadWrite on the
// I/O thread of the export that took it from the socket, and is answered when
// the device completes it.
#pragma once

#include <IOKit/storage/IOBlockStorageDevice.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace simkernel {

class NbdExport {
public:
    // Retains the device until stop().
    NbdExport(IOBlockStorageDevice* device, std::string socketPath, std::string exportName);
    ~NbdExport();
    NbdExport(const NbdExport&) = delete;
    NbdExport& operator=(const NbdExport&) = delete;

    bool start(std::string& error);
    // Closes the socket and every connection, waits for the I/O threads, releases the device.
    void stop();

    uint64_t size() const { return m_size; }
    bool writeProtected() const { return m_writeProtected; }
    const std::string& socketPath() const { return m_socketPath; }
    // Completions that came more than once, or after an error return (must stay 0).
    int badCompletions() const { return m_badCompletions.load(); }

    // A disk's block layer keeps many reads in flight: with 16, a miss beyond
    // the extension's fetch in flight is often queued while that fetch runs.
    static constexpr int kIoThreadsPerConnection = 16;
    static constexpr uint32_t kMaxRequest = 32 * 1024 * 1024;

private:
    struct Connection;
    struct Job {
        uint16_t type;
        uint64_t cookie;
        uint64_t offset;
        uint32_t length;
        std::unique_ptr<uint8_t[]> data;
    };

    void acceptLoop();
    void serve(std::shared_ptr<Connection> c);
    bool handshake(Connection& c);
    void ioLoop(std::shared_ptr<Connection> c);
    // The next read or write of the connection (flushes and unknown commands
    // are answered on the way); false when the connection ends.
    bool takeRequest(Connection& c, Job& job);
    // The device's answer to one read or write: an NBD error number (0 = done).
    uint32_t deviceIo(bool read, uint64_t offset, uint32_t length, uint8_t* data);
    void reply(Connection& c, uint64_t cookie, uint32_t error, const uint8_t* data, uint32_t length);

    IOBlockStorageDevice* m_device;
    std::string m_socketPath;
    std::string m_exportName;
    uint64_t m_size = 0;
    bool m_writeProtected = false;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_badCompletions{0};
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::list<std::shared_ptr<Connection>> m_connections;
    std::list<std::thread> m_connectionThreads;
};

}  // namespace simkernel
