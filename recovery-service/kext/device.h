// KextDevice: recovery-daemon's record of one virtual disk of the kernel
// extension: its kernel id, size, media name and whether it was removed.
// Devices of the restore are cacheless; the controller owns them and calls
// them under its mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "recovery-service/cache/stat.h"

class KextDevice {
public:
    // The media name is the local time now, "%H%M%S".
    KextDevice();
    ~KextDevice() = default;
    KextDevice(const KextDevice &) = delete;
    KextDevice &operator=(const KextDevice &) = delete;

    // The media name for a local time: six digits "%H%M%S".
    static std::string mediaNameAt(time_t when);

    // The cacheless mode: no cache files, content calls refused. 0.
    int initialize(uint64_t size);

    void setDeviceId(int id) { m_device_id = id; }
    int getDeviceId() const { return m_device_id; }
    void setRemove(bool removed) { m_removed = removed; }
    bool isRemove() const { return m_removed; }
    uint64_t getSize() const { return m_size; }
    const std::string &getMediaName() const { return m_media_name; }
    // A different name, chosen by the controller when this one is taken.
    void setMediaName(const std::string &name) { m_media_name = name; }
    bool isCacheless() const { return m_cacheless; }

    // Reads from the device's caches: -1 on a cacheless device (nothing counted).
    int readContent(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t &got, char *buffer);
    int writeContent(uint64_t seq, uint64_t offset, uint64_t length, char *data);
    int updateContent(uint64_t seq, uint64_t offset, uint64_t length, char *data);

    const Stat &stat() const { return m_stat; }
    // INFO "Overall stat:" and the statistics (a cacheless device has no caches to add).
    void cacheStatDump() const;
    void deviceStatDump() const;

private:
    bool m_removed = false;
    int m_device_id = -1;
    uint64_t m_size = 0;
    std::string m_media_name;
    bool m_cacheless = false;
    Stat m_stat;
    std::string m_folder;
};
