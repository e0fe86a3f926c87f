// The progress document served by "get_recovery_status" and the helpers that
// build it from the command runner's volume table and derive a restore's
// final status from it.
#pragma once

#include <string>

#include <json/json.h>

#include "shared-struct/platform/mac/mapping-info.h"

// Outcome of one image: 0 when nothing was reported.
enum PipelineResult : int {
    RES_NONE = 0,
    RES_ABORT = 1,
    RES_DONE = 2,
    RES_ERROR = 3,
};

// Runner document + plan -> served document ("mode", "status", null progress,
// and one "delete" entry per volume the plan removes); null when the runner
// document is malformed.
struct RestoreProgressDecorator {
    Json::Value operator()(const Json::Value& runnerDocument, const MappingInfo& plan) const;
};

// Copies the runner's progress values into the served document's "restore"
// entries (truncated toward zero). False, and `served` untouched, when the
// runner document is malformed.
bool mergeRunnerProgress(Json::Value& served, const Json::Value& runnerDocument);

// Status of a whole restore from its entries: any "cancel" -> "cancel", else any
// "error" -> "error", else any "complete" -> "complete", else "". A document
// that is not an object gives "error".
std::string deriveRestoreStatus(const Json::Value& served);

// The delete identifiers of a plan, in the order the restore deletes them.
std::vector<std::string> plannedDeletions(const MappingInfo& plan);
