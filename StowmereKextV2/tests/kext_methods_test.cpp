// The method table, the platform's checks against it, each status code and
// the calling order, through the platform's method-call path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kext_harness.h"

using namespace kexttest;

namespace {

// Drives the user client through the platform's call path and checks what each selector accepts,
// answers and changes. The expected shapes stand in kTable, which the tests loop over to build
// both matching and mismatching calls. A call passes the platform's count and size checks first,
// then the client's own checks for a bound service, an open and an out-of-line buffer, and only
// then reaches the main service; the tests tell these stages apart by status code. Tests on the
// fixture start with a fresh service and one connected client, which must still call open.
constexpr UInt32 kVar = kIOUCVariableStructureSize;

// One selector's expected shape: exact scalar counts and exact structure sizes in bytes. kVar in a
// structure column means that the platform accepts a varying size and leaves the length check to
// the method.
struct MethodRow {
    UInt32 selector;
    UInt32 scalarsIn;
    UInt32 structIn;
    UInt32 scalarsOut;
    UInt32 structOut;
};

// Written from the interface table, not from the code.
const MethodRow kTable[] = {
    {0, 0, 0, 0, 0},   {1, 0, 0, 0, 0},     {2, 0, 0, 1, 0},     {3, 1, 0, 0, 112},   {4, 1, 0, 0, 0},
    {5, 0, 112, 1, 0}, {6, 0, 0, 0, 0},     {7, 0, 0, 0, kVar},  {8, 0, 0, 0, kVar},  {9, 0, 0, 0, 96},
    {10, 0, 0, 0, 0},  {11, 0, 0, 1, 0},    {12, 0, 0, 1, kVar}, {13, 0, kVar, 0, 0}, {14, 0, 8, 0, 0},
    {15, 1, 0, 0, 0},  {16, 0, kVar, 0, 0}, {17, 0, 0, 0, 0},    {18, 0, 0, 1, 0},    {19, 2, 0, 0, 0},
};

// Reads the dispatch table itself, without making a call. The selector is the array index, so the
// order of the entries counts as much as their contents: row 5 must be Add, with the 112 bytes of
// RegisterStruct_v2 in and one scalar out.
TEST(KextMethodTable, EntriesMatchTheInterface) {
    for (const MethodRow& row : kTable) {
        const IOExternalMethodDispatch& d = com_tarvelon_stowmere_userclient_v2::gMethods[row.selector];
        SCOPED_TRACE(row.selector);
        EXPECT_NE(d.function, nullptr);
        EXPECT_EQ(d.checkScalarInputCount, row.scalarsIn);
        EXPECT_EQ(d.checkStructureInputSize, row.structIn);
        EXPECT_EQ(d.checkScalarOutputCount, row.scalarsOut);
        EXPECT_EQ(d.checkStructureOutputSize, row.structOut);
    }
}

// Member order matters here: kernel is built first because client connects to kernel.main, and is
// destroyed last, so the connection closes before the service is terminated and released.
class KextMethods : public ::testing::Test {
protected:
    KernelHarness kernel;
    Client client{kernel.main, 0};
};

TEST_F(KextMethods, WrongCountsAndSizesAreRefusedBeforeTheCall) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    for (const MethodRow& row : kTable) {
        SCOPED_TRACE(row.selector);
        // One scalar too many for each row: Open gets 1 instead of 0, SetCacheMaxNode gets 3
        // instead of 2.
        std::vector<uint64_t> scalars(row.scalarsIn + 1, 0);
        EXPECT_EQ(client
                      .call(row.selector, scalars, nullptr, 0, row.scalarsOut == kVar ? 0 : row.scalarsOut,
                            row.structOut == kVar ? 8192 : row.structOut)
                      .ret,
                  kIOReturnBadArgument);
        // Now the input scalars are right and one output scalar too many is asked for. Variable
        // outputs get 8192 bytes, above the 4096-byte inline limit, so that buffer is no reason
        // for a refusal.
        if (row.scalarsOut != kVar) {
            EXPECT_EQ(client
                          .call(row.selector, std::vector<uint64_t>(row.scalarsIn, 0), nullptr, 0, row.scalarsOut + 1,
                                row.structOut == kVar ? 8192 : row.structOut)
                          .ret,
                      kIOReturnBadArgument);
        }
        // A variable size has no wrong value to try, so those rows are skipped. For the others one
        // byte too many is sent: 113 for Add, 9 for SetAllZeroSkip, 1 where no structure is
        // expected.
        if (row.structIn != kVar) {
            std::vector<uint8_t> in(row.structIn + 1, 0);
            EXPECT_EQ(client
                          .call(row.selector, std::vector<uint64_t>(row.scalarsIn, 0), in.data(), in.size(),
                                row.scalarsOut, row.structOut == kVar ? 8192 : row.structOut)
                          .ret,
                      kIOReturnBadArgument);
        }
    }
    EXPECT_EQ(client.call(FunctionIndexGetCount, {}, nullptr, 0, 1).scalars[0], 0u);  // nothing added on the way
}

