// The kernel-side stand-in: reference counts, the class factory, service
// open and termination, the platform's method-call checks, and sleeping on
// an event of a lock.
#include <IOKit/IOKernelHost.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <gtest/gtest.h>
#include <libkern/c++/OSNumber.h>

#include <string>
#include <thread>
#include <vector>

#include "testbed/support/wait.h"

namespace {

// Filled by TestService in the order its overrides are called. It outlives a single test, so a
// test that compares it must clear it first.
std::vector<std::string> events;

// Each override logs its name before calling IOService, so the log shows the order in which calls
// arrive, whatever the base class then does.
class TestService : public IOService {
    OSDeclareDefaultStructors(TestService)
public:
    bool start(IOService* provider) override {
        events.push_back("start");
        return IOService::start(provider);
    }
    void stop(IOService* provider) override {
        events.push_back("stop");
        IOService::stop(provider);
    }
    void detach(IOService* provider) override {
        events.push_back("detach");
        IOService::detach(provider);
    }
};
OSDefineMetaClassAndStructors(TestService, IOService)

class TestClient : public IOUserClient {
    OSDeclareDefaultStructors(TestClient)
public:
    // Reads and writes index 0 without a check of its own; it relies on its dispatch entry, which
    // asks for one scalar in and one out.
    static IOReturn echo(OSObject*, void*, IOExternalMethodArguments* a) {
        a->scalarOutput[0] = a->scalarInput[0] + 1;
        return kIOReturnSuccess;
    }
    // Writes at 10 to 12, 13 to 15 and 5000 to 5002: two pieces that touch and one far away, to
    // show how written ranges are reported.
    static IOReturn fill(OSObject*, void*, IOExternalMethodArguments* a) {
        const char text[] = "abc";
        // A length of 3 leaves out the terminating zero, so the next piece can follow at 13
        // without a gap.
        a->structureOutputDescriptor->writeBytes(10, text, 3);
        a->structureOutputDescriptor->writeBytes(13, text, 3);
        a->structureOutputDescriptor->writeBytes(5000, text, 3);
        return kIOReturnSuccess;
    }
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* args, IOExternalMethodDispatch*,
                            OSObject* target, void* reference) override {
        // After the function come the scalar inputs, the structure input size, the scalar outputs
        // and the structure output size. The variable size lets fill take a buffer of whatever
        // length the caller offers.
        static IOExternalMethodDispatch table[] = {{&echo, 1, 0, 1, 0}, {&fill, 0, 0, 0, kIOUCVariableStructureSize}};
        // The bound must follow the table's length. A selector from 2 on goes to the base class
        // with a null entry, and the test expects kIOReturnUnsupported for it.
        return IOUserClient::externalMethod(selector, args, selector < 2 ? &table[selector] : nullptr, target,
                                            reference);
    }
};
OSDefineMetaClassAndStructors(TestClient, IOUserClient)

TEST(LibkernObjects, ArraysHoldOneReferenceEach) {
    // The count starts at one for the test's own reference. Storing the same object twice adds
    // two, giving 3, and the second store also needs the array to grow past its capacity of 1.
    OSNumber* n = OSNumber::withNumber(5, 32);
    OSArray* a = OSArray::withCapacity(1);
    EXPECT_TRUE(a->setObject(n));
    EXPECT_TRUE(a->setObject(n));
    EXPECT_EQ(n->getRetainCount(), 3);
    // The search includes its start index: the second entry, at 1, is found from 1.
    EXPECT_EQ(a->getNextIndexOfObject(n, 1), 1u);
    a->removeObject(0);
    EXPECT_EQ(n->getRetainCount(), 2);
    // Releasing the array gives up the entry still in it, so the count falls from 2 to 1 and the
    // number can still be read.
    a->release();
    EXPECT_EQ(n->getRetainCount(), 1);
    EXPECT_EQ(n->unsigned64BitValue(), 5u);
    n->release();
}

TEST(LibkernObjects, FactoryAndDynamicCastFollowTheClassTree) {
    // The object is made by name and never initialised; the casts below depend on its class alone.
    OSObject* o = OSMetaClass::allocClassWithName("TestService");
    ASSERT_NE(o, nullptr);
    EXPECT_NE(OSDynamicCast(IOService, o), nullptr);
    EXPECT_EQ(OSDynamicCast(IOUserClient, o), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, o), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    // Holds only while no other TestService is alive, so other tests must release theirs.
    EXPECT_EQ(OSMetaClass::getInstanceCount("TestService"), 1);
    o->release();
    EXPECT_EQ(OSMetaClass::getInstanceCount("TestService"), 0);
}

