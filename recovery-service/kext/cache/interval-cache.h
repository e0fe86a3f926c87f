// IntervalCache: the data of a fixed list of disk ranges, packed one after
// another in a single data file, with an index of 24-byte records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "recovery-service/kext/cache/held-ranges.h"

struct IntervalInfo {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t cache_offset = 0;

    // offset, length and cache_offset in decimal, tab-separated.
    std::string toString() const;
};

class IntervalCache final : public DataFileCache {
public:
    IntervalCache(const std::string& indexPath, const std::string& dataPath);

    // On a new cache: the ranges in order, each packed after the one before it.
    void setIntervals(const std::vector<std::pair<uint64_t, uint64_t>>& intervals);
    int initDataFile();
    int openDataFile();
    // Loads the index; a file that is not a sound index leaves the cache empty,
    // except a torn rest, which fails (-1) after the whole records before it. 0 / -1.
    int openIndexFile();
    int flushIndexFile();

    int check(std::string imagePath) override;
    std::string toString() override;
    std::string toDetailString() override;

    const std::vector<IntervalInfo>& intervals() const { return m_intervals; }
    uint64_t dataLength() const { return m_data_length; }

private:
    void forEachHeld(const std::function<bool(const HeldRange&)>& visit) const override;

    std::vector<IntervalInfo> m_intervals;
    uint64_t m_data_length = 0;
};
