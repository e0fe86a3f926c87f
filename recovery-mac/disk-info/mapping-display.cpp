/*
 * Turns the restore plan into lists of container records that can be drawn, one list for the
 * backup side and one for the local side. The source list pairs each backed-up volume or group
 * with the container it is planned for. The mapping list starts from the local layout, marks
 * removals, lays the planned restores over it, and only then computes offsets. Both lists are
 * rebuilt from the manager's layouts and plan on each call, change nothing in the manager, and end
 * in the same sort by physical disk. The small record helpers at the top are shared by both.
 */
#include "recovery-mac/disk-info/mapping-display.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "recovery-mac/disk-info/disk-mapping-manager.h"

// A group has no disk number of its own, so its system volume's number stands for it. The result
// is -1 when the group has no system volume, so callers must not use it as a disk unchecked.
int VolumeOrVG::getDiskNumber() const {
    if (isVolume) return volume.disk_number;
    VolumeInfo system;
    return vg.getSystemAPFSVolume(system) ? system.disk_number : -1;
}

uint64_t VolumeOrVGRestored::size() const {
    return volume_or_vg.isVolume ? volume_or_vg.volume.used_size : volume_or_vg.vg.getUsedSize();
}

std::string VolumeOrVGRestored::name() const {
    return volume_or_vg.isVolume ? volume_or_vg.volume.alias_name : volume_or_vg.vg.getSystemAliasName();
}

std::string MappingInfoUIDisplay::toString() const {
    std::string text;
    for (const auto& [key, entries] : m_record) {
        text += "container: " + key + "\n";
        for (const auto& [source, target] : entries)
            text += "\tv: '" + source + "', restored to " + target + " \n";
    }
    return text;
}

// target is written only when both lookups succeed; on false it keeps whatever the caller had in
// it.
bool MappingInfoUIDisplay::isRestored(const std::string& key, const std::string& source, std::string& target) const {
    auto k = m_record.find(key);
    if (k == m_record.end()) return false;
    auto s = k->second.find(source);
    if (s == k->second.end()) return false;
    target = s->second;
    return true;
}

