/*
 * Reports the Mac's architecture, major OS version, kernel extension and disk access state, and
 * boot security. On arm machines the boot security comes from probeBootSecurity, which goes from
 * the boot disk to its volume group and then to the boot policy printed by bputil. Failed lookups
 * in that probe are logged and still produce an answer, so the handler returns 0.
 */
#include <string>

#include "backup-service/platform/mac/device-info.h"
#include "core/lib/log/logger.h"
#include "lib/executor/executor.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/kext/iocontroller.h"
#include "service-handlers/service-handlers.h"

namespace {
constexpr const char* kComp = "recovery_service_handler";
}  // namespace

// False only when the policy shows Full security; a failed command or an unexpected identifier
// gives true, so the caller cannot tell those from another mode.
bool ServiceGetSystemInfoHandler::probeBootSecurity() {
    std::string groupId;
    CmdRunner runner;
    std::string boot;
    if (runner.getBootByBless(boot) < 0 || boot.empty()) {
        TARV_LOG(ERROR, kComp, "Can not get Boot identifier\n");
    } else if (runner.getDiskProperty(boot, "APFSVolumeGroupID", groupId, 1) < 0 || groupId.empty()) {
        TARV_LOG(ERROR, kComp, "Failed to get volume group identifier (APFSVolumeGroupID) from plist\n");
        // Drops whatever a failed lookup may have written, so the test below picks the form
        // without -v.
        groupId.clear();
    }
    std::string policy;
    if (groupId.empty()) {
        TARV_LOG(ERROR, kComp, "fail to get blessed volume group UUID, execute bputil -d without -v option\n");
        policy = "/usr/bin/bputil -d";
    } else {
        // The identifier comes from diskutil's output: accept only a UUID's characters
        // before it becomes part of a shell command.
        for (char c : groupId) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
            if (!ok) {
                TARV_LOG(ERROR, kComp, "unexpected volume group identifier '%s'\n", groupId.c_str());
                return true;
            }
        }
        policy = "/usr/bin/bputil -d -v " + groupId;
    }
    const std::string cmd = "arch -arm64 /bin/zsh -c '" + policy + "' | grep smb0";
    Executor executor;
    CommandResult result = executor.executeCmd(cmd, 1, 0, true, true);
    // grep comes last in the pipeline and exits non-zero when nothing matches, so policy output
    // without an smb0 line counts as a failure too.
    if (result.ret != 0) {
        TARV_LOG(ERROR, kComp, "'%s' failed with %d, detail '%s'", cmd.c_str(), result.ret, result.output.c_str());
        return true;
    }
    if (result.output.find("Full") != std::string::npos) {
        TARV_LOG(INFO, kComp, "Security mode is Full");
        return false;
    }
    return true;
}

int ServiceGetSystemInfoHandler::handle(const PObject& request, PObject& response) {
    TARV_LOG(INFO, kComp, "ServiceGetSystemInfoHandler\n");
    (void)request["login_user"].asString();
    DeviceInfo* info = DeviceInfo::getInstance();
    PObject& device = response["device"];
    device["arch"] = info->getOsArch();
    device["os"] = info->getMajorVersion();
    device["kext_status"] = !IOController::getInstance()->getLoadedKext().empty();
    device["fda_status"] = !needAllowFullDiskAccess();
    // Stays the answer on machines that are not arm, where the probe is not run.
    device["m1_boot_security"] = true;
    if (info->isArm()) {
        device["m1_boot_security"] = probeBootSecurity();
    }
    return 0;
}
