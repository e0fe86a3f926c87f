// The kernel request reader stage with a scripted pop in place of the kernel
// extension: blocks admitted and handed on, the admission limit as the only
// back-pressure, a failed pop, and an idle poll ended by an abort.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/pipeline/recovery-iocall-worker.h"
#include "recovery-service/pipeline/rw-request.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "testbed/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Holds what it gets until released; then lets each go.
class Holder : public PipelineWorker {
public:
    std::atomic<int> got{0};
    std::atomic<bool> release{false};
    void run() override {
        while (!manager()->isAbort() && !noMoreIncomingObject()) {
            void* p = queue().pop(5);
            if (!p) continue;
            got += 1;
            while (!release.load() && !manager()->isAbort())
                std::this_thread::sleep_for(1ms);
            handoverObject(p);
        }
    }
};

TEST(RequestReader, SixthBlockWaitsForAdmissionUntilOneIsReleased) {
    std::atomic<int> pops{0};
    std::atomic<pid_t> readerThread{0};
    auto context = RecoveryContext::create();
    RecoveryIOCallWorker reader(context, [&](char** block, uint64_t* length) {
        readerThread = testbed::currentThreadId();
        if (pops.load() >= 8) return 0;
        pops += 1;
        *block = static_cast<char*>(std::calloc(1, 64));
        *length = 64;
        return 1;
    });
    Holder holder;
    PipelineManager manager;
    manager.pushWorker(&reader);
    manager.pushWorker(&holder);
    manager.setProcessingObjectMax(5);
    manager.process();
    ASSERT_TRUE(testbed::waitUntil([&] { return pops.load() == 6; }));
    // Asleep after the sixth pop: waiting for admission, not popping a seventh.
    ASSERT_TRUE(testbed::waitUntilBlocked(readerThread));
    EXPECT_EQ(pops.load(), 6);  // the sixth block waits for admission
    EXPECT_EQ(manager.processingObjectCount(), 5);
    holder.release = true;
    ASSERT_TRUE(testbed::waitUntil([&] { return holder.got.load() == 8; }));
    // Idle now: polls nothing, ends on abort.
    manager.setAbort();
    ASSERT_TRUE(testbed::waitUntil([&] { return manager.isFinished(); }, 2s));
    EXPECT_EQ(manager.processingObjectCount(), 0);
    EXPECT_EQ(context->getStatus(), "");
}

TEST(RequestReader, FailedPopMarksTheImageFailed) {
    RecoveryDataManager::getInstance().resetRestoreData();
    auto context = RecoveryContext::create();
    RecoveryIOCallWorker reader(context, [](char**, uint64_t*) { return -1; });
    Holder holder;
    PipelineManager manager;
    manager.pushWorker(&reader);
    manager.pushWorker(&holder);
    manager.process();
    ASSERT_TRUE(testbed::waitUntil([&] { return manager.isFinished(); }));
    EXPECT_EQ(context->getStatus(), "error");
    PObject result = RecoveryDataManager::getInstance().getRestoreResult();
    EXPECT_EQ(result["error"]["code"].asUInt64(), 0x6000u);
    EXPECT_EQ(result["restore_status"].asString(), "error");
}

TEST(RequestReader, BlockRefusedAdmissionOnAbortIsFreedNotHandedOn) {
    std::atomic<int> pops{0};
    auto context = RecoveryContext::create();
    RecoveryIOCallWorker reader(context, [&](char** block, uint64_t* length) {
        pops += 1;
        *block = static_cast<char*>(std::calloc(1, 64));
        *length = 64;
        return 1;
    });
    Holder holder;  // never released
    PipelineManager manager;
    manager.pushWorker(&reader);
    manager.pushWorker(&holder);
    manager.setProcessingObjectMax(2);
    manager.process();
    ASSERT_TRUE(testbed::waitUntil([&] { return pops.load() == 3; }));
    manager.setAbort();
    ASSERT_TRUE(testbed::waitUntil([&] { return manager.isFinished(); }, 3s));
    EXPECT_EQ(pops.load(), 3);
    // Only the two admitted blocks count: each the holder let go was released,
    // the rest are still in flight; the third was freed at once, never counted.
    EXPECT_EQ(manager.processingObjectCount() + holder.got.load(), 2);
}

}  // namespace
