// In-process checks of the daemon's pieces: dispatcher, control utility,
// restore queue, restore-state handlers, runners and the caller decision.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "caller-check.h"
#include "control-utility.h"
#include "lib/paths.h"
#include "pipeline/std/pipeline.h"
#include "recovery-service/file/barrier.h"
#include "recovery-service/restore/recovery-cmd-runner.h"
#include "recovery-service/restore/restore-progress.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "recovery-service/system-db/system-db.h"
#include "recovery-worker.h"
#include "service-handlers/service-command-dispatcher.h"
#include "service-handlers/service-handlers.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

// Gives each test its own root directory through STOWMERE_ROOT, with the working space already
// created, and takes both away again. A test that only needs files in the working space can write
// to m_ws directly; one that needs the database calls InitSystemDb itself.
class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        m_root = m_dir.path();
        // Must come before the working-space path is asked for: Paths is a singleton shared by the
        // tests of this process, and the path has to lie under this test's root.
        setenv("STOWMERE_ROOT", m_root.c_str(), 1);
        m_ws = Paths::getInstance().getWorkingSpacePath();
        std::filesystem::create_directories(m_ws);
    }
    void TearDown() override {
        // The shared database object outlives the fixture, so it is closed before its directory
        // goes. Otherwise the next test could start with a connection to the old root's file.
        SystemDB::getInstance().destroy();
        ASSERT_TRUE(m_dir.remove());
        unsetenv("STOWMERE_ROOT");
    }
    testbed::TempRoot m_dir{"su"};
    std::string m_root;
    std::string m_ws;
};

// ---- dispatcher ------------------------------------------------------------

// Counts its clones and remembers what an earlier request left in it.
class ProbeHandler : public ClonableServiceHandler<ProbeHandler> {
public:
    // Static because a request is handled by a clone that the test never holds; a plain member
    // would count in the clone and be lost with it. The count runs for the whole process and is
    // not reset between requests.
    static inline std::atomic<int> handled{0};
    int handle(const PObject& request, PObject& response) override {
        ++handled;
        // Reads m_seen before the next line overwrites it, so a handler object used twice would
        // show the earlier request's value here. It is also written before the result is chosen,
        // so a failing request carries the field too.
        response["seen_before"] = m_seen;  // always empty in a fresh clone
        m_seen = request["value"].asString();
        return request["fail"].asBool() ? -1 : 0;
    }

private:
    std::string m_seen;
};

// A request that reaches no handler returns -1 and leaves the response null. That sets it apart
// from a handler that ran and failed, whose response is kept, as the next test shows. An action of
// the wrong type must be refused like a missing one, without an exception.
TEST(DispatcherTest, MisuseGetsNullAndFailure) {
    ServiceCommandDispatcher& d = ServiceCommandDispatcher::getInstance();
    struct Case {
        const char* name;
        PObject request;
    };
    PObject noAction;
    noAction["value"] = "x";
    PObject intAction;
    intAction["action"] = 5;
    PObject mapAction;
    mapAction["action"] = PObject::map_type{};
    PObject unknown;
    unknown["action"] = "format_disk";
    for (const Case& c : {Case{"null", PObject()}, Case{"no action", noAction}, Case{"integer action", intAction},
                          Case{"map action", mapAction}, Case{"unknown", unknown}}) {
        PObject response;
        EXPECT_EQ(d.handleRequest(c.request, response), -1) << c.name;
        EXPECT_TRUE(response.isNull()) << c.name;
    }
}

TEST(DispatcherTest, EveryRequestGetsAFreshCloneAndFailuresKeepTheResponse) {
    ServiceCommandDispatcher& d = ServiceCommandDispatcher::getInstance();
    // Nothing here takes the handler out of the singleton again, so its name must differ from
    // "format_disk", which the test above expects to be unknown.
    d.addHandler("probe_action", new ProbeHandler());
    PObject request;
    request["action"] = "probe_action";
    request["value"] = "first";
    PObject r1;
    ASSERT_EQ(d.handleRequest(request, r1), 0);
    request["value"] = "second";
    request["fail"] = true;
    PObject r2;
    EXPECT_EQ(d.handleRequest(request, r2), -1);
    EXPECT_EQ(r2["seen_before"].asString(), "");  // nothing survived from the first request
    EXPECT_TRUE(r2.hasMember("seen_before"));     // what the failing handler wrote stays
    EXPECT_EQ(ProbeHandler::handled.load(), 2);
}