TEST_F(KextMethods, SelectorsBeyondTheTableAreUnsupported) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    // 20 equals FunctionIndexCount, the first index past the end of gMethods, so it catches a
    // bound check that is off by one; 1000 is far outside.
    for (UInt32 selector : {20u, 21u, 1000u}) {
        EXPECT_EQ(client.call(selector).ret, kIOReturnUnsupported) << selector;
    }
}

TEST_F(KextMethods, OutOfLineSelectorsRefuseInlineBuffers) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("d", 0x100000), 1);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_TRUE(device != nullptr);
    // This write completes although its record stays queued, so a refused pop that dequeued anyway
    // would show in queuedCount.
    ASSERT_EQ(blockIo(device, false, 0, 512, std::vector<uint8_t>(512, 3)).completions, 1);
    // Outputs of 4096 bytes travel inline: no descriptor, refused, nothing dequeued.
    EXPECT_EQ(client.call(FunctionIndexGetLog, {}, nullptr, 0, 0, 4096).ret, kIOReturnBadArgument);
    EXPECT_EQ(client.call(FunctionIndexGetRequestLog, {}, nullptr, 0, 0, 4096).ret, kIOReturnBadArgument);
    EXPECT_EQ(client.pop(4096).ret, kIOReturnBadArgument);
    EXPECT_EQ(device->queuedCount(), 1);
    std::vector<uint8_t> in(4096, 0);
    EXPECT_EQ(client.call(FunctionIndexSetReadResponse, {}, in.data(), in.size()).ret, kIOReturnBadArgument);
    EXPECT_EQ(client.call(FunctionIndexSetUsedBitmap, {}, in.data(), in.size()).ret, kIOReturnBadArgument);
    // 4097 bytes is out of line.
    CallResult popped = client.pop(4097);
    // A single byte over the limit makes the platform pass a descriptor. The record needs 28 + 512
    // = 540 bytes, so it fits and the status is kStowmerePopRecords.
    EXPECT_EQ(popped.ret, kIOReturnSuccess);
    EXPECT_EQ(popped.scalars[0], 1u);
    device->release();
}

