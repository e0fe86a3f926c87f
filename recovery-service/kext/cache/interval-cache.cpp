/*
 * Keeps a fixed set of disk ranges back to back in one data file and remembers where each begins.
 * The ranges come from setIntervals on a new cache or from openIndexFile on an existing one, and
 * both also set the total length. That total is the size initDataFile creates and openDataFile
 * demands, so one of the two has to run first. Writes and reads come through the base class, which
 * reaches the ranges through forEachHeld.
 */
#include "recovery-service/kext/cache/interval-cache.h"

#include <algorithm>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

std::string IntervalInfo::toString() const {
    return std::to_string(offset) + "\t" + std::to_string(length) + "\t" + std::to_string(cache_offset);
}

IntervalCache::IntervalCache(const std::string& indexPath, const std::string& dataPath)
    : DataFileCache(indexPath, dataPath) {}

// A range's place in the data file is the sum of the lengths accepted before it. For (4096, 512)
// followed by (0, 1024) the places are 0 and 512, and the total is 1536.
void IntervalCache::setIntervals(const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
    m_intervals.clear();
    m_data_length = 0;
    for (const auto& [offset, length] : intervals) {
        // Unsigned sums wrap, so a result smaller than its operand shows an overflow. A skipped
        // range adds nothing to the total, so it leaves no gap before the next one.
        if (offset + length < offset || m_data_length + length < m_data_length) {
            TARV_LOG(ERROR, kComponent, "setIntervals: range %llu %llu overflows, skipped",
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
            continue;
        }
        m_intervals.push_back(IntervalInfo{offset, length, m_data_length});
        m_data_length += length;
    }
    m_stat.usage = static_cast<int64_t>(m_data_length);
}

int IntervalCache::initDataFile() { return createDataFile(m_data_length); }

int IntervalCache::openDataFile() {
    closeDataFile();
    uint64_t size = 0;
    if (dataFileSize(size) != 0) return -1;
    // Every cache_offset assumes a file of exactly this total, so a shorter or longer one is
    // refused before it is opened.
    if (size != m_data_length) {
        TARV_LOG(ERROR, kComponent, "openDataFile: data file length not match. st_size %llu, m_data_length %llu",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(m_data_length));
        return -1;
    }
    return openExistingDataFile();
}

int IntervalCache::openIndexFile() {
    m_intervals.clear();
    m_data_length = 0;
    m_stat.usage = 0;
    std::vector<devcache::IndexRecord> records;
    const int loaded = devcache::loadIndexRecords(m_index_path, 24, devcache::checkIntervalIndex, records);
    if (loaded < 0) return -1;
    for (const auto& r : records) {
        m_intervals.push_back(IntervalInfo{r.offset, r.length, r.cache_offset});
        m_data_length += r.length;
    }
    m_stat.usage = static_cast<int64_t>(m_data_length);
    return loaded == 0 ? 0 : -1;
}

int IntervalCache::flushIndexFile() {
    std::string bytes;
    for (const auto& info : m_intervals)
        devcache::appendRecord(bytes, devcache::IndexRecord{info.offset, info.length, info.cache_offset}, 24);
    std::string error;
    if (devcache::replaceIndexFile(m_index_path, bytes, error) != 0) {
        TARV_LOG(ERROR, kComponent, "%s", error.c_str());
        return -1;
    }
    return 0;
}

// Goes in list order, which need not ascend by offset, so heldInOrder stays at its default of
// false and a search must not stop early.
void IntervalCache::forEachHeld(const std::function<bool(const HeldRange&)>& visit) const {
    for (const auto& info : m_intervals)
        if (!visit(HeldRange{info.offset, info.length, info.cache_offset})) return;
}

int IntervalCache::check(std::string imagePath) {
    TARV_LOG(INFO, kComponent, "start check interval cache");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "check: data file is not open");
        return -1;
    }
    FILE* image = devcache::openPrivate(imagePath, "rb");
    if (image == nullptr) {
        TARV_LOG(ERROR, kComponent, "cannot open image file");
        return -1;
    }
    devcache::ImageCompare comparison;
    int rc = 0;
    for (const auto& info : m_intervals) {
        rc = comparison.compare(m_data, info.cache_offset, image, info.offset, info.length);
        if (rc != 0) break;
    }
    // Reached after a mismatch too, as the loop breaks instead of returning, so the image is
    // closed either way.
    fclose(image);
    if (rc == 0) TARV_LOG(INFO, kComponent, "check interval cache success");
    return rc;
}

std::string IntervalCache::toString() {
    std::string text = "IntervalCache\n";
    for (const auto& info : m_intervals)
        text += info.toString() + "\n";
    return text;
}

std::string IntervalCache::toDetailString() { return ""; }
