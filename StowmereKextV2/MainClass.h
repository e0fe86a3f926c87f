// The kernel extension's one service: the list of virtual disks and their ids,
// the global I/O holds, the two logs, and the calls of the user client turned
// into operations on one device.
#pragma once

#include "KextCommon.h"
#include "Logger.h"
#include "RequestLogger.h"
#include "UserClientShared.h"

#include <IOKit/IOService.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSString.h>

// A forward declaration is enough, since this header uses the device class only through a pointer.
class com_tarvelon_stowmere_blockdevice_v2;

class com_tarvelon_stowmere_main_v2 : public IOService {
    OSDeclareDefaultStructors(com_tarvelon_stowmere_main_v2)

public:
    void free() override;
    bool init(OSDictionary* properties = nullptr) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    // A false result reaches the calling task as kIOReturnExclusiveAccess, by way of the user
    // client's openCall().
    bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr) override;
    void close(IOService* forClient, IOOptionBits options = 0) override;
    bool terminate(IOOptionBits options = 0) override;

    virtual bool addDevice(OSString* name, UInt64 size, bool writeProtect);
    // Takes an id, while getDeviceInfo() below takes an index; the user client reports false as
    // kIOReturnNotFound.
    virtual bool removeDevice(int id);
    virtual int deviceCount();
    virtual void getDeviceInfo(int index, DeviceInfoStruct* out);

    void test() {}
    void setBlocking();
    // Reads the flag through StowmereLoadFlag and without m_lock, so asking never waits for work
    // on the device list.
    bool getBlocking() const { return StowmereLoadFlag(&m_hold); }
    void setWriteBlocking();
    bool getWriteBlocking() const { return StowmereLoadFlag(&m_writeHold); }
    void popRequests(UInt64* status, IOMemoryDescriptor* buffer);
    IOReturn updateReadCache(IOMemoryDescriptor* buffer);
    void setAllZeroSkip(int id, bool on);
    void setDeviceDummy(int id);
    void setCacheMaxNode(int id, int maximum);
    IOReturn setUsedBitmap(IOMemoryDescriptor* buffer);
    void insertLog(const char* text) { m_log.insertLog(text); }
    IOReturn getLog(IOMemoryDescriptor* buffer);
    // The logger takes its own lock and copies the record, so callers need not hold m_lock and may
    // reuse the record at once.
    void insertRequestLog(const RequestLog& record) { m_requestLog.insertLog(record); }
    IOReturn getRequestLog(IOMemoryDescriptor* buffer);

    // Callers hold the registry lock.
    com_tarvelon_stowmere_blockdevice_v2* findDeviceByDeviceId(int id);

private:
    OSArray* m_devices = nullptr;
    UInt32 m_nextDeviceId = 1;
    IOLock* m_lock = nullptr;
    bool m_hold = false;
    bool m_writeHold = false;
    Logger m_log;
    // Held by value: its lock is allocated while this object is constructed, before init() runs,
    // and freed by its destructor.
    RequestLogger m_requestLog;
    IOService* m_openedClient = nullptr;
    SInt32 m_popCursor = 0;
};
