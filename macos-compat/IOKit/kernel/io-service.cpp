// Services of the stand-in: the provider/client tree, matching, open and
// close, and termination finished on one termination thread.
#include <IOKit/IOKernelHost.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

struct ServiceRegistry {
    std::mutex mutex;
    // Bare pointers without a reference: an entry must be erased before its service is freed.
    std::map<const IOService*, UInt64> ids;  // registered services
    // Ids only increase and are not reused, so sorting by id gives the order of first
    // registration.
    UInt64 nextId = 0x100000100;
    iokit_host::Hooks hooks;
};

ServiceRegistry& serviceRegistry() {
    // Never deleted, so services freed during static destruction can still unregister.
    static ServiceRegistry* r = new ServiceRegistry;
    return *r;
}

// Returns a copy so that hooks run without the registry mutex and may themselves call functions
// that take it.
iokit_host::Hooks currentHooks() {
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.hooks;
}

void unregister(const IOService* service) {
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ids.erase(service);
}

// The kernel's termination thread: stops and detaches terminated services,
// clients before their provider.
class TerminationQueue {
public:
    // Quitting takes effect only once the queue is empty, so services already queued are still
    // finished before the join.
    ~TerminationQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void push(IOService* service) {
        // This reference keeps the service alive until the thread has finished it.
        service->retain();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(service);
        // Unlike the queue's length, this also counts the service being finished, so waitQuiet
        // does not return too early.
        ++m_pending;
        // The first push starts the thread.
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }

    bool waitQuiet(int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_quiet.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_pending == 0; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            IOService* service = m_queue.front();
            m_queue.pop_front();
            // Finishing runs without the mutex because a stop method or hook may terminate another
            // service, and that comes back through push.
            lock.unlock();
            finish(service);
            service->release();
            lock.lock();
            --m_pending;
            m_quiet.notify_all();
        }
    }

    static void finish(IOService* service);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_quiet;
    std::deque<IOService*> m_queue;
    int m_pending = 0;
    bool m_quit = false;
    std::thread m_thread;
};

TerminationQueue& terminationQueue() {
    static TerminationQueue q;
    return q;
}

}  // namespace

struct IOServiceInternals {
    // Returns a snapshot with one reference per client, which the caller must release. It lets
    // callers walk the clients without the mutex while the list changes.
    static std::vector<IOService*> clients(IOService* s) {
        std::lock_guard<std::mutex> lock(s->m_mutex);
        for (IOService* c : s->m_clients) {
            c->retain();
        }
        return s->m_clients;
    }
    static bool markInactive(IOService* s) {
        bool expected = false;
        // Exactly one caller wins this exchange, so a service is queued for termination once at
        // most.
        if (!s->m_inactive.compare_exchange_strong(expected, true)) {
            return false;
        }
        // The whole subtree turns inactive before any of it is stopped, so new opens are refused
        // early. A client that is already inactive ends the descent on its branch.
        for (IOService* c : clients(s)) {
            markInactive(c);
            c->release();
        }
        return true;
    }
    static bool started(IOService* s) { return s->m_started.load(); }
    static void setStarted(IOService* s, bool v) { s->m_started = v; }
};

// Works depth first: for a device with a driver client that has a user client, the user client is
// stopped first, then the driver, then the device. Each one detaches itself, so its provider has
// lost it by the time the provider's own turn comes.
void TerminationQueue::finish(IOService* service) {
    for (IOService* client : IOServiceInternals::clients(service)) {
        finish(client);
        client->release();
    }
    // Runs before unregistering, so the hook can still look up the service's registry id.
    if (auto hook = currentHooks().terminated) {
        hook(service);
    }
    unregister(service);
    IOService* provider = service->getProvider();
    if (provider != nullptr) {
        // Detaching drops the client's own reference to the provider; this one keeps the provider
        // valid until the end of the block.
        provider->retain();
        // Stop is paired with a successful start; a service that never started is only detached.
        if (IOServiceInternals::started(service)) {
            IOServiceInternals::setStarted(service, false);
            service->stop(provider);
        }
        service->detach(provider);
        provider->release();
    }
}

