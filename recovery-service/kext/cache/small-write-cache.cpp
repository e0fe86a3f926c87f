#include "recovery-service/kext/cache/small-write-cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

SmallWriteCache::SmallWriteCache(const std::string& indexPath, const std::string& dataPath)
    : m_index_path(indexPath), m_data_path(dataPath) {}

SmallWriteCache::~SmallWriteCache() { closeDataFile(); }

std::vector<std::pair<uint64_t, uint64_t>> SmallWriteCache::getIntervals() const {
    return {m_ranges.begin(), m_ranges.end()};
}

int SmallWriteCache::initDataFile() {
    closeDataFile();
    unlink(m_data_path.c_str());
    FILE* file = devcache::openPrivate(m_data_path, "wb");
    if (file == nullptr) {
        TARV_LOG(ERROR, kComponent, "openFile: data file failed, %d", errno);
        return -1;
    }
    if (m_disk_size > 0) {
        if (fseeko(file, static_cast<off_t>(m_disk_size - 1), SEEK_SET) != 0) {
            TARV_LOG(ERROR, kComponent, "openFile: fseek to %llu failed, errno = %d",
                     static_cast<unsigned long long>(m_disk_size - 1), errno);
            fclose(file);
            return -1;
        }
        const char zero = 0;
        if (fwrite(&zero, 1, 1, file) != 1) {
            TARV_LOG(ERROR, kComponent, "openFile: fwrite failed, errno = %d", errno);
            fclose(file);
            return -1;
        }
    }
    if (fclose(file) != 0) {
        TARV_LOG(ERROR, kComponent, "openFile: fwrite failed, errno = %d", errno);
        return -1;
    }
    m_data = devcache::openPrivate(m_data_path, "rb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openFile: data file failed, %d", errno);
        return -1;
    }
    return 0;
}

int SmallWriteCache::openDataFile() {
    closeDataFile();
    struct stat st {};
    if (lstat(m_data_path.c_str(), &st) != 0) {
        TARV_LOG(ERROR, kComponent, "openDataFile: stat failed");
        return -1;
    }
    m_disk_size = static_cast<uint64_t>(st.st_size);
    if (!m_ranges.empty() && m_ranges.back().first + m_ranges.back().second > m_disk_size) {
        TARV_LOG(ERROR, kComponent, "openDataFile: recorded range %llu %llu lies beyond the data file of %llu bytes",
                 static_cast<unsigned long long>(m_ranges.back().first),
                 static_cast<unsigned long long>(m_ranges.back().second), static_cast<unsigned long long>(m_disk_size));
        m_ranges.clear();
        m_stat.usage = 0;
        return -1;
    }
    m_data = devcache::openPrivate(m_data_path, "rb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openDataFile: data file failed, %d", errno);
        return -1;
    }
    return 0;
}

void SmallWriteCache::closeDataFile() {
    if (m_data != nullptr) {
        fclose(m_data);
        m_data = nullptr;
    }
}

int SmallWriteCache::openIndexFile() {
    m_ranges.clear();
    m_stat.usage = 0;
    std::string bytes, error;
    std::vector<devcache::IndexRecord> records;
    if (devcache::readIndexBytes(m_index_path, bytes, error) != 0 ||
        devcache::splitIndexRecords(bytes, 16, records, error) != 0 ||
        devcache::checkSmallWriteIndex(records, error) != 0) {
        TARV_LOG(ERROR, kComponent, "%s", error.c_str());
        return -1;
    }
    uint64_t usage = 0;
    for (const auto& r : records) {
        m_ranges.emplace_back(r.offset, r.length);
        usage += r.length;  // ranges are disjoint and ascending, so the sum cannot overflow
    }
    m_stat.usage = static_cast<int64_t>(usage);
    return 0;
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

int SmallWriteCache::write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    if (data == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get write for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.write_stat.total_count++;
    m_stat.write_stat.total_length += length;
    if (offset + length < offset) {
        TARV_LOG(ERROR, kComponent, "write: range %llu %llu overflows", static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(length));
        return -1;
    }
    // A range larger than the whole budget, or beyond the disk, is never recorded.
    if (length > 0 && length <= kMaxRecordedWrite && length <= m_max_usage &&
        static_cast<uint64_t>(m_stat.usage) < m_max_usage && offset + length <= m_disk_size)
        record(offset, length);
    const uint64_t end = offset + length;
    for (const auto& [rOffset, rLength] : m_ranges) {
        if (rOffset >= end) break;
        const uint64_t start = std::max(offset, rOffset);
        const uint64_t stop = std::min(end, rOffset + rLength);
        if (start >= stop) continue;
        if (m_data == nullptr || fseeko(m_data, static_cast<off_t>(start), SEEK_SET) != 0) {
            TARV_LOG(ERROR, kComponent, "fseek to %llu failed", static_cast<unsigned long long>(start));
            return -1;
        }
        const size_t n = fwrite(data + (start - offset), 1, stop - start, m_data);
        if (n != stop - start) {
            TARV_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", n,
                     static_cast<unsigned long long>(stop - start), errno);
            return -1;
        }
        m_stat.write_stat.hit_count++;
        m_stat.write_stat.hit_length += stop - start;
    }
    if (m_data != nullptr) fflush(m_data);
    return 0;
}

int SmallWriteCache::readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) {
    got = 0;
    if (buffer == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get read for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.read_stat.total_count++;
    m_stat.read_stat.total_length += length;
    if (offset + length < offset) return 0;
    for (const auto& [rOffset, rLength] : m_ranges) {
        if (rOffset > offset) break;
        if (offset + length > rOffset + rLength) continue;
        const uint64_t want = std::min(rOffset + rLength - offset, bufferSize);
        if (m_data == nullptr || fseeko(m_data, static_cast<off_t>(offset), SEEK_SET) != 0) {
            TARV_LOG(ERROR, kComponent, "xfseek to %llu failed", static_cast<unsigned long long>(offset));
            return -1;
        }
        const size_t n = fread(buffer, 1, want, m_data);
        if (n != want) {
            TARV_LOG(ERROR, kComponent, "read: fread not match %zu %llu, errno = %d", n,
                     static_cast<unsigned long long>(want), errno);
            return -1;
        }
        m_stat.read_stat.hit_count++;
        m_stat.read_stat.hit_length += length;
        got = want;
        return 1;
    }
    return 0;
}

int SmallWriteCache::update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    (void)offset;
    (void)length;
    if (data == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get update for cache but buffer is null, please check usage");
        return -1;
    }
    return 0;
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