TEST(IOServiceStandIn, OpenIsExclusiveAndTerminationStopsClientsFirst) {
    events.clear();
    // The root is a TestService as well, but it is never started or registered. That is why the
    // look-up below finds one service and the log holds a single start.
    IOService* root = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("TestService"));
    IOService* child = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("TestService"));
    IOService* a = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("IOService"));
    IOService* b = OSDynamicCast(IOService, OSMetaClass::allocClassWithName("IOService"));
    ASSERT_TRUE(root->init() && child->init() && a->init() && b->init());
    ASSERT_TRUE(child->attach(root));
    ASSERT_TRUE(iokit_host::startService(child, root));
    child->registerService();
    auto found = iokit_host::copyMatchingServices("TestService");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], child);
    // The look-up returns services with a reference each, which the caller gives back.
    found[0]->release();

    EXPECT_TRUE(child->open(a));
    EXPECT_FALSE(child->open(b));
    EXPECT_TRUE(child->isOpen(a));
    child->close(b);  // not the owner: nothing changes
    EXPECT_TRUE(child->isOpen(a));
    child->close(a);
    // The second client keeps the child open from here on; the termination below has to work
    // without a close.
    EXPECT_TRUE(child->open(b));

    // Only the root is terminated, yet the child must turn inactive too. A second call returns
    // false because termination has already begun.
    EXPECT_TRUE(root->terminate());
    EXPECT_FALSE(root->terminate());
    EXPECT_TRUE(child->isInactive());
    // Stop and detach may still be under way when terminate returns, so the log is read only after
    // the kernel side is quiet.
    ASSERT_TRUE(iokit_host::waitQuiet(5000));
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop", "detach"}));
    EXPECT_TRUE(iokit_host::copyMatchingServices("TestService").empty());
    // Termination does not take the references from the allocations above; they are dropped here.
    for (IOService* s : {root, child, a, b}) {
        s->release();
    }
}

TEST(IOUserClientStandIn, ChecksCountsAndPassesLargeStructuresAsDescriptors) {
    task t{getpid(), 0, false};
    auto* client = OSDynamicCast(TestClient, OSMetaClass::allocClassWithName("TestClient"));
    ASSERT_TRUE(client->initWithTask(&t, &t, 0));
    uint64_t in = 41;
    uint64_t out = 0;
    iokit_host::MethodCall call;
    call.selector = 0;
    call.scalarInput = &in;
    call.scalarInputCount = 1;
    call.scalarOutput = &out;
    call.scalarOutputCount = 1;
    EXPECT_EQ(iokit_host::callMethod(client, call), kIOReturnSuccess);
    EXPECT_EQ(out, 42u);
    // The entry for echo wants one scalar. The error has to come from the count check, since echo
    // itself can only return success.
    call.scalarInputCount = 0;
    EXPECT_EQ(iokit_host::callMethod(client, call), kIOReturnBadArgument);
    call.selector = 2;
    EXPECT_EQ(iokit_host::callMethod(client, call), kIOReturnUnsupported);

    // At 8192 bytes the output is above the platform's 4096-byte inline limit, so fill receives a
    // descriptor to write through.
    std::vector<char> buffer(8192, 0);
    std::vector<std::pair<UInt64, UInt64>> ranges;
    iokit_host::MethodCall fill;
    fill.selector = 1;
    fill.structureOutput = buffer.data();
    fill.structureOutputSize = buffer.size();
    fill.outputRanges = &ranges;
    EXPECT_EQ(iokit_host::callMethod(client, fill), kIOReturnSuccess);
    // The touching writes are merged: 3 bytes at 10 and 3 at 13 become {10, 6}, while the write at
    // 5000 keeps a range of its own.
    EXPECT_EQ(ranges, (std::vector<std::pair<UInt64, UInt64>>{{10, 6}, {5000, 3}}));
    EXPECT_EQ(std::string(buffer.data() + 10, 6), "abcabc");
    EXPECT_EQ(IOUserClient::clientHasPrivilege(&t, kIOClientPrivilegeAdministrator), kIOReturnSuccess);
    // Differs from the first task only in the second field, 501 instead of 0, and that alone turns
    // the administrator check into a refusal.
    task user{getpid(), 501, false};
    EXPECT_EQ(IOUserClient::clientHasPrivilege(&user, kIOClientPrivilegeAdministrator), kIOReturnNotPrivileged);
    client->release();
}

