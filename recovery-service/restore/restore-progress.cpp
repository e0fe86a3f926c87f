/*
 * Turns the command runner's volume table into the document that is served, keeps its percentages
 * current and reduces it to one final status. The decorator comes first: it copies the table and
 * adds the planned deletions. The merge then matches entries of that copy to fresh runner tables
 * by identifier. The final status is read from the "status" strings, which start out empty here
 * and are filled in elsewhere. The functions share no state; the caller owns the served document.
 */
#include "recovery-service/restore/restore-progress.h"

#include <cmath>

#include "core/lib/log/logger.h"

namespace {
constexpr const char* kComp = "recovery_worker";

std::string styled(const Json::Value& value) { return value.toStyledString(); }

// The object test comes first because JsonCpp's isMember may not be called on a string, number or
// array.
bool hasEntries(const Json::Value& document) {
    return document.isObject() && document.isMember("individual_progress") && document["individual_progress"].isArray();
}
}  // namespace

std::vector<std::string> plannedDeletions(const MappingInfo& plan) {
    std::vector<std::string> ids;
    for (const APFSVolumeGroup& group : plan.remove_vgs) {
        for (const VolumeInfo& volume : group.apfs_volumes)
            ids.push_back(volume.device_name);
    }
    for (const VolumeInfo& volume : plan.remove_volumes)
        ids.push_back(volume.device_name);
    return ids;
}

Json::Value RestoreProgressDecorator::operator()(const Json::Value& runnerDocument, const MappingInfo& plan) const {
    if (!hasEntries(runnerDocument)) return Json::Value();
    for (const Json::Value& entry : runnerDocument["individual_progress"]) {
        // A missing "used_size" is accepted, but one of the wrong type refuses the whole document
        // before anything is copied.
        if (!entry.isObject() || (entry.isMember("used_size") && !entry["used_size"].isIntegral())) {
            TARV_LOG(WARNING, kComp, "Progress format is wrong, %s", styled(runnerDocument).c_str());
            return Json::Value();
        }
    }
    Json::Value served = runnerDocument;
    for (Json::Value& entry : served["individual_progress"]) {
        entry["mode"] = "restore";
        entry["progress"] = Json::Value();
        entry.removeMember("status");
        entry["status"] = "";
    }
    for (const std::string& id : plannedDeletions(plan)) {
        Json::Value entry(Json::objectValue);
        entry["mode"] = "delete";
        entry["identifier"] = id;
        entry["status"] = "";
        served["individual_progress"].append(entry);
    }
    return served;
}

bool mergeRunnerProgress(Json::Value& served, const Json::Value& runnerDocument) {
    if (!hasEntries(runnerDocument) || !hasEntries(served)) return false;
    const Json::Value& runnerEntries = runnerDocument["individual_progress"];
    // All entries are checked before the first write, which is what leaves the served document
    // unchanged on failure.
    for (const Json::Value& entry : runnerEntries) {
        if (!entry.isObject() || !entry["identifier"].isString()) {
            TARV_LOG(WARNING, kComp, "Progress format is wrong, %s", styled(runnerDocument).c_str());
            return false;
        }
    }
    for (Json::Value& entry : served["individual_progress"]) {
        // A planned deletion can carry the same identifier as a restored volume, so the identifier
        // alone is not enough.
        if (!entry.isObject() || entry["mode"].asString() != "restore") continue;
        for (const Json::Value& runner : runnerEntries) {
            if (runner["identifier"].asString() != entry["identifier"].asString()) continue;
            // Missing or non-numeric progress counts as 0; 57.9 becomes 57 and -1 stays -1.
            const double value = runner["progress"].isNumeric() ? runner["progress"].asDouble() : 0.0;
            entry["progress"] = static_cast<Json::Int64>(std::trunc(value));
            break;
        }
    }
    return true;
}

std::string deriveRestoreStatus(const Json::Value& served) {
    if (!served.isObject()) return "error";
    // Flags are collected over all entries so that the result does not depend on their order.
    bool cancel = false, error = false, complete = false;
    const Json::Value& entries = served["individual_progress"];
    if (entries.isArray()) {
        for (const Json::Value& entry : entries) {
            if (!entry.isObject() || !entry["status"].isString()) continue;
            const std::string status = entry["status"].asString();
            cancel = cancel || status == "cancel";
            error = error || status == "error";
            complete = complete || status == "complete";
        }
    }
    if (cancel) return "cancel";
    if (error) return "error";
    if (complete) return "complete";
    return "";
}
