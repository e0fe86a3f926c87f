#include "recovery-service/kext/device.h"

#include "core/lib/log/logger.h"

namespace {
const char *const kComponent = "default_component";
}  // namespace

KextDevice::KextDevice() : m_media_name(mediaNameAt(time(nullptr))) {}

std::string KextDevice::mediaNameAt(time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char name[16] = {0};
    strftime(name, sizeof(name), "%H%M%S", &local);
    return name;
}

int KextDevice::initialize(uint64_t size)
{
    m_cacheless = true;
    m_size = size;
    return 0;
}

int KextDevice::readContent(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t &got, char *buffer)
{
    (void)offset;
    (void)length;
    (void)bufferSize;
    (void)buffer;
    got = 0;
    // Only the cache-backed mode has content; the restore's devices are cacheless.
    return -1;
}

int KextDevice::writeContent(uint64_t seq, uint64_t offset, uint64_t length, char *data)
{
    (void)seq;
    (void)offset;
    (void)length;
    (void)data;
    return -1;
}

int KextDevice::updateContent(uint64_t seq, uint64_t offset, uint64_t length, char *data)
{
    (void)seq;
    (void)offset;
    (void)length;
    (void)data;
    return -1;
}

void KextDevice::cacheStatDump() const
{
    const std::string text = "Overall stat:" + m_stat.toString();
    TARV_LOG(INFO, kComponent, "%s", text.c_str());
}

void KextDevice::deviceStatDump() const
{
    const std::string text = "is_remove: " + std::to_string(m_removed) + "m_device_id: " + std::to_string(m_device_id) +
                             "m_folder: " + m_folder + "m_size: " + std::to_string(m_size);
    TARV_LOG(INFO, kComponent, "%s", text.c_str());
}
