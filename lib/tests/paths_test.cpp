/*
 * Checks that Paths derives its locations from a root prefix held in an environment variable, and
 * that concurrent callers get the same instance. The environment belongs to the whole process, so
 * the fixture saves the variable before each test and puts it back afterwards.
 */
#include "lib/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv(Paths::ROOT_ENV);
        // Kept apart from the text because a variable set to "" must be restored as set, not
        // removed.
        m_hadRoot = old != nullptr;
        if (m_hadRoot) {
            // Copied, since a later setenv may invalidate the pointer from getenv.
            m_oldRoot = old;
        }
    }
    void TearDown() override {
        if (m_hadRoot) {
            setenv(Paths::ROOT_ENV, m_oldRoot.c_str(), 1);
        } else {
            unsetenv(Paths::ROOT_ENV);
        }
    }
    bool m_hadRoot = false;
    std::string m_oldRoot;
};

struct Expected {
    const char* root;  // nullptr: unset
    std::string prefix;
};

TEST_F(PathsTest, AccessorsFollowTheRoot) {
    // A trailing slash is dropped, so "/srv/root/" yields "/srv/root/tmp/" without a double slash,
    // and "/" shrinks to no prefix.
    const std::vector<Expected> cases = {
        {nullptr, ""}, {"", ""}, {"/srv/root", "/srv/root"}, {"/srv/root/", "/srv/root"}, {"/", ""},
    };
    // Fetched once, before the variable changes, so the accessors must follow the current value
    // and not one read at construction.
    Paths& paths = Paths::getInstance();
    for (const auto& c : cases) {
        if (c.root == nullptr) {
            unsetenv(Paths::ROOT_ENV);
        } else {
            setenv(Paths::ROOT_ENV, c.root, 1);
        }
        SCOPED_TRACE(c.root == nullptr ? "(unset)" : c.root);
        EXPECT_EQ(paths.getTmpPath(), c.prefix + "/tmp/");
        EXPECT_EQ(paths.getWorkingSpacePath(), c.prefix + "/Library/Tarvelon/StowmereRecovery");
        EXPECT_EQ(paths.getAppFolderPath(), c.prefix + "/Applications/recovery-wizard.app/Contents/Resources");
        EXPECT_EQ(paths.getDaemonFolderPath(),
                  c.prefix + "/Applications/recovery-wizard.app/Contents/recovery-daemon.app/Contents/Resources");
        EXPECT_EQ(paths.getBundleId(), "com.tarvelon.stowmere-recovery");
        EXPECT_EQ(paths.rooted("/tmp/tarvelon-sfb-recoveryd.sock"), c.prefix + "/tmp/tarvelon-sfb-recoveryd.sock");
        // Relative and empty paths pass through without the prefix.
        EXPECT_EQ(paths.rooted("relative/file"), "relative/file");
        EXPECT_EQ(paths.rooted(""), "");
        EXPECT_EQ(paths.root(), c.prefix);
        // Same text on every call.
        EXPECT_EQ(paths.getWorkingSpacePath(), paths.getWorkingSpacePath());
    }
}

TEST_F(PathsTest, OneInstanceAcrossThreads) {
    std::vector<Paths*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes its own slot, so no lock is needed; the joins come before the reads.
        threads.emplace_back([&seen, i] { seen[i] = &Paths::getInstance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<Paths*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), &Paths::getInstance());
}

}  // namespace