TEST_F(KextMethods, StatusCodes) {
    // Before Open.
    EXPECT_EQ(client.call(FunctionIndexGetCount, {}, nullptr, 0, 1).ret, kIOReturnNotOpen);
    // The version is answered before Open, so a caller can check the interface before it claims
    // the service.
    EXPECT_EQ(client.call(FunctionIndexGetVersion, {}, nullptr, 0, 0, 96).ret, kIOReturnSuccess);
    RegisterStruct_v2 reg{};
    std::strcpy(reg.name, "x");
    reg.size = 0x100000;
    EXPECT_EQ(client.call(FunctionIndexAdd, {}, &reg, sizeof(reg), 1).ret, kIOReturnNotOpen);
    EXPECT_EQ(client.call(FunctionIndexRemove, {1}).ret, kIOReturnNotOpen);
    EXPECT_EQ(client.call(FunctionIndexSetDeviceDummy, {1}).ret, kIOReturnNotOpen);
    EXPECT_EQ(client.call(FunctionIndexSetCacheMaxNode, {1, 10}).ret, kIOReturnNotOpen);
    EXPECT_EQ(client.call(FunctionIndexGetDeviceInfo, {0}, nullptr, 0, 0, 112).ret, kIOReturnNotOpen);

    ASSERT_EQ(client.open(), kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexTest).ret, kIOReturnSuccess);
    // Remove reports an unknown id, unlike the three setters that follow, which ignore it. A
    // caller can't learn from those whether a device exists.
    EXPECT_EQ(client.call(FunctionIndexRemove, {99}).ret, kIOReturnNotFound);
    // Unknown ids: no effect, no error.
    SetAllZeroSkip skip{42, 1, {}};
    EXPECT_EQ(client.call(FunctionIndexSetAllZeroSkip, {}, &skip, sizeof(skip)).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexSetDeviceDummy, {42}).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexSetCacheMaxNode, {42, 10}).ret, kIOReturnSuccess);

    // The holds toggle.
    EXPECT_EQ(client.call(FunctionIndexGetBlocking, {}, nullptr, 0, 1).scalars[0], 0u);
    // The same selector sets and clears the hold, so each pair of calls here ends where it began,
    // at 0.
    EXPECT_EQ(client.call(FunctionIndexSetBlocking).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexGetBlocking, {}, nullptr, 0, 1).scalars[0], 1u);
    EXPECT_EQ(client.call(FunctionIndexSetBlocking).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexGetBlocking, {}, nullptr, 0, 1).scalars[0], 0u);
    EXPECT_EQ(client.call(FunctionIndexSetWriteBlocking).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexGetWriteBlocking, {}, nullptr, 0, 1).scalars[0], 1u);
    EXPECT_EQ(client.call(FunctionIndexSetWriteBlocking).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexGetWriteBlocking, {}, nullptr, 0, 1).scalars[0], 0u);

    // Pop with nothing queued: status 0, buffer untouched.
    CallResult empty = client.pop(8192);
    EXPECT_EQ(empty.ret, kIOReturnSuccess);
    EXPECT_EQ(empty.scalars[0], 0u);
    EXPECT_EQ(empty.out, std::vector<uint8_t>(8192, 0));

    // A device that cannot be created: no memory, and the count afterwards.
    iokit_host::failAllocations("com_tarvelon_stowmere_blockdevice_v2", 1);
    RegisterStruct_v2 add{};
    std::strcpy(add.name, "nomem");
    add.size = 0x100000;
    CallResult failed = client.call(FunctionIndexAdd, {}, &add, sizeof(add), 1);
    EXPECT_EQ(failed.ret, kIOReturnNoMemory);
    // A failed add reports 0, and the next one reports 1, the number of devices it leaves.
    EXPECT_EQ(failed.scalars[0], 0u);
    EXPECT_EQ(client.call(FunctionIndexAdd, {}, &add, sizeof(add), 1).scalars[0], 1u);
    // Removing id 1 succeeds only if the retried add got that id, which shows that ids are
    // assigned to successful adds alone. It also empties the list for the index check below.
    EXPECT_EQ(client.call(FunctionIndexRemove, {1}).ret, kIOReturnSuccess);  // the failed add took no id

    // An index equal to the count describes nothing and still succeeds.
    CallResult none = client.call(FunctionIndexGetDeviceInfo, {0}, nullptr, 0, 0, 112, 0xAB);
    EXPECT_EQ(none.ret, kIOReturnSuccess);
    // The buffer was filled with 0xAB beforehand, so any byte written would show. A caller must
    // therefore compare the index with the count itself, as success does not mean that the
    // structure was filled in.
    EXPECT_EQ(none.out, std::vector<uint8_t>(112, 0xAB));
}

// Builds the client by class name and leaves out start, so it has no main service. Every row is
// then called with the exact shape from kTable, to get past the platform's checks and reach the
// client's own.
TEST_F(KextMethods, AnUnboundClientAnswersNotAttachedButForTheVersion) {
    task t{getpid(), 0, false};
    auto* uc = OSDynamicCast(com_tarvelon_stowmere_userclient_v2,
                             OSMetaClass::allocClassWithName(kStowmereUserClientClassName));
    ASSERT_NE(uc, nullptr);
    ASSERT_TRUE(uc->initWithTask(&t, &t, 0, nullptr));  // never started: no main service
    for (const MethodRow& row : kTable) {
        std::vector<uint64_t> scalars(row.scalarsIn, 0);
        std::vector<uint8_t> in(row.structIn == kVar ? 8192 : row.structIn, 0);
        iokit_host::MethodCall c;
        std::vector<uint64_t> outScalars(row.scalarsOut, 0);
        std::vector<uint8_t> out(row.structOut == kVar ? 8192 : row.structOut, 0);
        c.selector = row.selector;
        c.scalarInput = scalars.data();
        c.scalarInputCount = row.scalarsIn;
        // An empty vector's data pointer need not be null, so absent structures are passed as null
        // explicitly.
        c.structureInput = in.empty() ? nullptr : in.data();
        c.structureInputSize = in.size();
        c.scalarOutput = outScalars.data();
        c.scalarOutputCount = row.scalarsOut;
        c.structureOutput = out.empty() ? nullptr : out.data();
        c.structureOutputSize = out.size();
        // Even Open and Close answer kIOReturnNotAttached: the binding is checked before the open
        // state, otherwise rows such as GetCount would give kIOReturnNotOpen.
        EXPECT_EQ(iokit_host::callMethod(uc, c),
                  row.selector == FunctionIndexGetVersion ? kIOReturnSuccess : kIOReturnNotAttached)
            << row.selector;
    }
    uc->release();
}

