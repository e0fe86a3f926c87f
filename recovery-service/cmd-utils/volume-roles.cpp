// APFS volume roles as a bit mask built from the names diskutil prints.
#include "recovery-service/cmd-utils/command-utils.h"

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/plist/property-list.h"

#include <utility>

// Names must match exactly, including case. Some roles span two bits: Update is 0x80 | 0x40,
// Hardware 0x100 | 0x40 and Backup 0x100 | 0x80. Testing the xART bit alone therefore also matches
// Hardware and Backup.
void addVolumeRoles(const std::string& role, int& mask) {
    static const std::pair<const char*, int> roles[] = {
        {"System", VOLUME_ROLE_SYSTEM}, {"Data", VOLUME_ROLE_DATA},       {"Recovery", VOLUME_ROLE_RECOVERY},
        {"VM", VOLUME_ROLE_VM},         {"Preboot", VOLUME_ROLE_PREBOOT}, {"Installer", VOLUME_ROLE_INSTALLER},
        {"Update", VOLUME_ROLE_UPDATE}, {"xART", VOLUME_ROLE_XART},       {"Hardware", VOLUME_ROLE_HARDWARE},
        {"Backup", VOLUME_ROLE_BACKUP},
    };
    for (const auto& entry : roles) {
        if (role == entry.first) {
            mask |= entry.second;
            return;
        }
    }
    TARV_LOG(ERROR, "default_component", "volume string: '%s', dosen't know what type is.\n", role.c_str());
}

// Accepts the plain path and its form under the root override. The comparison is textual, so a
// trailing slash as in "/System/Volumes/Data/" does not match.
bool isRunningSystemMount(const std::string& path) {
    if (path.empty()) return false;
    const Paths& paths = Paths::getInstance();
    for (const char* fixed : {"/", "/System/Volumes/Data"}) {
        if (path == fixed || path == paths.rooted(fixed)) return true;
    }
    return false;
}

// Without a Roles array the size is 0 and the loop is skipped. Unknown names are logged and add
// nothing.
int fillVolumeRoles(const PropertyList& volume) {
    int mask = 0;
    PropertyList roles = volume["Roles"];
    for (uint64_t i = 0; i < roles.getSize(); ++i) {
        addVolumeRoles(roles[i].asString(), mask);
    }
    return mask;
}
