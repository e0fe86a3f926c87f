// SmallWriteCache: remembers the writes of at most 16 KiB made to a device,
// up to a byte budget, as sorted merged ranges whose bytes sit at their own
// disk offsets in a sparse data file as large as the disk.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "recovery-service/kext/cache/held-ranges.h"

class SmallWriteCache final : public DataFileCache {
public:
    static constexpr uint64_t kMaxRecordedWrite = 16384;

    SmallWriteCache(const std::string& indexPath, const std::string& dataPath);

    void setMaxUsage(uint64_t maxUsage) { m_max_usage = maxUsage; }
    uint64_t getMaxUsage() const { return m_max_usage; }
    void setDiskSize(uint64_t size) { m_disk_size = size; }
    uint64_t getDiskSize() const { return m_disk_size; }
    std::vector<std::pair<uint64_t, uint64_t>> getIntervals() const;

    int initDataFile();
    // Opens the existing data file; the disk size becomes its size, and loaded
    // ranges that reach beyond it empty the cache (-1).
    int openDataFile();
    // Loads the index; a file that is not a sound index leaves the cache empty,
    // except a torn rest, which fails (-1) after the whole records before it. 0 / -1.
    int openIndexFile();
    int flushIndexFile();

    int check(std::string imagePath) override;
    std::string toString() override;
    std::string toDetailString() override;

private:
    void forEachHeld(const std::function<bool(const HeldRange&)>& visit) const override;
    bool heldInOrder() const override { return true; }  // merged ranges, kept sorted
    // Records a write that fits the budget; refuses one whose range overflows.
    int beforeWrite(uint64_t offset, uint64_t length) override;
    void record(uint64_t offset, uint64_t length);

    uint64_t m_max_usage = 1073741824ull;
    uint64_t m_disk_size = 0;
    std::list<std::pair<uint64_t, uint64_t>> m_ranges;
};