// Uid 501 is refused without the admin flag and accepted with it. The fixture's own client has uid
// 0 and no flag, so either one is enough. The refusal comes when the connection is made, before
// any method can be called.
TEST_F(KextMethods, OnlyAnAdministratorMayOpenAConnection) {
    Client user(kernel.main, 501, false);
    EXPECT_EQ(user.openResult, kIOReturnNotPrivileged);
    EXPECT_EQ(user.m_client, nullptr);
    Client admin(kernel.main, 501, true);
    EXPECT_EQ(admin.openResult, kIOReturnSuccess);
}

TEST_F(KextMethods, ASecondClientIsRefusedAndCannotTouchTheDevices) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("shared", 0x100000), 1);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    // The read runs on its own thread so that this one is free to pop and answer it. Waiting for
    // queuedCount makes sure that there is something to take before the second client tries.
    std::thread reader([&] { blockIo(device, true, 0, 4096); });
    ASSERT_TRUE(testbed::waitUntil([&] { return device->queuedCount() == 1; }));

    Client second(kernel.main, 0);
    // The connection itself is granted; it is the Open call that is exclusive. From here on the
    // second client's other calls fail with kIOReturnNotOpen, although the service is open for
    // someone else.
    EXPECT_EQ(second.open(), kIOReturnExclusiveAccess);
    EXPECT_EQ(second.call(FunctionIndexGetCount, {}, nullptr, 0, 1).ret, kIOReturnNotOpen);
    EXPECT_EQ(second.call(FunctionIndexGetVersion, {}, nullptr, 0, 0, 96).ret, kIOReturnSuccess);
    EXPECT_EQ(second.pop().ret, kIOReturnNotOpen);
    EXPECT_EQ(second.answer(1, 0, std::vector<uint8_t>(4096, 9)), kIOReturnNotOpen);
    EXPECT_EQ(second.call(FunctionIndexSetBlocking).ret, kIOReturnNotOpen);
    EXPECT_EQ(second.call(FunctionIndexGetRequestLog, {}, nullptr, 0, 0, 16000).ret, kIOReturnNotOpen);
    // The refused client's Close does not close the owner's open.
    EXPECT_EQ(second.call(FunctionIndexClose).ret, kIOReturnSuccess);
    // The pop and the answer by the second client changed nothing: the read is still queued for
    // the owner.
    EXPECT_EQ(device->queuedCount(), 1);

    CallResult popped = client.pop();
    ASSERT_EQ(popped.scalars[0], 1u);
    // The answer covers the whole 4096-byte read. It has to come before the join, which waits for
    // the reader thread to end.
    ASSERT_EQ(client.answer(1, 0, std::vector<uint8_t>(4096, 9)), kIOReturnSuccess);
    reader.join();

    // After the owner closes, the second client may open.
    EXPECT_EQ(client.call(FunctionIndexClose).ret, kIOReturnSuccess);
    EXPECT_EQ(second.open(), kIOReturnSuccess);
    device->release();
}

// The client goes away through the death path, with no Close call. If that path kept the open, the
// next client would get kIOReturnExclusiveAccess.
TEST_F(KextMethods, AClientThatDiesReleasesTheOpen) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    client.died();
    Client next(kernel.main, 0);
    EXPECT_EQ(next.open(), kIOReturnSuccess);
}

