// The pipeline engine driven by a table of chains: how many stages, what the
// first stage feeds, whether a stage fails, whether the caller aborts, the
// admission limit. Each row checks what left the pipeline and what was freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/std/pipeline.h"
#include "testbed/support/wait.h"

namespace {

using testbed::waitUntil;

struct Item {
    int id;
    std::atomic<int>* freed;
};

void freeItem(void* p) {
    auto* item = static_cast<Item*>(p);
    item->freed->fetch_add(1);
    delete item;
}

struct Shared {
    std::atomic<int> freed{0};
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::atomic<bool> gate_open{true};
    std::mutex mutex;
    std::vector<int> seen_last;  // ids in the order the last stage saw them
    std::atomic<bool> first_ended{false};
    std::atomic<int> asked{0};         // admissions the first stage asked for
    std::atomic<pid_t> source_tid{0};  // the first stage's thread
};

// Feeds `count` objects (or, with count < 0, until the pipeline is aborted).
class Source : public PipelineWorker {
public:
    Source(Shared& s, int count) : m_s(s), m_count(count) {}
    void run() override {
        m_s.source_tid = testbed::currentThreadId();
        for (int i = 0; (m_count < 0 || i < m_count) && !manager()->isAbort(); ++i) {
            auto* item = new Item{i, &m_s.freed};
            m_s.asked.fetch_add(1);
            if (!manager()->requestNewObject(item, freeItem)) {
                m_s.refused.fetch_add(1);
                continue;  // freed by the manager; never handed on
            }
            m_s.admitted.fetch_add(1);
            handoverObject(item);
            if (m_count < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_s.first_ended = true;
    }

private:
    Shared& m_s;
    int m_count;
};

// Passes objects on; throws at the object with id `throw_at`; the last stage
// records ids and waits for the gate before it lets an object go.
class Stage : public PipelineWorker {
public:
    Stage(Shared& s, int throw_at, bool last) : m_s(s), m_throw_at(throw_at), m_last(last) {}
    void run() override {
        while (!manager()->isAbort() && !noMoreIncomingObject()) {
            void* p = queue().pop(5);
            if (!p) continue;
            auto* item = static_cast<Item*>(p);
            if (item->id == m_throw_at) throw std::runtime_error("stage failed");
            if (m_last) {
                while (!m_s.gate_open.load() && !manager()->isAbort())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::lock_guard<std::mutex> lock(m_s.mutex);
                m_s.seen_last.push_back(item->id);
            }
            handoverObject(p);
        }
    }

private:
    Shared& m_s;
    int m_throw_at;
    bool m_last;
};

struct ChainCase {
    std::string name;
    int stages;           // 1 to 3
    int objects;          // fed by the first stage; -1 endless
    int throw_in_middle;  // id at which the middle stage throws; -1 never
    int max;              // admission limit; -1 none
    bool hold_last;       // last stage holds its first object until released
    bool abort;           // caller aborts once the chain has been seen working
    // expectations
    bool error;
    bool all_in_order;  // the last stage saw 0..objects-1 in order
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class PipelineChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PipelineChain, RunsToItsEnd) {
    const ChainCase& c = GetParam();
    Shared s;
    s.gate_open = !c.hold_last;
    std::vector<std::unique_ptr<PipelineWorker>> stages;
    stages.push_back(std::make_unique<Source>(s, c.objects));
    for (int i = 1; i < c.stages; ++i) {
        const bool middle = c.stages == 3 && i == 1;
        stages.push_back(std::make_unique<Stage>(s, middle ? c.throw_in_middle : -1, i == c.stages - 1));
    }
    {
        PipelineManager manager;
        for (auto& st : stages)
            manager.pushWorker(st.get());
        manager.setProcessingObjectMax(c.max);
        manager.process();

        if (c.hold_last) {
            // The limit is reached and held: nothing more is admitted.
            ASSERT_TRUE(waitUntil([&] { return s.admitted.load() == c.max; }));
            // The first stage has asked for one more and waits for it.
            ASSERT_TRUE(waitUntil([&] { return s.asked.load() > c.max; }));
            ASSERT_TRUE(testbed::waitUntilBlocked(s.source_tid.load()));
            EXPECT_EQ(s.admitted.load(), c.max);
            EXPECT_EQ(manager.processingObjectCount(), c.max);
            if (!c.abort) s.gate_open = true;
        }
        if (c.throw_in_middle >= 0) {
            ASSERT_TRUE(waitUntil([&] { return manager.isError(); }));
            // The first stage runs on (endless) until the caller aborts: it
            // keeps asking, and the manager has not finished meanwhile.
            const int askedAtError = s.asked.load();
            ASSERT_TRUE(waitUntil([&] { return s.asked.load() > askedAtError + 20; }));
            EXPECT_FALSE(manager.isFinished());
            // The last stage drains and ends at its own pop time-out.
            EXPECT_TRUE(waitUntil([&] { return stages.back()->isThreadDone(); }));
            EXPECT_FALSE(manager.isFinished());
        }
        if (c.abort) {
            if (c.objects < 0 && !c.hold_last) {
                ASSERT_TRUE(waitUntil([&] { return s.admitted.load() > 10; }));
            }
            manager.setAbort();
        }
        ASSERT_TRUE(waitUntil([&] { return manager.isFinished(); })) << "pipeline never finished";
        EXPECT_EQ(manager.isError(), c.error);
        EXPECT_TRUE(s.first_ended.load());
        if (c.all_in_order && c.stages > 1) {
            std::lock_guard<std::mutex> lock(s.mutex);
            ASSERT_EQ(int(s.seen_last.size()), c.objects);
            for (int i = 0; i < c.objects; ++i)
                EXPECT_EQ(s.seen_last[i], i);
        }
        if (c.all_in_order) {
            EXPECT_EQ(s.freed.load(), c.objects);
            EXPECT_EQ(manager.processingObjectCount(), 0);
        }
        if (c.hold_last && c.abort) {
            // Held objects are still in flight; a refused one was freed at once.
            EXPECT_EQ(manager.processingObjectCount() + s.freed.load() - s.refused.load(), s.admitted.load());
        }
    }
    // The manager frees whatever was still in flight.
    EXPECT_EQ(s.freed.load(), s.admitted.load() + s.refused.load());
}

INSTANTIATE_TEST_SUITE_P(Chains, PipelineChain,
                         ::testing::Values(
                             //        name                stages objs throw max hold  abort  error  in_order
                             ChainCase{"OneStage", 1, 20, -1, -1, false, false, false, true},
                             ChainCase{"TwoStages", 2, 200, -1, -1, false, false, false, true},
                             ChainCase{"ThreeStages", 3, 500, -1, 5, false, false, false, true},
                             ChainCase{"MiddleStageFails", 3, -1, 7, -1, false, true, true, false},
                             ChainCase{"AbortEndlessChain", 3, -1, -1, 5, false, true, false, false},
                             ChainCase{"LimitReachedThenReleased", 3, 40, -1, 5, true, false, false, true},
                             ChainCase{"LimitReachedThenAborted", 2, -1, -1, 5, true, true, false, false},
                             ChainCase{"OrderlyCloseNoObjects", 3, 0, -1, 5, false, false, false, true}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

TEST(BlockingQueue, ItemsQueuedBeforeAbortComeFirstThenNull) {
    BlockingQueue q;
    int a = 1, b = 2;
    q.push(&a);
    q.push(&b);
    q.abort();
    EXPECT_EQ(q.pop(5), &a);
    EXPECT_EQ(q.pop(-1), &b);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q.pop(-1), nullptr);  // closed and empty: no wait
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(BlockingQueue, AbortEndsAWaitingPopWithoutAWakeUp) {
    BlockingQueue q;
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(q.pop(-1), nullptr);
        done = true;
    });
    q.abort();
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::milliseconds(2000)));
    t.join();
}

TEST(BlockingQueue, TimeOutReturnsNull) {
    BlockingQueue q;
    EXPECT_EQ(q.pop(1), nullptr);
    EXPECT_EQ(q.size(), 0u);
}

TEST(PipelineManagerObjects, UnknownObjectIsNotFreedButGivesItsPlaceBack) {
    std::atomic<int> freed{0};
    PipelineManager manager;
    manager.setProcessingObjectMax(1);
    auto* a = new Item{1, &freed};
    ASSERT_TRUE(manager.requestNewObject(a, freeItem));
    Item stranger{2, &freed};
    manager.freeObject(&stranger);
    EXPECT_EQ(freed.load(), 0);
    ASSERT_EQ(manager.processingObjectCount(), 0);
    // The place is free again: a second object is admitted without waiting.
    auto* b = new Item{3, &freed};
    ASSERT_TRUE(manager.requestNewObject(b, freeItem));
    EXPECT_EQ(manager.processingObjectCount(), 1);
    manager.freeObject(a);
    manager.freeObject(b);
    EXPECT_EQ(freed.load(), 2);
    EXPECT_EQ(manager.processingObjectCount(), -1);
}

TEST(PipelineManagerObjects, DestroyingTheManagerFreesObjectsInFlight) {
    std::atomic<int> freed{0};
    {
        PipelineManager manager;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(manager.requestNewObject(new Item{i, &freed}, freeItem));
        std::list<std::shared_ptr<void>> objects;
        manager.getProcessingObject(objects);
        EXPECT_EQ(objects.size(), 3u);
    }
    EXPECT_EQ(freed.load(), 3);
}

TEST(PipelineManagerObjects, AdmissionGivenUpOnAbortFreesTheObject) {
    std::atomic<int> freed{0};
    PipelineManager manager;
    manager.setProcessingObjectMax(1);
    ASSERT_TRUE(manager.requestNewObject(new Item{0, &freed}, freeItem));
    std::atomic<int> result{-1};
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = testbed::currentThreadId();
        result = manager.requestNewObject(new Item{1, &freed}, freeItem) ? 1 : 0;
    });
    ASSERT_TRUE(waitUntil([&] { return tid.load() != 0; }));
    ASSERT_TRUE(testbed::waitUntilBlocked(tid.load()));
    EXPECT_EQ(result.load(), -1);  // still waiting
    manager.setAbort();
    EXPECT_TRUE(waitUntil([&] { return result.load() != -1; }, std::chrono::milliseconds(2000)));
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(manager.processingObjectCount(), 1);
}

}  // namespace
