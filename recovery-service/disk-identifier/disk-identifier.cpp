/*
 * Converts between disk and slice numbers and their text names, and picks a virtual disk size for
 * a container from a fixed table. Nothing is shared between calls.
 */
#include "recovery-service/disk-identifier/disk-identifier.h"

#include <cctype>
#include <climits>
#include <cstdint>

std::string getIdentifier(int disk, int slice) {
    std::string identifier = "disk" + std::to_string(disk);
    if (slice != -1) {
        identifier += "s" + std::to_string(slice);
    }
    return identifier;
}

std::string getDevicePath(int disk, int slice) { return "/dev/" + getIdentifier(disk, slice); }

namespace {

// Value of the run of digits at pos (pos moves past it); INT_MAX caps an
// overlong run instead of overflowing.
int readRun(const std::string& text, size_t& pos) {
    long long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        // Stops accumulating once past INT_MAX, so the long long cannot overflow, yet pos still
        // passes every digit: disk99999999999999s2 gives INT_MAX and still finds slice 2.
        if (value <= INT_MAX) {
            value = value * 10 + (text[pos] - '0');
        }
        ++pos;
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

void parseIdentifier(const std::string& identifier, int& disk, int& slice) {
    int runs = 0;
    size_t pos = 0;
    // Two runs are enough: disk3s7s1 gives 3 and 7, and the trailing 1 is never read.
    while (pos < identifier.size() && runs < 2) {
        if (!std::isdigit(static_cast<unsigned char>(identifier[pos]))) {
            ++pos;
            continue;
        }
        int value = readRun(identifier, pos);
        (runs == 0 ? disk : slice) = value;
        ++runs;
    }
    if (runs == 0) {
        disk = 0;
    }
}

unsigned long long containerSizeToDiskSize(const unsigned long long& containerSize) {
    constexpr unsigned long long GiB = 1ULL << 30;
    constexpr unsigned long long TiB = 1ULL << 40;
    struct Step {
        unsigned long long bound;
        unsigned long long size;
    };
    // The bounds must ascend, as the first one that fits wins. Each size is 1.2 times its bound,
    // cut to whole GiB: 128 gives 153.
    static constexpr Step steps[] = {
        {128 * GiB, 153 * GiB}, {256 * GiB, 307 * GiB}, {512 * GiB, 614 * GiB}, {1 * TiB, 1228 * GiB},
        {2 * TiB, 2457 * GiB},  {4 * TiB, 4915 * GiB},  {8 * TiB, 9830 * GiB},
    };
    for (const Step& step : steps) {
        if (containerSize <= step.bound) {
            return step.size;
        }
    }
    return 39321 * GiB;
}