// ---- control utility -------------------------------------------------------

TEST(ControlUtilityTest, ProtocolErrorMapping) {
    // Success turns from 0 into 1. Of the failures listed, -50, -25 and -24 have codes of their
    // own and the others share 0xD000. The positive 1 is in the table because it equals the
    // success value on the other side and must still come out as an error.
    const std::vector<std::pair<int, int>> table = {{0, 1},       {-50, 0xD006}, {-25, 0xD005}, {-24, 0xD004},
                                                    {-2, 0xD000}, {-3, 0xD000},  {1, 0xD000},   {-1, 0xD000}};
    for (const auto& [in, out] : table) {
        EXPECT_EQ(mapToProtocolError(in), out) << in;
    }
    EXPECT_EQ(getSystemPathsSlash(), "/");
}

// One bit stands for one block, lowest bit first, and a block is marked as soon as the interval
// touches it. Each case marks an interval in an empty bitmap, compares the bytes, then unmarks the
// same interval and expects zeros again, so both functions must agree on the bounds.
TEST(ControlUtilityTest, MarkIntervalTable) {
    struct Case {
        int block;
        // The bitmap's size in bytes, not the interval's. One byte covers 8 blocks, so with blocks
        // of 4096 it describes the first 32768 bytes of the volume.
        uint64_t bytes;
        uint64_t offset;
        uint64_t length;
        std::vector<uint8_t> expect;
    };
    const std::vector<Case> cases = {
        {4096, 1, 4096, 8192, {0x06}},            // bits 1 and 2
        {4096, 1, 100, 0, {0x01}},                // zero length inside a block marks it
        {4096, 1, 4096, 0, {0x00}},               // zero length on a boundary marks nothing
        {4096, 1, 0, 4096ull * 20, {0xFF}},       // stops at the bitmap's end
        {512, 2, 512 * 7, 1024, {0x80, 0x01}},    // crosses a byte
        {4096, 1, UINT64_MAX - 10, 100, {0x00}},  // no wrap-around
        {0, 1, 0, 4096, {0x00}},                  // a block size of 0 is ignored
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::vector<uint8_t> bitmap(c.bytes, 0);
        markIntervalUsed(c.block, c.bytes, bitmap.data(), c.offset, c.length);
        EXPECT_EQ(bitmap, c.expect) << "case " << i;
        markIntervalUnUsed(c.block, c.bytes, bitmap.data(), c.offset, c.length);
        EXPECT_EQ(bitmap, std::vector<uint8_t>(c.bytes, 0)) << "case " << i;
    }
}

// The whole text must be a decimal number that fits the type. Both ends of the range are accepted
// and the next value beyond is refused; so are a sign on the unsigned form, a leading blank,
// trailing letters, an exponent and a hex prefix.
TEST(ControlUtilityTest, DecimalParsingNeverThrows) {
    uint64_t u = 7;
    EXPECT_TRUE(parseDecimalU64("18446744073709551615", u));
    EXPECT_EQ(u, UINT64_MAX);
    for (const char* bad : {"", "18446744073709551616", "-1", "12a", " 1", "1e5", "0x10"}) {
        EXPECT_FALSE(parseDecimalU64(bad, u)) << bad;
    }
    int32_t i = 0;
    EXPECT_TRUE(parseDecimalInt32("-2147483648", i));
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_TRUE(parseDecimalInt32("28673", i));
    EXPECT_EQ(i, 28673);
    // The last text has 22 digits and overflows 64 bits as well, so a parser that goes through a
    // wider integer before checking the range has to refuse it too.
    for (const char* bad : {"2147483648", "-2147483649", "-", "--1", "9999999999999999999999"}) {
        EXPECT_FALSE(parseDecimalInt32(bad, i)) << bad;
    }
}

