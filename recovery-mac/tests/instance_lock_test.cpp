// The wizard's single-instance lock: which lock files a new launch takes over.
#include <QLockFile>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "recovery-mac/app/single-application.h"
#include "testbed/support/temp-root.h"

namespace {

namespace fs = std::filesystem;

struct LockRow {
    const char* name;
    std::optional<std::string> content;  // none: a live instance holds the lock
    std::chrono::seconds age;            // of the file's modification time
    bool taken;
};

TEST(InstanceLockTest, UnreadableOwnerIsHeldWhileTheFileIsFresh) {
    const std::vector<LockRow> rows = {
        // A launch that made the file and has not yet written its owner.
        {"empty, fresh", "", std::chrono::seconds(0), false},
        {"garbage, fresh", "garbage\n", std::chrono::seconds(0), false},
        {"empty, old", "", std::chrono::seconds(60), true},
        {"garbage, old", "garbage\n", std::chrono::seconds(60), true},
        {"blank lines, old", "\n\n\n", std::chrono::seconds(60), true},
        {"empty, from the future", "", std::chrono::seconds(-60), true},
        {"a live instance, old", std::nullopt, std::chrono::seconds(60), false},
    };
    for (const LockRow& row : rows) {
        SCOPED_TRACE(row.name);
        testbed::TempRoot dir("lock");
        ASSERT_TRUE(dir.ok());
        const std::string path = dir.file("app.lock");
        const QString qpath = QString::fromStdString(path);
        QLockFile holder(qpath);
        if (row.content) {
            std::ofstream(path) << *row.content;
        } else {
            ASSERT_TRUE(holder.tryLock(0));
        }
        fs::last_write_time(path, fs::file_time_type::clock::now() - row.age);

        QLockFile lock(qpath);
        lock.setStaleLockTime(0);
        EXPECT_EQ(takeInstanceLock(lock, qpath), row.taken);
        if (row.taken) lock.unlock();
    }
}

}  // namespace