// Threads that sleep on events of one lock, each until woken (or a deadline far off).
class LockSleepers {
public:
    LockSleepers() : lock_(IOLockAlloc()) {}
    // Joins before freeing, because each thread uses the lock until its last unlock. A sleeper
    // nobody woke holds up the destructor until its deadline, 60 seconds by default.
    ~LockSleepers() {
        for (std::thread& t : threads_) {
            t.join();
        }
        IOLockFree(lock_);
    }
    // Returns once the thread sleeps (with a deadline already past, once it starts).
    void sleepOn(void* event, uint32_t seconds = 60) {
        // Taken before the thread exists, so its sleep is sure to be counted. The wait below looks
        // for exactly one more sleeper, so calls must not overlap.
        const long before = iokit_host::sleepingThreads();
        threads_.emplace_back([this, event, seconds] {
            AbsoluteTime deadline = 0;
            clock_interval_to_deadline(seconds, kSecondScale, &deadline);
            IOLockLock(lock_);
            // The sleep gives up the lock and holds it again on return, so the result is appended
            // under the lock.
            results_.push_back(IOLockSleepDeadline(lock_, event, deadline, THREAD_UNINT));
            IOLockUnlock(lock_);
        });
        // With a past deadline the thread may come and go before the count is seen to rise, so
        // there is nothing dependable to wait for.
        if (seconds > 0) {
            ASSERT_TRUE(testbed::waitUntil([&] { return iokit_host::sleepingThreads() == before + 1; }));
        }
    }
    // The wake-ups it made.
    long wake(void* event, bool oneThread) {
        // Counts the wake-ups issued, not the threads that have run since. A woken thread still
        // has to retake the lock and store its result, which is why the tests poll returned()
        // afterwards.
        const long before = iokit_host::wokenThreads();
        IOLockLock(lock_);
        IOLockWakeup(lock_, event, oneThread);
        IOLockUnlock(lock_);
        return iokit_host::wokenThreads() - before;
    }
    size_t returned() {
        IOLockLock(lock_);
        const size_t n = results_.size();
        IOLockUnlock(lock_);
        return n;
    }
    std::vector<int> results() {
        IOLockLock(lock_);
        std::vector<int> r = results_;
        IOLockUnlock(lock_);
        return r;
    }

private:
    IOLock* lock_;
    std::vector<int> results_;  // guarded by lock_
    std::vector<std::thread> threads_;
};

TEST(IOLockStandIn, AWakeupWakesOnlyTheSleepersOnItsEvent) {
    int a = 0;
    int b = 0;
    // Comparing with this starting count keeps the check independent of other sleepers in the
    // process.
    const long asleep = iokit_host::sleepingThreads();
    LockSleepers sleepers;
    sleepers.sleepOn(&a);
    sleepers.sleepOn(&b);
    EXPECT_EQ(sleepers.wake(&a, false), 1);
    ASSERT_TRUE(testbed::waitUntil([&] { return sleepers.returned() == 1; }));
    EXPECT_EQ(iokit_host::sleepingThreads(), asleep + 1);  // the sleeper on b sleeps on
    EXPECT_EQ(sleepers.wake(&a, false), 0);
    EXPECT_EQ(sleepers.wake(&b, false), 1);
    ASSERT_TRUE(testbed::waitUntil([&] { return sleepers.returned() == 2; }));
    EXPECT_EQ(sleepers.results(), (std::vector<int>{THREAD_AWAKENED, THREAD_AWAKENED}));
}

TEST(IOLockStandIn, OneThreadWakesOneSleeperAndAllWakesTheRest) {
    int a = 0;
    LockSleepers sleepers;
    for (int i = 0; i < 3; ++i) {
        sleepers.sleepOn(&a);
    }
    // Of three sleepers on one event the first call wakes 1 and the second the remaining 2.
    EXPECT_EQ(sleepers.wake(&a, true), 1);
    ASSERT_TRUE(testbed::waitUntil([&] { return sleepers.returned() == 1; }));
    EXPECT_EQ(sleepers.wake(&a, false), 2);
    ASSERT_TRUE(testbed::waitUntil([&] { return sleepers.returned() == 3; }));
}

TEST(IOLockStandIn, ADeadlineEndsTheSleepWithoutAWakeup) {
    int a = 0;
    const long woken = iokit_host::wokenThreads();
    LockSleepers sleepers;
    // Zero seconds gives a deadline that has passed by the time the thread sleeps, so it must
    // return with a time-out and leave the wake-up count alone.
    sleepers.sleepOn(&a, 0);
    ASSERT_TRUE(testbed::waitUntil([&] { return sleepers.returned() == 1; }));
    EXPECT_EQ(sleepers.results(), std::vector<int>{THREAD_TIMED_OUT});
    EXPECT_EQ(iokit_host::wokenThreads(), woken);
    EXPECT_EQ(sleepers.wake(&a, false), 0);  // nobody is left on the event
}

}  // namespace
