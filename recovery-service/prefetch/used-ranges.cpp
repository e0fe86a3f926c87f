/*
 * Gets the list of used ranges of a disk image from the server and turns it into a form that can
 * be queried. Both consumers, the bitmap marking and UsedRanges::assign, go through
 * walkUsedRangeList, which checks order and clips to the disk. UsedRanges keeps the result as
 * sorted runs with a gap between neighbours, and its lookups rely on that for their binary search.
 */
#include "recovery-service/prefetch/used-ranges.h"

#include <algorithm>

#include "core/lib/log/logger.h"
#include "recovery-service/connection/server-requester.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComponent = "default_component";
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

uint64_t usedBlockSize(uint64_t size) { return size <= kLargeDisk ? 4096 : 16384; }

// Needs the running task id to be set beforehand. On -1 `list` is left untouched; on 0 its shape
// is still unchecked, which walkUsedRangeList does.
int fetchUsedRangeList(const std::string& imageName, PObject& list, const char* component) {
    PObject request, response;
    request["action"] = "get_device_used_bitmap";
    request["running_task_id"] = RecoveryDataManager::getInstance().getRunningTaskId();
    request["image_name"] = imageName;
    ServerRequester requester;
    requester.useRestoreAccount();
    if (requester.requestServer(request, response, true) != 0) {
        TARV_LOG(ERROR, component, "Failed to requestServer");
        return -1;
    }
    if (response.hasMember("error")) {
        TARV_LOG(ERROR, component, "get bitmap failed (%d: '%s')\n", response["error"]["code"].asInt32(),
                 response["error"]["reason"].toString().c_str());
        return -1;
    }
    list = response["used_bitmap_interval_list"];
    return 0;
}

// Calls `use` with non-empty ranges in ascending order, all inside `size`. A bad entry ends the
// walk with -1 after earlier ranges were already handed over, so a caller must not take what it
// has gathered as complete.
int walkUsedRangeList(const PObject& list, uint64_t size, const std::function<void(uint64_t, uint64_t)>& use) {
    if (!list.isArray()) {
        TARV_LOG(ERROR, kComponent, "mark interval error");
        return -1;
    }
    uint64_t previousEnd = 0;
    for (const PObject& entry : list.asArray()) {
        if (!entry.isMap() || !entry["offset"].isInteger() || !entry["length"].isInteger()) {
            TARV_LOG(ERROR, kComponent, "mark interval error");
            return -1;
        }
        const uint64_t offset = entry["offset"].asUInt64();
        const uint64_t length = entry["length"].asUInt64();
        if (length == 0) continue;
        const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
        // Out of order or overlapping: the list is not what the NAS means to
        // say, and a range it leaves out would be served as zeros.
        if (offset < previousEnd) {
            TARV_LOG(ERROR, kComponent, "used range <%lld, %lld> overlaps or precedes the one before, list refused",
                     (long long)offset, (long long)length);
            return -1;
        }
        // Holds the unclipped end and is set before the size check, so dropped ranges count for
        // the order too. A range that starts exactly at this end is accepted.
        previousEnd = end;
        if (offset >= size) {
            TARV_LOG(WARNING, kComponent, "used range <%lld, %lld> lies beyond the disk (%llu), dropped",
                     (long long)offset, (long long)length, ull(size));
            continue;
        }
        // With size 10000, the range <8192, 4096> ends at 12288 and is cut to 1808 bytes.
        const uint64_t clipped = std::min(end, size) - offset;
        if (clipped != length)
            TARV_LOG(WARNING, kComponent, "used range <%lld, %lld> runs past the disk (%llu), clipped",
                     (long long)offset, (long long)length, ull(size));
        use(offset, clipped);
    }
    return 0;
}

int markUsedRangeList(const PObject& list, uint64_t size, BitmapInfo& bitmap) {
    return walkUsedRangeList(list, size, [&bitmap](uint64_t offset, uint64_t length) {
        bitmap.mark(offset, length, true);
        TARV_LOG(DEBUG, kComponent, "[getDeviceUsedBitmap] markIntervalUsed: %lld, %lld", (long long)offset,
                 (long long)length);
    });
}

bool UsedRanges::assign(const PObject& list, uint64_t size, uint64_t blockSize) {
    clear();
    if (blockSize == 0) return false;
    std::vector<Run> runs;
    const int rc = walkUsedRangeList(list, size, [&](uint64_t offset, uint64_t length) {
        // Widens the range to whole blocks, but not past the disk. With 4096-byte blocks, offset
        // 5000 and length 100 become 4096 to 8192, or 4096 to 8000 on a disk of 8000 bytes.
        // Separate ranges can thus land in one block and are merged below.
        const uint64_t start = offset / blockSize * blockSize;
        const uint64_t stop = offset + length;
        const uint64_t end = std::min(size, stop % blockSize ? (stop / blockSize + 1) * blockSize : stop);
        // Sorted already: a run touching the last one extends it.
        if (!runs.empty() && start <= runs.back().second)
            runs.back().second = std::max(runs.back().second, end);
        else
            runs.emplace_back(start, end);
    });
    if (rc != 0) return false;
    m_runs = std::move(runs);
    // Set even when the list was empty: a disk known to have no used blocks differs from one whose
    // list was refused.
    m_known = true;
    return true;
}

void UsedRanges::clear() {
    m_known = false;
    m_runs.clear();
}

// Run ends are exclusive. With one run from 4096 to 8192, 0 gives 4096, 5000 gives 5000, and 8192
// gives UINT64_MAX, as does any position when no list is loaded.
uint64_t UsedRanges::nextUsed(uint64_t at) const {
    // The first run that ends after `at`.
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), at, [](uint64_t v, const Run& r) { return v < r.second; });
    if (it == m_runs.end()) return UINT64_MAX;
    return std::max(at, it->first);
}

// Expects from < to and cuts the runs to that window. Runs 0 to 4096 and 8192 to 12288 become one
// with a joinGap of 8192, unused bytes included; a gap equal to joinGap stays, so 0 joins nothing.
std::vector<UsedRanges::Run> UsedRanges::runsIn(uint64_t from, uint64_t to, uint64_t joinGap) const {
    std::vector<Run> out;
    auto it =
        std::upper_bound(m_runs.begin(), m_runs.end(), from, [](uint64_t v, const Run& r) { return v < r.second; });
    for (; it != m_runs.end() && it->first < to; ++it) {
        const Run run{std::max(from, it->first), std::min(to, it->second)};
        if (!out.empty() && run.first - out.back().second < joinGap)
            out.back().second = run.second;
        else
            out.push_back(run);
    }
    return out;
}

// Counts the widened runs, so the total can exceed the sum of the listed lengths.
uint64_t UsedRanges::usedBytes() const {
    uint64_t total = 0;
    for (const Run& r : m_runs)
        total += r.second - r.first;
    return total;
}
