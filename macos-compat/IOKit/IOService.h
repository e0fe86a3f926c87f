// The kernel's service objects: a provider/client tree, matching by class
// name once registered, start and stop, exclusive open and close, and
// termination, whose stop and detach run later on the kernel's termination
// thread (as on the platform).
#pragma once

#include <IOKit/IOLib.h>
#include <IOKit/IOTypes.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSObject.h>
#include <libkern/c++/OSString.h>

#include <atomic>
#include <mutex>
#include <vector>

class IOUserClient;

#define kIOUserClientClassKey "IOUserClientClass"
#define kIOProviderClassKey "IOProviderClass"
#define kIOClassKey "IOClass"

class IOService : public OSObject {
    OSDeclareDefaultStructors(IOService)
public:
    // As the kernel's own class does, the dictionary form hides OSObject's init().
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
    virtual bool init(OSDictionary* dictionary = nullptr);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    void free() override;

    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    // Links this object under its provider; the link holds a reference to both.
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    // Makes the service visible to matching (user space finds it by class name).
    virtual void registerService(IOOptionBits options = 0);
    // Marks this object and its clients inactive at once; their stop and
    // detach follow on the termination thread. False when already terminating.
    virtual bool terminate(IOOptionBits options = 0);
    virtual bool terminateClient(IOService* client, IOOptionBits options);

    // One client at a time may hold the service open.
    virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
    virtual void close(IOService* forClient, IOOptionBits options = 0);
    // With a client: whether that client holds it open; without: whether any does.
    virtual bool isOpen(const IOService* forClient = nullptr) const;

    // Creates the user client named by the kIOUserClientClassKey property.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                   IOUserClient** handler);

    IOService* getProvider() const;
    bool isInactive() const { return m_inactive.load(); }
    bool isRegistered() const { return m_registered.load(); }
    OSObject* getProperty(const char* key) const;
    bool setProperty(const char* key, OSObject* value);
    bool setProperty(const char* key, const char* text);

    // Busy state of the platform, kept for the drivers that report it.
    virtual IOReturn getBusyState(UInt32* state) const;
    virtual void adjustBusy(SInt32 delta);

protected:
    virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* arg);
    virtual void handleClose(IOService* forClient, IOOptionBits options);
    virtual bool handleIsOpen(const IOService* forClient) const;

private:
    friend struct IOServiceInternals;

    mutable std::mutex m_mutex;
    IOService* m_provider = nullptr;
    std::vector<IOService*> m_clients;
    OSDictionary* m_properties = nullptr;
    IOService* m_owner = nullptr;
    std::atomic<bool> m_inactive{false};
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_started{false};
    std::atomic<SInt32> m_busy{0};
};