TEST_F(KextMethods, CallingOrderAddDescribeRemoveClose) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    EXPECT_EQ(client.add("one", 0x100000), 1);
    EXPECT_EQ(client.call(FunctionIndexRemove, {1}).ret, kIOReturnSuccess);
    EXPECT_EQ(client.add("two", 0x200000), 2);  // ids are not reused
    // Index 0 now describes id 2: removal closes the gap in the list while ids keep rising. The id
    // is read at byte 0 and the size at byte 8 of DeviceInfoStruct.
    CallResult info = client.call(FunctionIndexGetDeviceInfo, {0}, nullptr, 0, 0, 112);
    EXPECT_EQ(at<uint32_t>(info.out, 0), 2u);
    EXPECT_EQ(at<uint64_t>(info.out, 8), 0x200000u);
    EXPECT_EQ(client.call(FunctionIndexGetCount, {}, nullptr, 0, 1).scalars[0], 1u);
    EXPECT_EQ(client.call(FunctionIndexSetDeviceDummy, {2}).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexRemove, {2}).ret, kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexGetCount, {}, nullptr, 0, 1).scalars[0], 0u);
    EXPECT_EQ(client.call(FunctionIndexClose).ret, kIOReturnSuccess);
    // Closing ends access but not the connection, so the same client still gets an answer,
    // kIOReturnNotOpen.
    EXPECT_EQ(client.call(FunctionIndexGetCount, {}, nullptr, 0, 1).ret, kIOReturnNotOpen);
}

TEST_F(KextMethods, AddChecksSizeAndBoundsTheName) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    struct Case {
        uint64_t size;
        IOReturn expected;
    };
    // A size must be a multiple of 512 and not zero: 1000 and 513 leave remainders of 488 and 1.
    // The three refused sizes take no id, so the 512-byte device becomes id 1 and the long-named
    // one below id 2.
    for (const Case& c : {Case{0, kIOReturnBadArgument}, Case{1000, kIOReturnBadArgument},
                          Case{513, kIOReturnBadArgument}, Case{512, kIOReturnSuccess}}) {
        RegisterStruct_v2 reg{};
        std::strcpy(reg.name, "s");
        reg.size = c.size;
        EXPECT_EQ(client.call(FunctionIndexAdd, {}, &reg, sizeof(reg), 1).ret, c.expected) << c.size;
    }
    RegisterStruct_v2 full{};
    std::memset(full.name, 'n', sizeof(full.name));  // 96 bytes, no terminating zero
    full.size = 0x100000;
    ASSERT_EQ(client.call(FunctionIndexAdd, {}, &full, sizeof(full), 1).ret, kIOReturnSuccess);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(2);
    ASSERT_NE(device, nullptr);
    // All 96 bytes of the field were filled, so the last one gives way to the terminating zero and
    // 95 characters remain.
    EXPECT_EQ(std::string(device->getProductString()), std::string(95, 'n'));
    device->release();
    // 512 bytes is one block: the last valid block is 0.
    com_tarvelon_stowmere_blockdevice_v2* small = kernel.device(1);
    ASSERT_NE(small, nullptr);
    UInt64 maxBlock = 99;
    small->reportMaxValidBlock(&maxBlock);
    // 512 / 512 is one block, and the highest block number is the count minus one. The start value
    // 99 shows that the method wrote the result.
    EXPECT_EQ(maxBlock, 0u);
    small->release();
}

