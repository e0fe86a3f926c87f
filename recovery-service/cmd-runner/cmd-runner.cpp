/*
 * Runs system commands and turns their output into answers about boot disks, recovery volumes,
 * APFS containers and snapshots. A method checks the caller's value, has CommandTemplate fill in
 * the command, runs it through m_executor and, for most queries, loads the output as a property
 * list to search. Queries for things that may appear late loop over pollPass, which waits and
 * watches for an abort. The poll interval is shared by the whole process. Results come back
 * through reference arguments, with 0 for success and -1 for failure.
 */
#include "recovery-service/cmd-runner/cmd-runner.h"

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

const char* kComponent = "default_component";

// Shared by all CmdRunner objects, and atomic so that it can be set while another thread polls. At
// 500 ms, ten passes wait at least 5 seconds in all and thirty at least 15.
std::atomic<long long> g_poll_interval_ms{500};

std::string filled(const std::string& key, const std::string& arg) {
    return CommandTemplate::getInstance()->getFilledCommand(key, arg);
}

// The result is false in all cases. Methods that return int must not pass it on, since false
// converts to 0, their success value.
bool refuse(const char* what, const std::string& value) {
    TARV_LOG(ERROR, kComponent, "Refused %s '%s'", what, value.c_str());
    return false;
}

}  // namespace

// An empty string stands for a refused disk; getDiskInfo turns it into -1 without running
// anything.
std::string diskInfoCommand(const std::string& disk) {
    if (!cmdcheck::isDiskOrPath(disk)) {
        refuse("disk", disk);
        return "";
    }
    return filled("get-disk-info", disk);
}

CmdRunner::CmdRunner() { m_executor.init(); }

void CmdRunner::setPollInterval(std::chrono::milliseconds interval) { g_poll_interval_ms = interval.count(); }

std::chrono::milliseconds CmdRunner::getPollInterval() { return std::chrono::milliseconds(g_poll_interval_ms.load()); }

CommandResult CmdRunner::run(const std::string& cmd, int tries, int timeout, bool log, bool strip) {
    // An empty command is one the template refused; the refusal has been logged.
    if (cmd.empty()) {
        return CommandResult{};
    }
    return m_executor.executeCmd(cmd, tries, timeout, log, strip);
}

// Sleeps first and then looks at the abort flag, so an abort raised during the wait stops the
// caller before its next command. Polling loops must call this at the top of each pass, or they
// would neither wait nor stop.
bool CmdRunner::pollPass() {
    std::this_thread::sleep_for(getPollInterval());
    return !m_executor.isAbort();
}

int CmdRunner::executeAndGetPropertyList(const std::string& cmd, PropertyList& out, int tries, int timeout, bool log) {
    CommandResult result = run(cmd, tries, timeout, log, true);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to run command '%s', ret %d", cmd.c_str(), result.ret);
        return -1;
    }
    // An exit code of 0 is not enough: output that does not load as a property list is a failure
    // too.
    if (out.load(result.output) != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to load plist from %s, command '%s'", result.output.c_str(), cmd.c_str());
        return -1;
    }
    return 0;
}

int CmdRunner::getDiskInfo(const std::string& disk, PropertyList& out) {
    std::string cmd = diskInfoCommand(disk);
    if (cmd.empty()) return -1;
    return executeAndGetPropertyList(cmd, out, 1, 0, true);
}

int CmdRunner::getBootByBless(std::string& boot_device) {
    std::string cmd = CommandTemplate::getInstance()->getFilledCommand("get-boot");
    CommandResult result = run(cmd, 1, 0, true, true);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "'%s' failed with %d", cmd.c_str(), result.ret);
        return -1;
    }
    boot_device = result.output;
    // The output ends in a newline, which would otherwise become part of the device name in the
    // next command. Empty output still gives 0, so getRecoveryByBoot tests for it.
    boot_device.erase(std::remove(boot_device.begin(), boot_device.end(), '\n'), boot_device.end());
    return 0;
}

int CmdRunner::getRecoveryByBoot(std::string& recovery) {
    std::string boot;
    if (getBootByBless(boot) != 0 || boot.empty()) {
        TARV_LOG(ERROR, kComponent, "Can not get Boot identifier\n");
        return -1;
    }
    TARV_LOG(DEBUG, kComponent, "Boot identifier: %s\n", boot.c_str());
    // Read into a local first, so recovery keeps its value unless a usable identifier was found.
    std::string value;
    if (getDiskProperty(boot, "RecoveryDeviceIdentifier", value, 1) != 0 || value.empty()) {
        TARV_LOG(ERROR, kComponent, "Failed to get recovery identifier from boot\n");
        return -1;
    }
    recovery = value;
    return 0;
}

