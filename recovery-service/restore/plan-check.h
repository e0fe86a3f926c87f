// Checks a restore plan against the Mac's own disk layout before anything is
// changed: every container and volume it names must exist here, replaced and
// deleted volumes must sit in the containers the plan restores into, no
// volume may be used twice in contradicting ways, and nothing of the running
// system or of the containers it boots with (boot support, Recovery) may be
// touched.
#pragma once

#include <map>
#include <string>

#include "shared-struct/platform/mac/disk-layout.h"
#include "shared-struct/platform/mac/mapping-info.h"

// The UUID behind each identifier the plan changes (target containers,
// replaced and deleted volumes), as the layout showed it when the plan was
// checked. Disks are attached and renumbered during a restore, so an
// identifier is looked up again just before it is erased or deleted.
using CheckedIdentities = std::map<std::string, std::string>;

// True when the plan may run; otherwise false with the reason in `why`. When
// `identities` is given it receives the UUIDs of what the plan changes.
bool checkPlanAgainstLayout(const MappingInfo& plan, const DiskLayout& layout, std::string& why,
                            CheckedIdentities* identities = nullptr);

class CmdRunner;

// Whether `identifier` still names the container or volume checked with the
// plan: its UUID now (read from the Mac) equals the one recorded. False, with
// what it names now in `found`, when it differs, cannot be read or nothing
// was recorded for it.
bool identifierStillNames(CmdRunner& runner, const CheckedIdentities& identities, const std::string& identifier,
                          std::string& found);