// An empty status is sent as "cancel", and a code of 0 leaves out the "log" member altogether. A
// non-zero code travels as log.code beside the given status.
TEST(ControlUtilityTest, CheckCompleteRequestForm) {
    PObject a = buildCheckCompleteRequest(42, "", 0);
    EXPECT_EQ(a["action"].asString(), "image_restore");
    EXPECT_EQ(a["subaction"].asString(), "check_complete");
    EXPECT_EQ(a["running_task_id"].asUInt64(), 42u);
    EXPECT_EQ(a["status"].asString(), "cancel");
    EXPECT_FALSE(a.hasMember("log"));
    PObject b = buildCheckCompleteRequest(7, "error", 28673);
    EXPECT_EQ(b["status"].asString(), "error");
    EXPECT_EQ(b["log"]["code"].asInt32(), 28673);
}

TEST_F(TempRoot, PrefetchSwitch) {
    EXPECT_TRUE(isPrefetchEnabled());
    // A directory of this name switches prefetching off just as a plain file does: what counts is
    // that the entry exists. Without it prefetching is on.
    std::filesystem::create_directory(m_ws + "/disablePrefetch");
    EXPECT_FALSE(isPrefetchEnabled());
}

TEST_F(TempRoot, TaskStatusSaveReadClean) {
    ASSERT_EQ(InitSystemDb(), 0);
    ConnectionInfo info;
    uint64_t taskId = 0;
    std::string status = "x";
    int code = 9;
    // The result has three values: 0 for a task that was read, 1 for no saved task and -1 for
    // saved data that cannot be read. Callers must not treat 1 as a failure.
    EXPECT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), 1);  // nothing saved

    ConnectionInfo saved;
    // The apostrophes here and in the password must come back unchanged, so these values cannot
    // simply be pasted into quoted text on their way to the database.
    saved.server_name = "nas's name";
    saved.server_ip = "127.0.0.1";
    saved.server_port = 5510;
    saved.username = "admin";
    saved.password = "pa'ss";
    ASSERT_EQ(SaveTaskStatusToSystemDb(saved, 1234), 0);
    ASSERT_EQ(SaveCheckCompleteRequest("complete", 1203), 0);
    std::string stored;
    ASSERT_EQ(SystemDB::getInstance().getConfig("temp_password", stored), 0);
    // An empty value would pass the search below without proving anything, so it is ruled out
    // first.
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("pa'ss"), std::string::npos);  // the password is kept encrypted
    ASSERT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), 0);
    EXPECT_EQ(taskId, 1234u);
    EXPECT_EQ(info.server_name, "nas's name");
    EXPECT_EQ(info.password, "pa'ss");
    EXPECT_EQ(status, "complete");
    EXPECT_EQ(code, 1203);

    // Cleaning removes the task but leaves the status behind. The read after it still answers 1,
    // so whether a task is saved is not decided by the presence of a status.
    ASSERT_EQ(CleanTaskStatusFromSystemDb(1234), 0);
    EXPECT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), 1);
    std::string kept;
    ASSERT_EQ(SystemDB::getInstance().getConfig("client_status", kept), 0);
    EXPECT_EQ(kept, "complete");  // status and code stay after cleaning
    EXPECT_EQ(UnlinkSystemDb(), 0);
    EXPECT_FALSE(std::filesystem::exists(getSystemDbPath()));
}