TEST_F(KextMethods, AnswerAndBitmapLengthsAreChecked) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("len", 0x100000), 1);
    std::vector<uint8_t> answer(8192, 0);
    auto setAnswer = [&](uint32_t id, uint64_t offset, uint64_t length) {
        ReadAnswerHeader h{id, offset, length};
        std::memcpy(answer.data(), &h, sizeof(h));
        return client.call(FunctionIndexSetReadResponse, {}, answer.data(), answer.size()).ret;
    };
    // 8172 bytes is the largest length that fits behind the 20-byte header. It is accepted
    // although no read is waiting for it.
    EXPECT_EQ(setAnswer(1, 0, 8192 - 20), kIOReturnSuccess);
    EXPECT_EQ(setAnswer(1, 0, 8192 - 19), kIOReturnBadArgument);     // longer than the bytes behind the header
    // In 64 bits 20 + length would come to 19, which looks smaller than the buffer, so the length
    // has to be compared with the space left behind the header.
    EXPECT_EQ(setAnswer(1, 0, ~0ULL), kIOReturnBadArgument);         // would wrap 20 + length
    // The sum would wrap to 89 and seem to lie inside the device.
    EXPECT_EQ(setAnswer(1, ~0ULL - 10, 100), kIOReturnBadArgument);  // offset + length wraps
    // An unknown device is an error here, unlike in the setters that take an id.
    EXPECT_EQ(setAnswer(7, 0, 100), kIOReturnBadArgument);           // unknown device

    // The vector is first made large enough for the header copy at byte 4096 and then cut to
    // total, so that a buffer ending inside the header, such as 4107 bytes, can be sent too.
    auto setBitmap = [&](uint32_t id, int32_t blockSize, int32_t length, size_t total) {
        std::vector<uint8_t> buf(std::max<size_t>(total, 4108), 0);
        UsedBitmapHeader h{id, blockSize, length};
        std::memcpy(buf.data() + 4096, &h, sizeof(h));
        buf.resize(total);
        return client.call(FunctionIndexSetUsedBitmap, {}, buf.data(), buf.size()).ret;
    };
    // 1 MiB with 4096-byte blocks: 256 bits, 32 bytes.
    EXPECT_EQ(setBitmap(1, 4096, 32, 4108 + 32), kIOReturnSuccess);
    // 31 bytes hold 248 bits, 8 fewer than the 256 blocks of the device.
    EXPECT_EQ(setBitmap(1, 4096, 31, 4108 + 32), kIOReturnBadArgument);  // one byte short
    EXPECT_EQ(setBitmap(1, 0, 32, 4108 + 32), kIOReturnBadArgument);
    EXPECT_EQ(setBitmap(1, -4096, 32, 4108 + 32), kIOReturnBadArgument);
    EXPECT_EQ(setBitmap(1, 4096, -1, 4108 + 32), kIOReturnBadArgument);
    EXPECT_EQ(setBitmap(1, 4096, 32, 4108 + 31), kIOReturnBadArgument);  // length beyond the buffer
    EXPECT_EQ(setBitmap(1, 4096, 32, 4107), kIOReturnBadArgument);
    EXPECT_EQ(setBitmap(9, 4096, 32, 4108 + 32), kIOReturnBadArgument);
    // block size x 8 above 32 bits: 0x40000000 x 8 covers 1 MiB with one byte.
    EXPECT_EQ(setBitmap(1, 0x40000000, 1, 4108 + 1), kIOReturnSuccess);
    EXPECT_EQ(client.call(FunctionIndexSetCacheMaxNode, {1, 0}).ret, kIOReturnBadArgument);
    // The maximum has limits at both ends: 0 and 0xffffffff are refused for an existing device,
    // whereas an unknown id is ignored, as StatusCodes shows.
    EXPECT_EQ(client.call(FunctionIndexSetCacheMaxNode, {1, 0xffffffffULL}).ret, kIOReturnBadArgument);
    EXPECT_EQ(client.call(FunctionIndexSetCacheMaxNode, {1, 100}).ret, kIOReturnSuccess);
}

TEST_F(KextMethods, EjectingTheMediaRemovesTheDevice) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("eject", 0x100000), 1);
    com_tarvelon_stowmere_blockdevice_v2* device = kernel.device(1);
    ASSERT_NE(device, nullptr);
    // The device asks its main service to remove it. On return it is already out of the count and
    // no longer running, while the detaching is finished later on another thread, hence the wait
    // before getProvider is read.
    EXPECT_EQ(device->doEjectMedia(), kIOReturnSuccess);
    EXPECT_EQ(kernel.main->deviceCount(), 0);
    EXPECT_FALSE(device->isRunning());
    ASSERT_TRUE(iokit_host::waitQuiet(10000));
    EXPECT_EQ(device->getProvider(), nullptr);            // stopped and detached by the termination thread
    EXPECT_EQ(device->doEjectMedia(), kIOReturnSuccess);  // detached: nothing to ask
    // The reference from kernel.device kept the object alive through its own termination, so it
    // could still be examined and ejected a second time.
    device->release();
}

TEST_F(KextMethods, StoppingTheServiceRemovesEveryDevice) {
    ASSERT_EQ(client.open(), kIOReturnSuccess);
    ASSERT_EQ(client.add("a", 0x100000), 1);
    ASSERT_EQ(client.add("b", 0x100000), 2);
    // Terminates the service while a client still holds it open and two devices exist. Both the
    // devices and the open must be gone once things are quiet, without any Remove or Close from
    // the client.
    kernel.main->terminate(0);
    ASSERT_TRUE(iokit_host::waitQuiet(10000));
    EXPECT_EQ(kernel.main->deviceCount(), 0);
    EXPECT_FALSE(kernel.main->isOpen());
    // The count alone would not show a device that left the list but stayed registered, so the
    // registry is searched by class name as well.
    EXPECT_TRUE(iokit_host::copyMatchingServices("com_tarvelon_stowmere_blockdevice_v2").empty());
}

}  // namespace
