// Feeds arbitrary text to the plan as recovery-daemon receives it ("mapping_info"
// of "start_recovery"), then checks it against a fixed Mac. No input may end
// the process, and no accepted plan may touch the running system, its boot
// support or Recovery containers, restore into them, or use one volume twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "recovery-service/restore/plan-check.h"
#include "recovery-service/restore/tests/plan-fuzz-layout.h"

namespace {

void mustNotTouch(const std::string& id) {
    if (planfuzz::untouchable().count(id) != 0) std::abort();
}

void checkAccepted(const MappingInfo& plan, const CheckedIdentities& identities) {
    std::set<std::string> replaced;
    auto target = [&](const TargetInfo& t) {
        if (planfuzz::targetable().count(t.container_identifier) == 0) std::abort();
        if (identities.count(t.container_identifier) == 0) std::abort();
        if (!t.replace) return;
        mustNotTouch(t.replace_info.volume_identifier);
        if (!replaced.insert(t.replace_info.volume_identifier).second) std::abort();
        if (identities.count(t.replace_info.volume_identifier) == 0) std::abort();
    };
    for (const auto& [group, t] : plan.asr_vgs)
        target(t);
    for (const auto& [volume, t] : plan.asr_volumes)
        target(t);
    auto deletion = [&](const VolumeInfo& v) {
        mustNotTouch(v.device_name);
        if (replaced.count(v.device_name) != 0) std::abort();
        if (identities.count(v.device_name) == 0) std::abort();
    };
    for (const APFSVolumeGroup& group : plan.remove_vgs)
        for (const VolumeInfo& v : group.apfs_volumes)
            deletion(v);
    for (const VolumeInfo& v : plan.remove_volumes)
        deletion(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const DiskLayout layout = planfuzz::layout();
    const std::string text(reinterpret_cast<const char*>(data), size);
    MappingInfo plan;
    try {
        // As "start_recovery" reads it: a value the JSON library cannot convert
        // is refused, never the end of the daemon.
        if (!plan.fromString(text)) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    std::string why;
    CheckedIdentities identities;
    if (checkPlanAgainstLayout(plan, layout, why, &identities)) {
        if (!why.empty()) std::abort();
        checkAccepted(plan, identities);
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