// The status thread reports the task saved before a restart, on a database
// connection of its own, for as long as the NAS takes; a restore started
// meanwhile saves its own task on the shared connection. The report's success
// clears the saved task only while it is still the reported one.
TEST_F(TempRoot, AReportClearsTheSavedTaskOnlyWhileItIsTheReportedOne) {
    struct Row {
        const char* name;
        uint64_t newerTask;  // saved by a restore while the report was tried; 0: none
    };
    for (const Row& row : {Row{"the reported task", 0}, Row{"a newer task saved meanwhile", 8}}) {
        SCOPED_TRACE(row.name);
        ConnectionInfo before;
        before.username = "first";
        before.password = "first-pw";
        ASSERT_EQ(InitSystemDb(), 0);
        ASSERT_EQ(SaveTaskStatusToSystemDb(before, 7), 0);
        SystemDB::getInstance().destroy();  // the restart

        SystemDB own;  // the status thread's
        // With a pointer the database functions work on the given connection, without one on the
        // shared singleton. Both open the same file, so a change made through one must be seen
        // through the other.
        ASSERT_EQ(InitSystemDb(&own), 0);
        ConnectionInfo info;
        uint64_t taskId = 0;
        std::string status;
        int code = 0;
        ASSERT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code, &own), 0);
        ASSERT_EQ(taskId, 7u);
        if (row.newerTask != 0) {
            ConnectionInfo newer;
            newer.username = "second";
            newer.password = "second-pw";
            // The shared connection was closed above and has to be opened again before it can
            // save. Saving task 8 replaces task 7 in the file while "own" stays open.
            ASSERT_EQ(InitSystemDb(), 0);
            ASSERT_EQ(SaveTaskStatusToSystemDb(newer, row.newerTask), 0);
        }
        // The report of task 7 went through.
        EXPECT_EQ(CleanTaskStatusFromSystemDb(taskId, &own), row.newerTask != 0 ? 1 : 0);
        // Returns whether the file was removed. With a newer task saved it must stay, because it
        // holds the only copy of that task's sign-in data that this test can read back below.
        EXPECT_EQ(UnlinkSystemDbUnlessInUse(own, true), row.newerTask == 0);
        EXPECT_EQ(std::filesystem::exists(getSystemDbPath()), row.newerTask != 0);
        if (row.newerTask != 0) {
            ConnectionInfo left;
            ASSERT_EQ(ReadTaskStatusFromSystemDb(left, taskId, status, code), 0);
            EXPECT_EQ(taskId, row.newerTask);
            EXPECT_EQ(left.username, "second");
            EXPECT_EQ(left.password, "second-pw");
        }
        // Lets the next row start without a database. In the first row the file is already gone.
        UnlinkSystemDb();
    }
}

TEST_F(TempRoot, DamagedNumbersInTheDatabaseAreFailuresNotCrashes) {
    ASSERT_EQ(InitSystemDb(), 0);
    ConnectionInfo saved;
    saved.username = "u";
    ASSERT_EQ(SaveTaskStatusToSystemDb(saved, 5), 0);
    SystemDB& db = SystemDB::getInstance();
    ConnectionInfo info;
    uint64_t taskId = 0;
    std::string status;
    int code = 0;
    // The value exceeds the largest 32-bit integer, 2147483647. The task itself is intact, yet the
    // read fails as a whole with -1 instead of returning a cut-off code.
    ASSERT_EQ(db.setConfig("error_code", "99999999999"), 0);
    EXPECT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), -1);
    // An empty code counts as 0. It also repairs the row damaged above, so the result of the last
    // read comes from the task id alone.
    ASSERT_EQ(db.setConfig("error_code", ""), 0);
    EXPECT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), 0);
    EXPECT_EQ(code, 0);
    // A task id that is not a number gives 1, the same answer as no saved task, and not -1.
    ASSERT_EQ(db.setConfig("running_task_id", "12x"), 0);
    EXPECT_EQ(ReadTaskStatusFromSystemDb(info, taskId, status, code), 1);
}

// ---- restore queue and state handlers --------------------------------------

