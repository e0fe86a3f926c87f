// The NAS's list of the ranges of an image that hold data
// ("get_device_used_bitmap"), shared by the prefetcher, which marks it in its
// used-block bitmap, and by the server read stage, which fetches only the
// used runs of a read and answers the rest as zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/protocol/pobject.h"
#include "recovery-service/file/bitmap-info.h"

// Disks larger than this (2457 GiB) have used-range bitmaps of 16 KiB blocks.
constexpr uint64_t kLargeDisk = 0x26640000000;
// The block of the used-range bitmap of a disk of `size` bytes: 4 KiB, 16 KiB above kLargeDisk.
uint64_t usedBlockSize(uint64_t size);

// Asks the NAS for the image's used-range list (one-shot, 10 s); 0 with the
// list, -1 on a transport failure or an "error" answer (logged under `component`).
int fetchUsedRangeList(const std::string& imageName, PObject& list, const char* component);

// Calls `use` with each used range of the list, clipped to a disk of `size`
// bytes; a list that overlaps or goes backwards, or an entry without
// numbers, is refused (-1) after the ranges before it.
int walkUsedRangeList(const PObject& list, uint64_t size, const std::function<void(uint64_t, uint64_t)>& use);

// Marks the blocks of the list's ranges in the bitmap; -1 as walkUsedRangeList.
int markUsedRangeList(const PObject& list, uint64_t size, BitmapInfo& bitmap);

// The used ranges of a disk as sorted, disjoint runs in whole blocks: a
// block that any range touches is used.
class UsedRanges {
public:
    using Run = std::pair<uint64_t, uint64_t>;  // [start, end)

    // From the NAS's list; false (and nothing known) when it is refused.
    bool assign(const PObject& list, uint64_t size, uint64_t blockSize);
    bool known() const { return m_known; }
    void clear();
    // The first used byte at or after `at`, or UINT64_MAX when none.
    uint64_t nextUsed(uint64_t at) const;
    // The used runs inside [from, to), clipped to it; runs apart by less than
    // `joinGap` unused bytes are joined into one.
    std::vector<Run> runsIn(uint64_t from, uint64_t to, uint64_t joinGap = 0) const;
    uint64_t usedBytes() const;
    size_t runCount() const { return m_runs.size(); }

private:
    bool m_known = false;
    std::vector<Run> m_runs;
};
