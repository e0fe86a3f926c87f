// ReadCache: a size-bounded cache of read ranges, least recently used out
// first. read, find and update take the cache's mutex; setMaxUsage, begin,
// end, clear, dump and stat are for times when no other thread uses it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "recovery-service/cache/interval.h"
#include "recovery-service/cache/stat.h"

class ReadCache {
public:
    using const_iterator = std::list<Interval>::const_iterator;

    // maxUsage: bytes the cache may hold; 0 means no limit.
    explicit ReadCache(uint64_t maxUsage = 0);
    void setMaxUsage(uint64_t maxUsage) { m_max_usage = maxUsage; }

    // 1 hit: r becomes [r.start, end of the cached interval) with its bytes;
    // 0 miss; -1 r has no buffer.
    int read(Interval& r);
    // Whether one cached interval covers [offset, offset + length).
    bool find(uint64_t offset, uint64_t length);
    // Caches a copy of i (a longer one replaces a cached interval of the same
    // start, a shorter one is dropped). 0, or -1 when i has no buffer.
    int update(const Interval& i);
    // Drops least recently used intervals until `needed` more bytes fit.
    void rotate(uint64_t needed);

    // Most recently used first.
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }
    size_t size() const { return m_count; }
    // Empties the cache, resets the statistics and lifts the limit.
    void clear();
    void dump() const;
    CacheStat stat() const { return m_stat; }

private:
    void removeLocked(std::list<Interval>::iterator it);

    std::mutex m_mutex;
    uint64_t m_max_usage;
    CacheStat m_stat;
    std::map<uint64_t, std::list<Interval>::iterator> m_index;
    std::list<Interval> m_list;
    size_t m_count = 0;
};
