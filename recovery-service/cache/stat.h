// Request and hit counters that every cache of recovery-daemon keeps, and
// their text forms for the log.
#pragma once

#include <cstdint>
#include <string>

// One kind of operation: how many were seen and how many the cache served.
struct Stat {
    int32_t total_count = 0;
    uint64_t total_length = 0;
    int32_t hit_count = 0;
    uint64_t hit_length = 0;

    // "\t(total_count, total_length): (n, n)\n\t(hit_count, hit_length): (n, n)\n"
    std::string toString() const;
};

// The three kinds of operation of a cache and the bytes it holds.
struct CacheStat {
    Stat write_stat;
    Stat read_stat;
    Stat update_stat;
    int64_t usage = 0;

    // Each Stat under its name, the usage and the read hit rate (hits / reads).
    std::string toString() const;
};