TEST(RecoveryWorkerTest, JobsRunInOrderOnOneThread) {
    RecoveryWorker* worker = RecoveryWorker::getInstance();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 5; ++i) {
        worker->addJob([&, i]() {
            // Jobs that take a while: a second thread would overtake.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // The jobs hold references to this test's local variables, so the test must not go on to its
    // end while one of them is queued or running. isBusy therefore has to cover waiting jobs as
    // well as the current one.
    testbed::waitUntil([&] { return !worker->isBusy(); });
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(threads.size(), 5u);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads[0]);
        // Also rules out that addJob runs the job directly on the caller's thread.
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

// A log that cannot be switched ends the restore at once: code 0x6000, no
// report (the end that clears the task id never runs), and no restore left
// marked as running.
TEST(RecoveryWorkerTest, ALogThatCannotBeSwitchedEndsTheRestoreAtOnce) {
    testbed::TempRoot root("worker-log");
    ASSERT_TRUE(root.ok());
    setenv("STOWMERE_ROOT", root.path().c_str(), 1);
    const std::string ws = Paths::getInstance().getWorkingSpacePath();
    std::filesystem::create_directories(ws);
    // A plain file in the folder's place makes the switch fail for every user. Taking away write
    // permission would not stop a test run as root.
    std::ofstream(ws + "/log") << "a file where the log folder belongs";
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.resetRestoreData();
    data.setRunningTaskId(5);
    // Set by hand so that the checks below can tell the two apart: the early end must clear the
    // recovering flag but leave task id 5 alone.
    data.setRecovering(true);
    RecoveryWorker* worker = RecoveryWorker::getInstance();
    worker->addJob([worker]() { worker->restore(); });
    testbed::waitUntil([&] { return !worker->isBusy(); });
    ASSERT_FALSE(worker->isBusy());
    const PObject result = data.getRestoreResult();
    EXPECT_EQ(result["error"]["code"].asInt64(), 0x6000);
    EXPECT_FALSE(result.hasMember("restore_status"));
    EXPECT_EQ(data.getRunningTaskId(), 5u);
    EXPECT_FALSE(data.getRecovering());
    data.resetRestoreData();
    // The data manager is shared with the tests that follow, so the id is put back explicitly.
    data.setRunningTaskId(0);
    unsetenv("STOWMERE_ROOT");
}

TEST(RestoreStateHandlersTest, StatusCancelAndMigrationAssistant) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.resetRestoreData();
    PObject status;
    ASSERT_EQ(ServiceGetRecoveryStatusHandler().handle(PObject(), status), 0);
    EXPECT_EQ(status.getMembers(), std::vector<std::string>{"recovering"});
    EXPECT_FALSE(status["recovering"].asBool());

    // A fractional average progress arrives rounded, and nothing after it is lost.
    Json::Value progress;
    progress["platform"] = "mac";
    progress["total_progress"] = 37.5;
    Json::Value entry;
    entry["identifier"] = "disk3s1";
    entry["progress"] = 40;
    entry["status"] = "";
    entry["mode"] = "restore";
    progress["individual_progress"].append(entry);
    data.setRestoreProgress(progress);
    data.setRecovering(true);
    PObject during;
    ASSERT_EQ(ServiceGetRecoveryStatusHandler().handle(PObject(), during), 0);
    // 37.5 is rounded up to 38; cutting off the fraction would give 37.
    EXPECT_EQ(during["total_progress"].asUInt64(), 38u);
    EXPECT_EQ(during["platform"].asString(), "mac");
    EXPECT_EQ(during["individual_progress"][size_t(0)]["identifier"].asString(), "disk3s1");
    EXPECT_TRUE(during["recovering"].asBool());

    data.setSystemRecovering(true);
    PObject ma;
    ASSERT_EQ(StartMigrateAsstHandler().handle(PObject(), ma), 0);
    EXPECT_EQ(ma["error"].asInt64(), 1);
    EXPECT_FALSE(ma["ready"].asBool());
    data.setSystemRecovering(false);

    // No restore is open: a cancel changes nothing.
    PObject ignored;
    ASSERT_EQ(ServiceCancelRecoveryHandler().handle(PObject(), ignored), 0);
    EXPECT_TRUE(ignored.isNull());
    EXPECT_FALSE(data.isRecoveryCancel());
    PObject unchanged;
    ASSERT_EQ(ServiceGetRecoveryStatusHandler().handle(PObject(), unchanged), 0);
    EXPECT_FALSE(unchanged.hasMember("error"));

    // From here on a cancel takes effect: the same handler call that was ignored above now sets
    // the flag, the status and code 3 at once, without waiting for a job.
    RecoveryWorker::getInstance()->openRestore();
    PObject cancel;
    // A leftover field in the response shows that the handler empties it, and does not merely
    // leave an empty one untouched.
    cancel["x"] = 1;
    ASSERT_EQ(ServiceCancelRecoveryHandler().handle(PObject(), cancel), 0);
    EXPECT_TRUE(cancel.isNull());
    EXPECT_TRUE(data.isRecoveryCancel());
    PObject after;
    ASSERT_EQ(ServiceGetRecoveryStatusHandler().handle(PObject(), after), 0);
    EXPECT_EQ(after["restore_status"].asString(), "cancel");
    EXPECT_EQ(after["error"]["code"].asInt64(), 3);

    data.setMigrateMountReady(true);
    PObject ready;
    ASSERT_EQ(StartMigrateAsstHandler().handle(PObject(), ready), 0);
    EXPECT_EQ(ready["error"].asInt64(), 3);
    EXPECT_TRUE(ready["ready"].asBool());
    EXPECT_TRUE(data.isMigrateUIReady());
    data.resetRestoreData();
}

// A cancel that races the decision of the final status lands wholly before
// it (the restore ends "cancel", code 3, cancel flag set) or not at all (the
// derived status, no code, no flag): never "complete" with the cancel's code.
TEST(RestoreStateHandlersTest, ACancelRacingTheFinalStatusIsWhollyBeforeOrAfterIt) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    RecoveryWorker* worker = RecoveryWorker::getInstance();
    Json::Value progress;
    Json::Value entry;
    entry["mode"] = "restore";
    entry["identifier"] = "disk3s1";
    entry["status"] = "complete";
    progress["individual_progress"].append(entry);
    for (int i = 0; i < 2000; ++i) {
        // The reset comes first because it would wipe the progress set after it. The cancel flag
        // is cleared separately, since every try must start with no cancel pending.
        data.resetRestoreData();
        data.setRecoveryCancel(false);
        data.setRestoreProgress(progress);
        worker->openRestore();
        std::atomic<int> ready{0};
        std::thread cancel([&] {
            ++ready;
            // Both threads count themselves in and spin until the other has arrived, so the cancel
            // and closeRestore start as close together as possible. Sleeping or starting the
            // thread alone would nearly always give the same order.
            while (ready.load() < 2) {}
            PObject response;
            ServiceCancelRecoveryHandler().handle(PObject(), response);
        });
        ++ready;
        while (ready.load() < 2) {}
        const std::string decided = worker->closeRestore();
        // A cancel that came too late may still be running when closeRestore returns. Only after
        // the join are the result and the flag final and fit to be compared.
        cancel.join();
        const PObject result = data.getRestoreResult();
        const bool cancelled = decided == "cancel";
        // Accepts exactly two outcomes: "cancel", or "complete" as derived from the single
        // completed entry. Any other status fails here.
        ASSERT_EQ(cancelled ? "cancel" : "complete", decided) << "try " << i;
        ASSERT_EQ(result["restore_status"].asString(), decided) << "try " << i;
        ASSERT_EQ(result["error"]["code"].asInt64() == 3, cancelled) << "try " << i << ": " << result.toString();
        ASSERT_EQ(data.isRecoveryCancel(), cancelled) << "try " << i;
    }
    data.setRecoveryCancel(false);
    data.resetRestoreData();
}

