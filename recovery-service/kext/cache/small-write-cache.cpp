/*
 * Keeps small device writes readable by recording their ranges and storing their bytes at the same
 * offsets as on the disk. The base class calls beforeWrite ahead of its copy, so a range that
 * record has just added is among those forEachHeld offers, and its bytes are stored by the same
 * write. On a new cache setDiskSize has to come before initDataFile, which creates a file of that
 * size. On an existing one openIndexFile comes before openDataFile, which tests the loaded ranges
 * against the file.
 */
#include "recovery-service/kext/cache/small-write-cache.h"

#include <algorithm>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

SmallWriteCache::SmallWriteCache(const std::string& indexPath, const std::string& dataPath)
    : DataFileCache(indexPath, dataPath) {}

std::vector<std::pair<uint64_t, uint64_t>> SmallWriteCache::getIntervals() const {
    return {m_ranges.begin(), m_ranges.end()};
}

int SmallWriteCache::initDataFile() { return createDataFile(m_disk_size); }

int SmallWriteCache::openDataFile() {
    closeDataFile();
    if (dataFileSize(m_disk_size) != 0) return -1;
    // The last range reaches furthest because the list is sorted and free of overlaps, so testing
    // it covers the rest.
    if (!m_ranges.empty() && m_ranges.back().first + m_ranges.back().second > m_disk_size) {
        TARV_LOG(ERROR, kComponent, "openDataFile: recorded range %llu %llu lies beyond the data file of %llu bytes",
                 static_cast<unsigned long long>(m_ranges.back().first),
                 static_cast<unsigned long long>(m_ranges.back().second), static_cast<unsigned long long>(m_disk_size));
        m_ranges.clear();
        m_stat.usage = 0;
        return -1;
    }
    return openExistingDataFile();
}

int SmallWriteCache::openIndexFile() {
    m_ranges.clear();
    m_stat.usage = 0;
    std::vector<devcache::IndexRecord> records;
    const int loaded = devcache::loadIndexRecords(m_index_path, 16, devcache::checkSmallWriteIndex, records);
    if (loaded < 0) return -1;
    uint64_t usage = 0;
    for (const auto& r : records) {
        m_ranges.emplace_back(r.offset, r.length);
        usage += r.length;  // ranges are disjoint and ascending, so the sum cannot overflow
    }
    m_stat.usage = static_cast<int64_t>(usage);
    return loaded == 0 ? 0 : -1;
}

int SmallWriteCache::flushIndexFile() {
    std::string bytes;
    for (const auto& [offset, length] : m_ranges)
        devcache::appendRecord(bytes, devcache::IndexRecord{offset, length, 0}, 16);
    std::string error;
    if (devcache::replaceIndexFile(m_index_path, bytes, error) != 0) {
        TARV_LOG(ERROR, kComponent, "%s", error.c_str());
        return -1;
    }
    return 0;
}

// Inserts the range in order, adds its full length to usage, then merges neighbours and takes each
// overlap off again. With (0, 100) and (200, 100) held, recording (50, 170) lifts usage from 200
// to 370; the merges take off 50 and 20, leaving the single range (0, 300) and a usage of 300.
void SmallWriteCache::record(uint64_t offset, uint64_t length) {
    auto at = std::find_if(m_ranges.begin(), m_ranges.end(), [&](const auto& r) { return r.first >= offset; });
    m_ranges.insert(at, {offset, length});
    uint64_t usage = static_cast<uint64_t>(m_stat.usage) + length;
    auto a = m_ranges.begin();
    while (a != m_ranges.end()) {
        auto b = std::next(a);
        if (b == m_ranges.end()) break;
        const uint64_t aEnd = a->first + a->second;
        const uint64_t bEnd = b->first + b->second;
        // Ranges that only touch are merged too, with an overlap of 0. After a merge a stays where
        // it is, as the longer range may now reach the next one as well.
        if (b->first <= aEnd) {
            a->second = std::max(a->second, bEnd - a->first);
            usage -= std::min(aEnd, bEnd) - b->first;
            m_ranges.erase(b);
        } else {
            a = b;
        }
    }
    m_stat.usage = static_cast<int64_t>(usage);
}

int SmallWriteCache::beforeWrite(uint64_t offset, uint64_t length) {
    if (offset + length < offset) {
        TARV_LOG(ERROR, kComponent, "write: range %llu %llu overflows", static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(length));
        return -1;
    }
    // A range larger than the whole budget, or beyond the disk, is never recorded.
    if (length > 0 && length <= kMaxRecordedWrite && length <= m_max_usage &&
        static_cast<uint64_t>(m_stat.usage) < m_max_usage && offset + length <= m_disk_size)
        record(offset, length);
    // Also 0 for a write that was not recorded, because its bytes still have to be copied into the
    // ranges already held that it touches.
    return 0;
}

// The list ascends by offset, which is what heldInOrder promises to a search that stops early.
void SmallWriteCache::forEachHeld(const std::function<bool(const HeldRange&)>& visit) const {
    // Data sits at its own disk offset in the file.
    for (const auto& [offset, length] : m_ranges)
        if (!visit(HeldRange{offset, length, offset})) return;
}

int SmallWriteCache::check(std::string imagePath) {
    (void)imagePath;
    return 0;
}

std::string SmallWriteCache::toString() {
    return "SmallWriteCache\nLimit: " + std::to_string(m_max_usage) +
           "\nrecord count: " + std::to_string(m_ranges.size()) + "\n";
}

std::string SmallWriteCache::toDetailString() {
    std::string text = "SmallWriteCache\n";
    for (const auto& [offset, length] : m_ranges)
        text += std::to_string(offset) + " " + std::to_string(length) + "\n";
    return text;
}