OSDefineMetaClassAndStructors(IOService, OSObject)

bool IOService::init(OSDictionary* dictionary) {
    if (!OSObject::init()) {
        return false;
    }
    m_properties = OSDictionary::withCapacity(4);
    if (m_properties == nullptr) {
        return false;
    }
    // The entries go into a dictionary of the service's own, so keys later added to the caller's
    // table do not appear here. A null table gives an empty one.
    for (unsigned int i = 0; dictionary != nullptr && i < dictionary->getCount(); ++i) {
        m_properties->setObject(dictionary->getKeyAt(i), dictionary->getObjectAt(i));
    }
    return true;
}

void IOService::free() {
    // Covers services freed without having been terminated, which would otherwise leave a dangling
    // pointer in the registry.
    unregister(this);
    OSSafeReleaseNULL(m_properties);
    OSObject::free();
}

bool IOService::start(IOService*) { return true; }
void IOService::stop(IOService*) {}

bool IOService::attach(IOService* provider) {
    if (provider == nullptr || provider == this) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A service has one provider at a time; it must detach before attaching to another.
        if (m_provider != nullptr) {
            return false;
        }
        m_provider = provider;
    }
    // The link holds references both ways: the provider's list keeps the client, and the client
    // keeps the provider. Both are taken before the client becomes visible in the list. The two
    // services' mutexes are never held together, so no lock order arises between them.
    retain();
    provider->retain();
    std::lock_guard<std::mutex> lock(provider->m_mutex);
    provider->m_clients.push_back(this);
    return true;
}

void IOService::detach(IOService* provider) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second detach, or one naming another provider, changes nothing, so the references are
        // dropped only once.
        if (provider == nullptr || m_provider != provider) {
            return;
        }
        m_provider = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(provider->m_mutex);
        auto it = std::find(provider->m_clients.begin(), provider->m_clients.end(), this);
        if (it != provider->m_clients.end()) {
            provider->m_clients.erase(it);
        }
    }
    // Undoes the two references from attach. The last release may free this object, so no member
    // may be touched after it.
    provider->release();
    release();
}

// Adds no reference; a caller that needs the provider beyond a possible detach must retain it.
IOService* IOService::getProvider() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_provider;
}

void IOService::registerService(IOOptionBits) {
    if (isInactive()) {
        return;
    }
    {
        ServiceRegistry& r = serviceRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Registering again keeps the first id, though the published hook runs again.
        if (r.ids.count(this) == 0) {
            r.ids[this] = r.nextId++;
        }
    }
    m_registered = true;
    if (auto hook = currentHooks().published) {
        hook(this);
    }
}

// Returns once the subtree is marked and the service is queued; stopping and detaching follow on
// the termination thread. A repeated call returns false.
bool IOService::terminate(IOOptionBits) {
    if (!IOServiceInternals::markInactive(this)) {
        return false;
    }
    terminationQueue().push(this);
    return true;
}

bool IOService::terminateClient(IOService* client, IOOptionBits options) { return client->terminate(options); }

bool IOService::open(IOService* forClient, IOOptionBits options, void* arg) {
    if (forClient == nullptr || isInactive()) {
        return false;
    }
    // The handle methods run with this service's mutex held, so overrides must not call back into
    // methods that lock it, such as isOpen, getProperty or getProvider.
    std::lock_guard<std::mutex> lock(m_mutex);
    return handleOpen(forClient, options, arg);
}

void IOService::close(IOService* forClient, IOOptionBits options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return handleIsOpen(forClient);
}

bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*) {
    // Opening again as the same client succeeds but is not counted, so a single close gives up
    // ownership.
    if (m_owner != nullptr && m_owner != forClient) {
        return false;
    }
    m_owner = forClient;
    return true;
}

void IOService::handleClose(IOService* forClient, IOOptionBits) {
    if (m_owner == forClient) {
        m_owner = nullptr;
    }
}

bool IOService::handleIsOpen(const IOService* forClient) const {
    // A null client asks whether anyone has the service open.
    return forClient == nullptr ? m_owner != nullptr : m_owner == forClient;
}