TEST(StartRecoveryHandlerTest, ImageRestoreRequestForm) {
    MappingInfo plan;
    PObject request;
    request["device_id"] = 3;
    request["task_id"] = 4;
    request["version_id"] = 5;
    request["restore_mode"] = 1;
    PObject empty = ServiceStartRecoveryHandler::buildImageRestoreRequest(request, plan);
    EXPECT_EQ(empty["action"].asString(), "image_restore");
    EXPECT_EQ(empty["version_id"].asUInt64(), 5u);
    // An empty plan leaves the partitions null and the optional members out entirely, not present
    // with empty values.
    EXPECT_TRUE(empty["mac_restore_partitions"].isNull());
    EXPECT_FALSE(empty.hasMember("migration_assistant"));
    EXPECT_FALSE(empty.hasMember("mac_system_volume_name"));
}

// No NAS is set up here, so the plan has to be parsed before anything is sent. A refusal must
// leave neither a task id nor the recovering flag behind, or a restore that never began would look
// open.
TEST(StartRecoveryHandlerTest, UnreadablePlanIsRefusedBeforeTheNas) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.resetRestoreData();
    data.setRunningTaskId(0);
    for (const char* text : {"not json at all", "[1,2", ""}) {
        PObject request;
        request["action"] = "start_recovery";
        request["mapping_info"] = text;
        PObject response;
        EXPECT_EQ(ServiceStartRecoveryHandler().handle(request, response), -1) << text;
        EXPECT_EQ(response["error_code"].asInt64(), 0x6000) << text;
        EXPECT_EQ(data.getRunningTaskId(), 0u);
        EXPECT_FALSE(data.getRecovering());
    }
}