namespace Recovery {

namespace {

// The test subtracts from the maximum instead of adding first, because the unsigned sum would wrap
// to a small number and pass unnoticed.
uint64_t addClamped(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Copies the container's own figures and leaves the volume list empty. The used size is the one
// from the layout; the mapping list overwrites it with the planned one.
APFSContainerRestored containerRecord(const APFSContainer& c) {
    APFSContainerRestored r;
    r.identifier = c.identifier;
    r.media_name = c.media_name;
    r.total_size = c.total_size;
    r.used_size = c.used_size;
    r.disk_number = c.disk_number;
    r.physical_disk_number = physicalDiskNumber(c);
    return r;
}

}  // namespace

// The meaning of container depends on the type: for a Source record it is the planned target, or
// empty if there is none; for ToBeRestored it is the container the record is drawn in.
VolumeOrVGRestored generateRestored(const APFSVolumeGroup& group, DisplayType type, const std::string& container) {
    VolumeOrVGRestored r;
    r.display_type = type;
    r.volume_or_vg.isVolume = false;
    r.volume_or_vg.vg = group;
    r.container_identifier = container;
    return r;
}

VolumeOrVGRestored generateRestored(const VolumeInfo& volume, DisplayType type, const std::string& container) {
    VolumeOrVGRestored r;
    r.display_type = type;
    r.volume_or_vg.isVolume = true;
    r.volume_or_vg.volume = volume;
    r.container_identifier = container;
    return r;
}

// Takes the digits between the first 'k' and the last 's' of the first physical store, so
// "disk0s2" gives 0 and "disk12s3" gives 12. Any identifier of another shape falls back to the
// container's own disk number.
int physicalDiskNumber(const APFSContainer& container) {
    if (container.physical_stores.empty()) return container.disk_number;
    const std::string& id = container.physical_stores.front().identifier;
    const size_t k = id.find('k');
    const size_t s = id.rfind('s');
    // In "disk3" the last 's' is the one inside "disk", before the 'k', so s <= k + 1 rejects an
    // identifier without a slice part. It also rejects an empty run of digits, which std::stoi
    // would throw on.
    if (k == std::string::npos || s == std::string::npos || s <= k + 1) return container.disk_number;
    const std::string digits = id.substr(k + 1, s - k - 1);
    // Nine digits at most keep the value within int, so std::stoi cannot throw out of range.
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
        return container.disk_number;
    }
    return std::stoi(digits);
}

// Containers on the same physical disk end up next to each other, ordered by their own disk
// number.
void sortContainers(std::vector<APFSContainerRestored>& containers) {
    std::stable_sort(containers.begin(), containers.end(),
                     [](const APFSContainerRestored& a, const APFSContainerRestored& b) {
                         if (a.physical_disk_number != b.physical_disk_number) {
                             return a.physical_disk_number < b.physical_disk_number;
                         }
                         return a.disk_number < b.disk_number;
                     });
}

std::vector<APFSContainerRestored> DiskMappingManager::generateSourceDiskLayout() const {
    std::vector<APFSContainerRestored> result;
    for (const auto& [number, c] : m_remoteLayout.apfs_containers) {
        APFSContainerRestored r = containerRecord(c);
        for (const APFSVolumeGroup& g : c.apfs_volume_groups) {
            auto planned = m_mappingInfo.asr_vgs.find(g);
            r.volumes.push_back(
                generateRestored(g, DisplayType::Source,
                                 planned == m_mappingInfo.asr_vgs.end() ? "" : planned->second.container_identifier));
        }
        for (const VolumeInfo& v : c.apfs_volumes) {
            auto planned = m_mappingInfo.asr_volumes.find(v);
            r.volumes.push_back(generateRestored(
                v, DisplayType::Source,
                planned == m_mappingInfo.asr_volumes.end() ? "" : planned->second.container_identifier));
        }
        result.push_back(std::move(r));
    }
    sortContainers(result);
    return result;
}

std::vector<APFSContainerRestored> DiskMappingManager::generateMappingDiskLayout() const {
    std::vector<APFSContainerRestored> result;
    std::unordered_map<std::string, size_t> position;
    // A removal names one local volume (its device) or one group of one container:
    // the same UUID elsewhere is another volume.
    std::unordered_set<std::string> removedVolumes;
    std::unordered_set<std::string> removedGroups;
    // A group without volumes gets -1 as its disk; a group whose first volume is on disk 3 gets
    // "3/" followed by its UUID.
    auto groupKey = [](const APFSVolumeGroup& g) {
        return std::to_string(g.apfs_volumes.empty() ? -1 : g.apfs_volumes.front().disk_number) + "/" + g.uuid;
    };
    for (const VolumeInfo& v : m_mappingInfo.remove_volumes)
        removedVolumes.insert(v.device_name);
    for (const APFSVolumeGroup& g : m_mappingInfo.remove_vgs)
        removedGroups.insert(groupKey(g));

    bool systemDrawn = false;
    for (const auto& [number, c] : m_localLayout.apfs_containers) {
        // Indexes into result, valid only while its order stands; the sort therefore has to wait
        // until the planned restores are placed.
        position[c.identifier] = result.size();
        APFSContainerRestored r = containerRecord(c);
        // getUsedSize gives 0 for a container it does not know, so the count check keeps the
        // layout's figure in that case.
        r.used_size = m_usedSizes.count(c.identifier) ? getUsedSize(c.identifier) : c.used_size;
        if (c.identifier == m_systemContainerId) r.used_size = addClamped(r.used_size, m_systemReserve);

        for (const APFSVolumeGroup& g : c.apfs_volume_groups) {
            // The restored system group takes the place of the local boot group, which is not
            // drawn as well. systemDrawn limits this to one record and tells the fallback below
            // whether it is still needed.
            if (m_mappingInfo.restore_system && !systemDrawn && c.identifier == m_systemContainerId &&
                g.uuid == m_localSystemVG.uuid) {
                r.volumes.push_back(generateRestored(m_mappingInfo.system_vg, DisplayType::ToBeRestored, c.identifier));
                systemDrawn = true;
            } else {
                r.volumes.push_back(generateRestored(
                    g, removedGroups.count(groupKey(g)) ? DisplayType::ToBeDeleted : DisplayType::Existed, ""));
            }
        }
        std::string systemNames;
        uint64_t systemSize = 0;
        bool anySystem = false;
        for (const VolumeInfo& v : c.apfs_volumes) {
            // Volumes with a role are folded into a single block with joined names and summed
            // sizes, added after the ordinary volumes. They skip the removal check, so they never
            // show as ToBeDeleted.
            if (v.role != 0) {
                systemNames += (anySystem ? ", " : "") + v.alias_name;
                systemSize = addClamped(systemSize, v.used_size);
                anySystem = true;
                continue;
            }
            r.volumes.push_back(generateRestored(
                v, removedVolumes.count(v.device_name) ? DisplayType::ToBeDeleted : DisplayType::Existed, ""));
        }
        if (anySystem) {
            VolumeInfo block;
            block.alias_name = systemNames;
            block.used_size = systemSize;
            r.volumes.push_back(generateRestored(block, DisplayType::Unknown, ""));
        }
        result.push_back(std::move(r));
    }
    // Without a local boot group the system group still goes to Migration
    // Assistant: it is drawn in the first container rather than nowhere.
    if (m_mappingInfo.restore_system && !systemDrawn && !result.empty()) {
        result.front().volumes.insert(
            result.front().volumes.begin(),
            generateRestored(m_mappingInfo.system_vg, DisplayType::ToBeRestored, result.front().identifier));
    }

    for (const auto& entry : m_mappingInfo.asr_volumes) {
        const VolumeInfo& v = entry.first;
        const TargetInfo& t = entry.second;
        auto at = position.find(t.container_identifier);
        // A target that is not a local container has no record to be drawn in, so the entry is
        // skipped.
        if (at == position.end()) continue;
        APFSContainerRestored& r = result[at->second];
        // Only Existed records match, so a volume marked for removal, or one just placed by this
        // loop, is not taken for the local namesake.
        auto same = std::find_if(r.volumes.begin(), r.volumes.end(), [&](const VolumeOrVGRestored& rec) {
            return rec.display_type == DisplayType::Existed && rec.volume_or_vg.isVolume &&
                   rec.volume_or_vg.volume.volume_name == v.volume_name;
        });
        // A replacement overwrites the namesake's record. Otherwise the restored volume goes in
        // just before the namesake, or at the end when there is none, since same is then end().
        if (t.replace && same != r.volumes.end()) {
            *same = generateRestored(v, DisplayType::ToBeRestored, r.identifier);
        } else {
            r.volumes.insert(same, generateRestored(v, DisplayType::ToBeRestored, r.identifier));
        }
    }
    for (const auto& [g, t] : m_mappingInfo.asr_vgs) {
        auto at = position.find(t.container_identifier);
        if (at == position.end()) continue;
        APFSContainerRestored& r = result[at->second];
        r.volumes.push_back(generateRestored(g, DisplayType::ToBeRestored, r.identifier));
    }

    // Runs after all insertions, as each offset depends on the records before it. A record to be
    // deleted gets an offset but takes up no room: sizes 10, 20 (deleted) and 30 start at 0, 10
    // and 10.
    for (APFSContainerRestored& r : result) {
        uint64_t offset = 0;
        for (VolumeOrVGRestored& rec : r.volumes) {
            rec.offset = offset;
            if (rec.display_type != DisplayType::ToBeDeleted) offset = addClamped(offset, rec.size());
        }
    }
    sortContainers(result);
    return result;
}

}  // namespace Recovery