int CmdRunner::getFirstRecovery(std::string& recovery) {
    PropertyList list;
    if (executeAndGetPropertyList(CommandTemplate::getInstance()->getFilledCommand("list-disk"), list, 1, 0, true) != 0)
        return -1;
    PropertyList disks = list["AllDisks"];
    for (uint64_t i = 0; i < disks.getSize(); ++i) {
        // A disk without the property, or with an empty one, is passed over; the first disk that
        // has it decides.
        if (getDiskProperty(disks[i].asString(), "RecoveryDeviceIdentifier", recovery, 1) == 0 && !recovery.empty())
            return 0;
    }
    return -1;
}

// Asks the boot volume first, so that with several systems installed its own recovery volume is
// preferred. The search over all disks is the fallback.
int CmdRunner::getRecoveryIdentifier(std::string& recovery) {
    if (getRecoveryByBoot(recovery) == 0) return 0;
    if (getFirstRecovery(recovery) == 0 && !recovery.empty()) return 0;
    TARV_LOG(ERROR, kComponent, "Failed to get recovery identifier\n");
    return -1;
}

// Maps a physical store to the container built on it, for example disk4s2 to disk5. A store
// missing from the listing is looked for again in up to ten passes, as the container may not have
// appeared yet; a listing that fails ends the call.
int CmdRunner::getContainerDiskName(const std::string& physical_store, std::string& container) {
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-apfs-disk");
    for (int pass = 0; pass < 10; ++pass) {
        if (!pollPass()) {
            TARV_LOG(INFO, kComponent, "getContainerDiskName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(cmd, list, 1, 0, true) != 0) {
            TARV_LOG(ERROR, kComponent, "failed to get apfs disk info\n");
            return -1;
        }
        PropertyList containers = list["Containers"];
        for (uint64_t i = 0; i < containers.getSize(); ++i) {
            PropertyList stores = containers[i]["PhysicalStores"];
            for (uint64_t j = 0; j < stores.getSize(); ++j) {
                // An exact text match, so a "/dev/" prefix on physical_store would not match the
                // listing's bare identifier.
                if (stores[j]["DeviceIdentifier"].asString() == physical_store) {
                    container = containers[i]["ContainerReference"].asString();
                    return 0;
                }
            }
        }
        TARV_LOG(INFO, kComponent, "Cannot find disk '%s' apfs container in round '%d'\n", physical_store.c_str(),
                 pass);
    }
    return -1;
}

int CmdRunner::getDiskNameFromMediaName(const std::string& media_name, std::string& disk, std::string& data_slice) {
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-disk");
    // Thirty passes, where the APFS lookups use ten.
    for (int pass = 0; pass < 30; ++pass) {
        if (!pollPass()) {
            TARV_LOG(INFO, kComponent, "getDiskNameFromMediaName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(cmd, list, 1, 0, true) != 0) {
            TARV_LOG(ERROR, kComponent, "failed to get disk info\n");
            return -1;
        }
        PropertyList whole = list["WholeDisks"];
        for (uint64_t i = 0; i < whole.getSize(); ++i) {
            std::string entry = whole[i].asString();
            std::string name;
            // An unreadable media name ends the whole lookup, not just this disk or pass.
            if (getDiskProperty(entry, "MediaName", name, 1) != 0) {
                TARV_LOG(ERROR, kComponent, "Cannot get Media Name frome disk %s", entry.c_str());
                return -1;
            }
            if (name == media_name) {
                disk = entry;
                // Made from the name alone, disk4 giving disk4s2; whether that slice exists is not
                // checked here.
                data_slice = entry + "s2";
                return 0;
            }
        }
        TARV_LOG(INFO, kComponent, "Cannot find disk in round '%d', retry\n", pass);
    }
    return -1;
}

int CmdRunner::getAPFSVolumeName(const std::string& container, const std::string& volume_name,
                                 std::string& identifier) {
    const std::string cmd = CommandTemplate::getInstance()->getFilledCommand("list-apfs-disk");
    for (int pass = 0; pass < 10; ++pass) {
        if (!pollPass()) {
            TARV_LOG(INFO, kComponent, "getAPFSVolumeName abort, return");
            return -1;
        }
        PropertyList list;
        if (executeAndGetPropertyList(cmd, list, 1, 0, true) != 0) {
            TARV_LOG(ERROR, kComponent, "failed to get apfs disk info");
            return -1;
        }
        PropertyList containers = list["Containers"];
        for (uint64_t i = 0; i < containers.getSize(); ++i) {
            // The same volume name may exist in other containers, so the search is limited to the
            // given one. Inside it the first match wins.
            if (containers[i]["ContainerReference"].asString() != container) continue;
            PropertyList volumes = containers[i]["Volumes"];
            for (uint64_t j = 0; j < volumes.getSize(); ++j) {
                if (volumes[j]["Name"].asString() == volume_name) {
                    identifier = volumes[j]["DeviceIdentifier"].asString();
                    return 0;
                }
            }
        }
        TARV_LOG(ERROR, kComponent, "Cannot get volume device name of volume '%s' in round '%d'", volume_name.c_str(),
                 pass);
    }
    return -1;
}

// Serves both directions of the translation between a snapshot's name and its UUID; the two public
// methods differ just in by_uuid. An empty value is refused first, since it could match an entry
// that lacks the key.
int CmdRunner::snapshotLookup(const std::string& volume, const std::string& value, bool by_uuid, std::string& out) {
    if (value.empty()) {
        TARV_LOG(ERROR, kComponent, "%s %s is empty\n", volume.c_str(), by_uuid ? "snapshot_uuid" : "snapshot_id");
        return -1;
    }
    std::string cmd;
    if (cmdcheck::isDiskOrPath(volume))
        cmd = filled("list-snapshots", volume);
    else
        refuse("volume", volume);
    PropertyList list;
    // An empty command means that the volume was refused here or by the template. Both share the
    // error path of a failed listing.
    if (cmd.empty() || executeAndGetPropertyList(cmd, list, 1, 0, true) != 0) {
        TARV_LOG(ERROR, kComponent, "failed to list snapshots for %s\n", volume.c_str());
        return -1;
    }
    PropertyList snapshots = list["Snapshots"];
    if (snapshots.getSize() == 0) {
        TARV_LOG(WARNING, kComponent, "No snapshots list for %s\n", volume.c_str());
        return -1;
    }
    // With by_uuid set, "SnapshotUUID" is compared and "SnapshotName" returned; without it the two
    // swap.
    const char* match_key = by_uuid ? "SnapshotUUID" : "SnapshotName";
    const char* out_key = by_uuid ? "SnapshotName" : "SnapshotUUID";
    for (uint64_t i = 0; i < snapshots.getSize(); ++i) {
        if (snapshots[i][match_key].asString() == value) {
            out = snapshots[i][out_key].asString();
            return 0;
        }
    }
    TARV_LOG(ERROR, kComponent, "No snapshot %s found\n", by_uuid ? "id" : "uuid");
    return -1;
}

int CmdRunner::getSnapshotIDbySnapshotUuid(const std::string& volume, const std::string& snapshot_uuid,
                                           std::string& snapshot_name) {
    return snapshotLookup(volume, snapshot_uuid, true, snapshot_name);
}

int CmdRunner::getSnapshotUuidbySnapshotID(const std::string& volume, const std::string& snapshot_name,
                                           std::string& snapshot_uuid) {
    return snapshotLookup(volume, snapshot_name, false, snapshot_uuid);
}

int CmdRunner::disableSpotlightIndexing(const std::string& path) {
    // The comma logs the refusal and then yields -1, because refuse's own result would read as
    // success.
    if (!cmdcheck::isSafeName(path)) return refuse("path", path), -1;
    return run(filled("disable-spotlight", path), 1, 120, true, true).ret == 0 ? 0 : -1;
}

int CmdRunner::disableTimeMachineBackup(const std::string& path) {
    if (!cmdcheck::isSafeName(path)) return refuse("path", path), -1;
    return run(filled("disable-tmutil-volume", path), 1, 0, true, true).ret == 0 ? 0 : -1;
}

int CmdRunner::openMigrationAssistant() {
    return run(CommandTemplate::getInstance()->getFilledCommand("open-migration-assistant"), 1, 0, true, true).ret == 0
               ? 0
               : -1;
}

// Tries, timeout and logging are left to the caller. Any non-zero exit code becomes -1, so the
// code itself is not passed on.
int CmdRunner::monitorProcess(const std::string& name, int tries, int timeout, bool log, bool strip) {
    if (!cmdcheck::isSafeName(name)) return refuse("process name", name), -1;
    return run(filled("monitor-specified-process", name), tries, timeout, log, strip).ret == 0 ? 0 : -1;
}

// Also the last step of deleteAPFSVolumeFromUuid, which passes the identifier it found. The
// command gets ten tries before the failure is reported.
int CmdRunner::deleteAPFSVolume(const std::string& volume) {
    TARV_LOG(INFO, kComponent, "Attempt to delete volume '%s'", volume.c_str());
    if (!cmdcheck::isSafeName(volume)) return refuse("volume", volume), -1;
    CommandResult result = run(filled("delete-volume", volume), 10, 0, true, true);
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComponent, "Delete volume fail with %d", result.ret);
        return -1;
    }
    return 0;
}