// ---- who may call -------------------------------------------------------------

TEST_F(TempRoot, AdministratorsGroupIsASetting) {
    EXPECT_EQ(getAdminGroupName(), "admin");
    // Written after the first query, so the setting has to be read again at each call and not kept
    // from the first one.
    std::ofstream(m_ws + "/recovery-service.conf") << "admin_group=sudo\n";
    EXPECT_EQ(getAdminGroupName(), "sudo");

    // User id 0 is an administrator even if the configured group does not exist; for other users a
    // missing group means no.
    EXPECT_TRUE(isAdministrator(0, 0, "no-such-group-here"));
    struct group* g = getgrnam("nogroup");
    if (g == nullptr) {
        GTEST_SKIP() << "no group 'nogroup' on this host";
    }
    EXPECT_TRUE(isAdministrator(65534, g->gr_gid, "nogroup"));  // primary group matches
    EXPECT_FALSE(isAdministrator(65534, g->gr_gid, "no-such-group-here"));
    EXPECT_FALSE(isAdministrator(65534, 12345, "root"));
}

// One image whose pipeline has a stage that throws: the image must end with
// an error at once, not wait until the user cancels.
class PollingStage : public PipelineWorker {
public:
    void run() override {
        while (!manager()->isAbort())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Leaves run() by an exception, not by a return. The pipeline has to catch it and turn it into an
// abort, which both the polling stages and the copy are waiting for.
class ThrowingStage : public PipelineWorker {
public:
    void run() override { throw std::runtime_error("stage failed"); }
};

class ImageWithAFailingStage : public TempRoot, public ::testing::WithParamInterface<bool> {};

TEST_P(ImageWithAFailingStage, EndsWithAnErrorWithinAFewPolls) {
    // With prefetching on, the restore first waits on the barrier that no stage releases.
    if (!GetParam()) std::ofstream(m_ws + "/disablePrefetch") << "";
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    data.resetRestoreData();
    data.setRecoveryCancel(false);
    auto context = RecoveryContext::create();
    context->setImageName("img");
    // The copy function needs the runner that it is itself passed to. It captures this pointer by
    // reference, and the pointer is filled in before the image starts.
    RecoveryCmdRunner* runnerAt = nullptr;
    // The copy runs until it is told to stop, as asr does.
    RecoveryCmdRunner runner(nullptr, [&runnerAt](const std::string&, uint64_t) {
        while (!runnerAt->isAbort())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return -1;
    });
    runnerAt = &runner;
    // Runs on a thread of its own so that the test can give up after 20 seconds. The future's
    // destructor waits for that thread, so the image must be brought to an end in any case.
    auto image = std::async(std::launch::async, [&] {
        return RecoveryWorker::runKextWithPipeline(context, runner,
                                                   [](const std::shared_ptr<RecoveryContext>&, fieldkeep::Barrier*) {
                                                       std::vector<std::unique_ptr<PipelineWorker>> stages;
                                                       stages.push_back(std::make_unique<PollingStage>());
                                                       // Placed between two polling stages, so the abort
                                                       // has to reach a stage before it as well as one
                                                       // after it.
                                                       stages.push_back(std::make_unique<ThrowingStage>());
                                                       stages.push_back(std::make_unique<PollingStage>());
                                                       return stages;
                                                   });
    });
    const bool ended = image.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) data.setRecoveryCancel(true);  // so that the test itself ends
    EXPECT_TRUE(ended);
    EXPECT_EQ(image.get(), RES_ERROR);
    data.setRecoveryCancel(false);
    data.resetRestoreData();
}

INSTANTIATE_TEST_SUITE_P(Prefetch, ImageWithAFailingStage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

}  // namespace
