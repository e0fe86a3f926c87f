/*
 * Checks how the role names in a volume's property list become one bit mask. The first test runs
 * parsed XML through fillVolumeRoles, and the second adds single names to a mask that already
 * holds a bit.
 */
#include "recovery-service/cmd-utils/command-utils.h"

#include "lib/plist/property-list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fragment goes inside the dict, so an empty string yields an entry with no Roles key. EXPECT
// is used because ASSERT cannot appear in a function that returns a value.
PropertyList volumeWithRoles(const std::string& roles) {
    PropertyList list;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + roles + "</dict></plist>";
    EXPECT_EQ(list.load(xml), 0);
    return list;
}

TEST(VolumeRoles, Fill) {
    struct Case {
        const char* roles;
        int mask;
    } cases[] = {
        {"", 0},
        {"<key>Roles</key><array/>", 0},
        {"<key>Roles</key><array><string>System</string></array>", 0x1},
        {"<key>Roles</key><array><string>Data</string><string>Unknown</string></array>", 0x2},
        {"<key>Roles</key><array><string>Preboot</string><string>VM</string></array>", 0x18},
        {"<key>Roles</key><array><string>Hardware</string><string>Update</string></array>", 0x1C0},
        {"<key>Roles</key><array><string>system</string></array>", 0},  // names compare case-sensitively
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roles);
        EXPECT_EQ(fillVolumeRoles(volumeWithRoles(c.roles)), c.mask);
    }
}

TEST(VolumeRoles, AddKeepsMaskOnUnknownName) {
    int mask = 0x4;
    addVolumeRoles("User", mask);
    EXPECT_EQ(mask, 0x4);
    // Backup is 0x180, so 0x4 | 0x180 gives 0x184 and the earlier bit survives.
    addVolumeRoles("Backup", mask);
    EXPECT_EQ(mask, 0x184);
    addVolumeRoles("xART", mask);
    EXPECT_EQ(mask, 0x184);  // 0x100 already part of Backup
}

}  // namespace