OSObject* IOService::getProperty(const char* key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_properties != nullptr ? m_properties->getObject(key) : nullptr;
}

bool IOService::setProperty(const char* key, OSObject* value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_properties != nullptr && m_properties->setObject(key, value);
}

bool IOService::setProperty(const char* key, const char* text) {
    OSString* s = OSString::withCString(text);
    const bool ok = setProperty(key, s);
    // The dictionary holds its own reference to a stored value, so the one from creation is
    // dropped.
    s->release();
    return ok;
}

IOReturn IOService::getBusyState(UInt32* state) const {
    *state = static_cast<UInt32>(m_busy.load());
    return kIOReturnSuccess;
}

void IOService::adjustBusy(SInt32 delta) { m_busy += delta; }

// Creates the class named in the service's properties, then initialises, attaches and starts it;
// each failure undoes the steps before it and leaves the handler null. On success the creation
// reference passes to the caller, while the provider's client list holds another.
IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                  IOUserClient** handler) {
    *handler = nullptr;
    auto* className = OSDynamicCast(OSString, getProperty(kIOUserClientClassKey));
    if (className == nullptr) {
        return kIOReturnUnsupported;
    }
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    // The name may belong to a class that is not a user client; such an object is released again.
    auto* client = OSDynamicCast(IOUserClient, object);
    if (client == nullptr) {
        if (object != nullptr) {
            object->release();
        }
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->release();
        return kIOReturnNotPrivileged;
    }
    if (!client->attach(this)) {
        client->release();
        return kIOReturnUnsupported;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnUnsupported;
    }
    // Set only after start succeeds, so termination knows to call stop.
    IOServiceInternals::setStarted(client, true);
    *handler = client;
    return kIOReturnSuccess;
}

namespace iokit_host {

void setHooks(Hooks hooks) {
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.hooks = std::move(hooks);
}

// The result is in registration order and includes subclasses of the named class. Each service
// carries a reference the caller must release; an unknown class name gives an empty list.
std::vector<IOService*> copyMatchingServices(const char* className) {
    std::vector<IOService*> out;
    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName(className);
    if (meta == nullptr) {
        return out;
    }
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::pair<UInt64, IOService*>> found;
    for (auto& [service, id] : r.ids) {
        if (!service->isInactive() && service->getMetaClass()->isSubclassOf(meta)) {
            found.emplace_back(id, const_cast<IOService*>(service));
        }
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found) {
        f.second->retain();
        out.push_back(f.second);
    }
    return out;
}

// The caller must release the result; an inactive service is treated as not found.
IOService* copyServiceWithId(UInt64 id) {
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [service, sid] : r.ids) {
        if (sid == id && !service->isInactive()) {
            service->retain();
            return const_cast<IOService*>(service);
        }
    }
    return nullptr;
}

UInt64 registryEntryId(const IOService* service) {
    ServiceRegistry& r = serviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ids.find(service);
    // Zero means not registered, as ids start well above it.
    return it != r.ids.end() ? it->second : 0;
}

// Does not attach the service. Without a provider, termination calls neither stop nor detach, so
// attaching is up to the caller.
bool startService(IOService* service, IOService* provider) {
    if (!service->start(provider)) {
        return false;
    }
    IOServiceInternals::setStarted(service, true);
    return true;
}

IOReturn openUserClient(IOService* service, task_t task, UInt32 type, IOUserClient** client) {
    if (service == nullptr || service->isInactive()) {
        return kIOReturnNotAttached;
    }
    // The task is passed twice because it also serves as the security token, which
    // clientHasPrivilege casts back to a task.
    return service->newUserClient(task, task, type, nullptr, client);
}

void closeUserClient(IOUserClient* client, bool died) {
    if (client == nullptr) {
        return;
    }
    if (died) {
        client->clientDied();
    } else {
        client->clientClose();
    }
    // Drops the reference handed out by newUserClient. A queued termination holds its own, so the
    // client can outlive this call.
    client->release();
}

// Returns false if services are still pending when the timeout ends.
bool waitQuiet(int timeoutMs) { return terminationQueue().waitQuiet(timeoutMs); }

}  // namespace iokit_host
