// Checks a restore plan against the Mac's own disk layout before anything is
// changed: every container and volume it names must exist here, replaced and
// deleted volumes must sit in the containers the plan restores into, and
// nothing of the running system may be touched.
#pragma once

#include <string>

#include "shared-struct/platform/mac/disk-layout.h"
#include "shared-struct/platform/mac/mapping-info.h"

// True when the plan may run; otherwise false with the reason in `why`.
bool checkPlanAgainstLayout(const MappingInfo& plan, const DiskLayout& layout, std::string& why);
