/*
 * Checks how AutoConnectManager picks a winner, using scripted workers that wait a set time and
 * then succeed or fail, with no network involved. RunManager runs a prepared manager with a short
 * check interval and records return code, result and elapsed time. Lower time bounds show that a
 * better priority was awaited, and upper bounds show that slow workers were cut short. Counters
 * shared with the worker threads are atomic and tell how many tests started or saw Stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/connection/std/auto-connect.h"
#include "testbed/support/wait.h"

namespace {

using namespace std::chrono;

// A scripted test: waits `delay` (cut short by Stop), then succeeds or not.
class ScriptedWorker : public AutoConnectWorker {
public:
    ScriptedWorker(const std::string& ip, milliseconds delay, bool succeed, std::atomic<int>* stopped = nullptr,
                   std::atomic<int>* started = nullptr)
        : m_ip(ip), m_delay(delay), m_succeed(succeed), m_stopped(stopped), m_started(started) {}
    void DoTask() override {
        if (m_started) ++*m_started;
        auto end = steady_clock::now() + m_delay;
        while (steady_clock::now() < end) {
            if (IsStopped()) {
                // Counts only workers cut short; one that runs its full delay never gets here.
                if (m_stopped) ++*m_stopped;
                return;
            }
            // The scripted work itself: `delay` long, looking at Stop as a probe would.
            std::this_thread::sleep_for(milliseconds(5));
        }
        // With a delay of 0 the loop is skipped, so the worker succeeds at once without looking at
        // Stop.
        if (m_succeed) SetSuccess(AutoConnectResult{m_ip, 5510, 1});
    }

private:
    std::string m_ip;
    milliseconds m_delay;
    bool m_succeed;
    std::atomic<int>* m_stopped;
    std::atomic<int>* m_started;
};

class FlagAborterForTest : public Aborter {
public:
    bool ShouldAbort() override { return flag.load(); }
    // Atomic because the trigger thread sets it while TestConnection polls it from the test's own
    // thread.
    std::atomic<bool> flag{false};
};

ScriptedWorker* Worker(int priority, const std::string& ip, int delay_ms, bool succeed,
                       std::atomic<int>* stopped = nullptr, std::atomic<int>* started = nullptr) {
    // Ownership passes to the manager through AddTest, so the tests never delete a worker.
    auto* w = new ScriptedWorker(ip, milliseconds(delay_ms), succeed, stopped, started);
    w->SetPriority(priority);
    return w;
}

struct RunOutcome {
    int rc;
    AutoConnectResult result;
    milliseconds elapsed;
};

RunOutcome RunManager(AutoConnectManager& manager) {
    // The default interval of one second would blur the time limits; at 20 ms a finished run is
    // noticed almost at once.
    manager.SetCheckInterval(milliseconds(20));
    auto start = steady_clock::now();
    RunOutcome out;
    out.rc = manager.TestConnection(out.result);
    out.elapsed = duration_cast<milliseconds>(steady_clock::now() - start);
    return out;
}

TEST(AutoConnectTest, BetterPriorityFailingIsAwaitedBeforeWorseSuccess) {
    AutoConnectManager manager;
    manager.AddTest(Worker(0x200, "lan", 0, true));
    // Added last but sorted first. "lan" answers immediately, yet the run stays open for 300 ms
    // until this better priority has failed, and only then does "lan" win.
    manager.AddTest(Worker(0, "last", 300, false));
    RunOutcome out = RunManager(manager);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.result.ip, "lan");
    EXPECT_GE(out.elapsed.count(), 300);
}

TEST(AutoConnectTest, BetterPrioritySuccessWinsOverEarlierAnswer) {
    AutoConnectManager manager;
    manager.AddTest(Worker(0x400, "wan", 0, true));
    // Both succeed, the worse one 200 ms earlier; the return code alone would not show which was
    // chosen, so the ip is checked.
    manager.AddTest(Worker(0x200, "lan", 200, true));
    RunOutcome out = RunManager(manager);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.result.ip, "lan");
    EXPECT_GE(out.elapsed.count(), 200);
}

TEST(AutoConnectTest, SamePrioritySuccessStopsTheOthers) {
    std::atomic<int> stopped{0};
    AutoConnectManager manager;
    manager.AddTest(Worker(0x400, "slow", 10000, true, &stopped));
    manager.AddTest(Worker(0x400, "fast", 30, true));
    RunOutcome out = RunManager(manager);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.result.ip, "fast");
    // Can be read right away, since TestConnection has joined the slow worker and its count is
    // final.
    EXPECT_EQ(stopped.load(), 1);
    // Far below the 10000 ms of the slow worker, with plenty of room for a busy machine.
    EXPECT_LT(out.elapsed.count(), 5000);
}

TEST(AutoConnectTest, NoSuccessGivesMinusOneAfterAllFinished) {
    AutoConnectManager manager;
    manager.AddTest(Worker(0x200, "a", 50, false));
    manager.AddTest(Worker(0x400, "b", 150, false));
    RunOutcome out = RunManager(manager);
    EXPECT_EQ(out.rc, -1);
    EXPECT_TRUE(out.result.IsEmpty());
    // The longer of the two delays: the failure at 50 ms must not end the run while the other
    // worker is still going.
    EXPECT_GE(out.elapsed.count(), 150);
}

TEST(AutoConnectTest, NoWorkersIsAFailure) {
    AutoConnectManager manager;
    AutoConnectResult result;
    EXPECT_EQ(manager.TestConnection(result), -1);
}

TEST(AutoConnectTest, AborterStopsEveryWorker) {
    std::atomic<int> stopped{0};
    std::atomic<int> started{0};
    FlagAborterForTest aborter;
    // Declared after the counters and the aborter, so it is destroyed before the objects its
    // workers and its polling use.
    AutoConnectManager manager;
    manager.SetAborter(&aborter);
    manager.AddTest(Worker(0, "a", 10000, true, &stopped, &started));
    manager.AddTest(Worker(0x200, "b", 10000, true, &stopped, &started));
    // Aborts once both workers run, so the abort has work to stop.
    std::thread trigger([&] {
        // Aborting too early could let a worker see Stop before it had begun waiting; two starts
        // make the expected count of two stops meaningful.
        testbed::waitUntil([&] { return started.load() == 2; });
        aborter.flag = true;
    });
    RunOutcome out = RunManager(manager);
    // The thread refers to local variables, and destroying a std::thread that is still joinable
    // would terminate the program.
    trigger.join();
    EXPECT_EQ(out.rc, -1);
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_LT(out.elapsed.count(), 5000);
}

TEST(AutoConnectTest, ResultToString) {
    // The method is printed in decimal: 0x113 is 256 + 16 + 3 = 275. Several marks can be set
    // together, while just one of the connection kinds applies.
    AutoConnectResult r{"10.0.0.5", 5510, 0x113};
    EXPECT_EQ(r.ToString(),
              "{ip: 10.0.0.5, port: 5510, method: 275, isFarlace: 1, isProxyConnect: 1, isRelayConnect: 0, "
              "isLANConnect: 0, isWANConnect: 0, isDNConnect: 1}");
    EXPECT_TRUE(AutoConnectResult().IsEmpty());
}

}  // namespace
