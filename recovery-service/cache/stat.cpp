/*
 * Formats the counters as log text: CacheStat::toString joins the text of its three Stat members
 * with the usage and the read hit rate.
 */
#include "recovery-service/cache/stat.h"

#include <cstdio>
#include <limits>
#include <sstream>

std::string Stat::toString() const {
    // The fixed text and four numbers of at most 20 characters each stay far below this size, so
    // nothing is cut off.
    char buffer[1000];
    std::snprintf(buffer, sizeof(buffer),
                  "\t(total_count, total_length): (%d, %llu)\n\t(hit_count, hit_length): (%d, %llu)\n", total_count,
                  static_cast<unsigned long long>(total_length), hit_count,
                  static_cast<unsigned long long>(hit_length));
    return buffer;
}

std::string CacheStat::toString() const {
    std::ostringstream out;
    out << "write_stat:\n" << write_stat.toString();
    out << "read_stat:\n" << read_stat.toString();
    out << "update_stat:\n" << update_stat.toString();
    out << "usage: " << usage << "\n";
    // No reads yet: 0 / 0, printed "nan" (the processor's own 0 / 0 carries a sign and would print "-nan").
    const double rate = read_stat.total_count == 0
                            ? std::numeric_limits<double>::quiet_NaN()
                            : static_cast<double>(read_stat.hit_count) / static_cast<double>(read_stat.total_count);
    // The stream's default of six significant digits prints 1 / 3 as 0.333333 and 3 / 4 as 0.75.
    out << "hit rate: " << rate << "\n";
    return out.str();
}
