/*
 * Checks what a reset keeps, which progress entries a status update touches, and whether values
 * cross threads whole. The manager is one instance for the whole process, so its fixture clears it
 * around each test, while the context tests create their own objects. Encrypted transfer and
 * system recovering outlive even clear(), so a test that depends on them has to set them itself.
 * The concurrent tests count bad reads while the threads run and judge the count after joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "recovery-service/state/outcome.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {

Json::Value Entry(const std::string& id, const std::string& mode, const std::string& status) {
    Json::Value entry;
    entry["identifier"] = id;
    entry["mode"] = mode;
    entry["status"] = status;
    return entry;
}

Json::Value Document(std::initializer_list<Json::Value> entries) {
    Json::Value doc;
    doc["platform"] = "mac";
    doc["total_progress"] = 10;
    // Creates the array even for an empty list, so Document({}) holds [] instead of lacking the
    // member.
    doc["individual_progress"] = Json::Value(Json::arrayValue);
    for (const auto& e : entries) {
        doc["individual_progress"].append(e);
    }
    return doc;
}

class RecoveryDataManagerTest : public ::testing::Test {
protected:
    // Uses clear() because resetRestoreData() would carry an abort flag from one test into the
    // next.
    void SetUp() override { mgr().clear(); }
    void TearDown() override { mgr().clear(); }
    static RecoveryDataManager& mgr() { return RecoveryDataManager::getInstance(); }
};

TEST_F(RecoveryDataManagerTest, AbortFlagAndReason) {
    int32_t* flag = mgr().getServiceAbortFlag();
    // Holders keep this address, so a second call must return the same one.
    EXPECT_EQ(flag, mgr().getServiceAbortFlag());
    EXPECT_FALSE(mgr().isServiceAbort());

    // A reason passed together with false must be dropped, not stored.
    mgr().setServiceAbort(false, RecoveryDataManager::ABORT_REASON_SERVICE_STOP);
    EXPECT_EQ(mgr().getServiceAbortReason(), RecoveryDataManager::ABORT_REASON_NONE);
    EXPECT_EQ(*flag, 0);

    mgr().setServiceAbort(true, RecoveryDataManager::ABORT_REASON_SERVICE_STOP);
    EXPECT_TRUE(mgr().isServiceAbort());
    EXPECT_EQ(*flag, 1);
    EXPECT_EQ(mgr().getServiceAbortReason(), RecoveryDataManager::ABORT_REASON_SERVICE_STOP);

    mgr().resetRestoreData();
    EXPECT_TRUE(mgr().isServiceAbort()) << "reset keeps the abort flag";
    mgr().clear();
    EXPECT_FALSE(mgr().isServiceAbort());
    EXPECT_EQ(mgr().getServiceAbortReason(), RecoveryDataManager::ABORT_REASON_NONE);
}

TEST_F(RecoveryDataManagerTest, ResetKeepsSystemRecoveringAndEncryption) {
    // Each field gets a value different from its default, so the checks after the reset can tell
    // cleared from kept.
    mgr().setEncryptedTransfer(true);
    mgr().setSystemRecovering(true);
    mgr().setRecoveryCancel(true);
    mgr().setRunningTaskId(42);
    mgr().setRecovering(true);
    mgr().setMigrateMountReady(true);
    mgr().setMigrateUIReady(true);
    PObject result;
    result["restore_status"] = "done";
    mgr().setRestoreResult(result);
    mgr().setRestoreProgress(Document({Entry("disk3s1", "restore", "")}));
    MappingInfo plan;
    plan.restore_system = true;
    mgr().setVolumeMappingInfo(plan);
    // Proves the plan was stored; without this, the false expected after the reset would also hold
    // if the setter did nothing.
    EXPECT_TRUE(mgr().getVolumeMappingInfo().restore_system);

    mgr().resetRestoreData();
    // These two outlive the reset, while the fields checked below return to their defaults.
    EXPECT_TRUE(mgr().isEncryptedTransfer());
    EXPECT_TRUE(mgr().getSystemRecovering());
    EXPECT_FALSE(mgr().isRecoveryCancel());
    EXPECT_EQ(mgr().getRunningTaskId(), 0u);
    EXPECT_FALSE(mgr().getRecovering());
    EXPECT_FALSE(mgr().isMigrateMountReady());
    EXPECT_FALSE(mgr().isMigrateUIReady());
    EXPECT_TRUE(mgr().getRestoreResult().isNull());
    EXPECT_TRUE(mgr().getRestoreProgress().isNull());
    EXPECT_FALSE(mgr().getVolumeMappingInfo().restore_system);
}

TEST_F(RecoveryDataManagerTest, GettersReturnCopies) {
    mgr().setRestoreProgress(Document({Entry("a", "restore", "")}));
    Json::Value copy = mgr().getRestoreProgress();
    // Writes into the copy; the stored entry must still have its empty status.
    copy["individual_progress"][0]["status"] = "complete";
    EXPECT_EQ(mgr().getRestoreProgress()["individual_progress"][0]["status"].asString(), "");
}

// One row of the table: expected has one status per entry, in order, so entries that must stay
// unchanged are checked as well.
struct StatusCase {
    const char* name;
    std::vector<Json::Value> entries;
    std::string status, mode, identifier;
    std::vector<std::string> expected;  // statuses after the call
};

TEST_F(RecoveryDataManagerTest, UpdateVolumeStatusTable) {
    // In the first row the call names "a" and "restore", yet "cancel" ignores both: "a" stays
    // "complete", the unfinished "b" becomes "cancel" and "c" keeps "deleting". In the last row
    // "zz" matches nothing, so the empty status stays.
    const std::vector<StatusCase> cases = {
        {"cancel marks only unfinished",
         {Entry("a", "restore", "complete"), Entry("b", "restore", ""), Entry("c", "delete", "deleting")},
         "cancel",
         "restore",
         "a",
         {"complete", "cancel", "deleting"}},
        {"mode filter picks the restore entry",
         {Entry("x", "delete", ""), Entry("x", "restore", "")},
         "complete",
         "restore",
         "x",
         {"", "complete"}},
        {"empty mode takes the first match",
         {Entry("x", "delete", ""), Entry("x", "restore", "")},
         "error",
         "",
         "x",
         {"error", ""}},
        {"only the first of two matches",
         {Entry("x", "restore", ""), Entry("x", "restore", "")},
         "complete",
         "restore",
         "x",
         {"complete", ""}},
        {"unknown identifier changes nothing", {Entry("a", "restore", "")}, "complete", "restore", "zz", {""}},
    };
    for (const auto& c : cases) {
        Json::Value doc = Document({});
        for (const auto& e : c.entries)
            doc["individual_progress"].append(e);
        // Replaces the previous row's document, so the rows do not depend on each other.
        mgr().setRestoreProgress(doc);
        mgr().updateVolumeStatus(c.status, c.mode, c.identifier);
        Json::Value after = mgr().getRestoreProgress();
        // Must be an ASSERT: after a size mismatch, indexing this non-const value past its end
        // would add null elements instead of failing.
        ASSERT_EQ(after["individual_progress"].size(), c.expected.size()) << c.name;
        for (Json::ArrayIndex i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(after["individual_progress"][i]["status"].asString(), c.expected[i]) << c.name << " #" << i;
        }
        // Members outside the array must survive the update.
        EXPECT_EQ(after["platform"].asString(), "mac") << c.name;
    }
}

TEST_F(RecoveryDataManagerTest, RemoveAndRestoreWrappersUseTheirModes) {
    // Both entries share the identifier "x", so the mode alone decides which one a wrapper
    // changes. The restore update has to skip index 0 and write index 1.
    mgr().setRestoreProgress(Document({Entry("x", "delete", ""), Entry("x", "restore", "")}));
    mgr().updateRestoreVolumeStatus("complete", "x");
    mgr().updateRemoveVolumeStatus("deleting", "x");
    Json::Value after = mgr().getRestoreProgress();
    EXPECT_EQ(after["individual_progress"][0]["status"].asString(), "deleting");
    EXPECT_EQ(after["individual_progress"][1]["status"].asString(), "complete");
}

TEST_F(RecoveryDataManagerTest, UpdateOnNullOrMissingArrayIsHarmless) {
    // SetUp left the progress null; the update must leave it null and not turn it into an object.
    mgr().updateVolumeStatus("complete", "restore", "x");
    EXPECT_TRUE(mgr().getRestoreProgress().isNull());
    Json::Value doc;
    doc["platform"] = "mac";
    mgr().setRestoreProgress(doc);
    // Takes the "cancel" path on a document without the array; comparing the whole document shows
    // that no empty "individual_progress" was added.
    mgr().updateVolumeStatus("cancel", "", "");
    EXPECT_EQ(mgr().getRestoreProgress(), doc);
}

// Entries the update only looks at keep exactly their members: no null
// "mode", "identifier" or "status" appears in what get_recovery_status serves.
TEST_F(RecoveryDataManagerTest, UpdateAddsNoMembersToEntriesItOnlyReads) {
    // Has no identifier, mode or status, so each lookup the update makes on it meets a missing
    // member.
    Json::Value bare(Json::objectValue);
    bare["progress"] = 5;
    // Shares the identifier "x" with the target but has no mode, so a "restore" filter must pass
    // over it.
    Json::Value noMode(Json::objectValue);
    noMode["identifier"] = "x";
    noMode["status"] = "complete";
    Json::Value target = Entry("x", "restore", "");
    struct Case {
        const char* name;
        std::string status, mode, identifier;
    };
    // The first case reads modes and then writes the target. The second skips the mode check,
    // compares all three identifiers with "zz" and writes nothing.
    const Case cases[] = {
        {"mode filter", "complete", "restore", "x"},
        {"no mode", "error", "", "zz"},
    };
    for (const Case& c : cases) {
        Json::Value doc = Document({bare, noMode, target});
        mgr().setRestoreProgress(doc);
        mgr().updateVolumeStatus(c.status, c.mode, c.identifier);
        const Json::Value after = mgr().getRestoreProgress();
        // Compares member names, since an added null member would appear there.
        EXPECT_EQ(after["individual_progress"][0].getMemberNames(), bare.getMemberNames()) << c.name;
        EXPECT_EQ(after["individual_progress"][1], noMode) << c.name;
        // Names only, because the first case rightly changes this entry's status value.
        EXPECT_EQ(after["individual_progress"][2].getMemberNames(), target.getMemberNames()) << c.name;
    }
    // Only the matching entry changed in the first case.
    mgr().setRestoreProgress(Document({bare, noMode, target}));
    mgr().updateVolumeStatus("complete", "restore", "x");
    const Json::Value after = mgr().getRestoreProgress();
    EXPECT_EQ(after["individual_progress"][0], bare);
    EXPECT_EQ(after["individual_progress"][2]["status"].asString(), "complete");
}

TEST_F(RecoveryDataManagerTest, ConcurrentWritersDoNotTear) {
    // Writers replace the whole progress document while readers copy it out:
    // every copy must be one document as written, never parts of two.
    auto written = [](int k) {
        // Ties the entries to the total: k = 10005 gives total_progress 10005 and "s10005" in all
        // four entries, so a mix of two writes shows as a mismatch.
        const std::string status = "s" + std::to_string(k);
        Json::Value doc = Document({Entry("a", "restore", status), Entry("b", "restore", status),
                                    Entry("c", "delete", status), Entry("d", "restore", status)});
        doc["total_progress"] = k;
        return doc;
    };
    auto whole = [](const Json::Value& doc) {
        if (doc.isNull()) return true;  // before the first write
        const Json::Value& entries = doc["individual_progress"];
        // Checks the types and the count first, so that asInt() and the loop below work on the
        // expected shape.
        if (!doc["total_progress"].isInt() || !entries.isArray() || entries.size() != 4) return false;
        const std::string status = "s" + std::to_string(doc["total_progress"].asInt());
        for (const auto& entry : entries) {
            if (entry["status"].asString() != status) return false;
        }
        return true;
    };
    // Atomic because the readers poll it while the main thread changes it.
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                if (!whole(mgr().getRestoreProgress())) ++torn;
                (void)mgr().getRunningTaskId();
            }
        });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value, since the loop variable changes while the thread is running; the
        // rest is shared by reference.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Writer 0 uses 0 to 1999 and writer 1 uses 10000 to 11999, so no two documents
                // carry the same number.
                mgr().setRestoreProgress(written(t * 10000 + i));
                mgr().setRunningTaskId(static_cast<uint64_t>(t) * 10000 + i);
            }
        });
    }
    // The writers are joined before the flag drops, which keeps the readers polling through the
    // whole write phase.
    for (auto& th : writers)
        th.join();
    writing = false;
    // The readers use locals by reference, so they must end before the count is judged and the
    // locals go away.
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(torn.load(), 0);
    // What remains is the last document of one writer, and it must be whole too.
    EXPECT_TRUE(whole(mgr().getRestoreProgress()));
}

// The restore engine hands the context to the pipeline stages: what a getter
// returns is the caller's own copy, and a stage's writes on its thread reach
// the engine whole (run under ThreadSanitizer to see a missing lock).
TEST(RecoveryContextTest, GettersHandOutCopies) {
    auto ctx = RecoveryContext::create();
    Json::Value vg;
    vg["uuid"] = "G1";
    ctx->setToBeRestoreVolume({true, vg});
    std::pair<bool, Json::Value> copy = ctx->getToBeRestoreVolume();
    copy.second["uuid"] = "changed";
    copy.second["extra"] = 1;
    // Comparing the whole value catches the added "extra" member as well as the changed "uuid".
    EXPECT_EQ(ctx->getToBeRestoreVolume().second, vg);
    vg["uuid"] = "G2";  // the caller's value after the set does not reach the context either
    EXPECT_EQ(ctx->getToBeRestoreVolume().second["uuid"].asString(), "G1");
}

TEST(RecoveryContextTest, StageWritesReachTheEngineWhole) {
    auto ctx = RecoveryContext::create();
    // The two names differ in length and letter and are too long for a string's inline buffer, so
    // an unguarded copy during an assignment could show as a name equal to neither.
    const std::string first(4096, 'a');
    const std::string second(8192, 'b');
    std::atomic<bool> done{false};
    // The thread holds its own shared_ptr to the context; the strings and the flag are borrowed by
    // reference until the join.
    std::thread stage([ctx, &first, &second, &done] {
        for (int i = 0; i < 2000; ++i) {
            // Even rounds write first, "" and false; odd rounds write second, "error" and true.
            ctx->setImageName(i % 2 == 0 ? first : second);
            ctx->setStatus(i % 2 == 0 ? "" : "error");
            ctx->setDisconnected(i % 2 == 1);
        }
        done.store(true);
    });
    int torn = 0;
    while (!done.load()) {
        // Each getter locks separately, so name and status may come from different rounds; each is
        // therefore judged alone. An empty name means the first write has not happened yet.
        const std::string name = ctx->getImageName();
        if (!name.empty() && name != first && name != second) {
            ++torn;
        }
        const std::string status = ctx->getStatus();
        if (!status.empty() && status != "error") {
            ++torn;
        }
        (void)ctx->isDisconnected();
    }
    stage.join();
    EXPECT_EQ(torn, 0);
    // The last round is i = 1999, which is odd, so the second name, "error" and true must remain.
    EXPECT_EQ(ctx->getImageName(), second);
    EXPECT_EQ(ctx->getStatus(), "error");
    EXPECT_TRUE(ctx->isDisconnected());
}

// The context's typed outcome and its status text are one value: the status
// answer reads the text a stage's typed end set, and the other way round.
TEST(RecoveryContextTest, OutcomeAndStatusTextAgree) {
    // Pairs an outcome with its text; each row is checked in both directions.
    struct Row {
        Outcome outcome;
        const char* text;
    };
    const Row rows[] = {
        {Outcome::None, ""},
        {Outcome::Done, "complete"},
        {Outcome::Error, "error"},
        {Outcome::Cancel, "cancel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto ctx = RecoveryContext::create();
        ctx->setOutcome(row.outcome);
        EXPECT_EQ(ctx->getStatus(), row.text);
        // Moves the outcome off the row's value so that setStatus has to change it. The None row
        // moves to Error, because None would already be the expected result.
        ctx->setOutcome(row.outcome == Outcome::None ? Outcome::Error : Outcome::None);
        ctx->setStatus(row.text);
        EXPECT_EQ(ctx->outcome(), row.outcome);
    }
    // A text that is none of them is a stage that gave up.
    EXPECT_EQ(outcomeFromText("failed"), Outcome::Error);
}

}  // namespace
