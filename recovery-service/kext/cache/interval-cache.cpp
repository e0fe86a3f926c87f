#include "recovery-service/kext/cache/interval-cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"

namespace {
const char* const kComponent = "default_component";
constexpr uint64_t kCheckStep = 2097152;
}  // namespace

std::string IntervalInfo::toString() const {
    return std::to_string(offset) + "\t" + std::to_string(length) + "\t" + std::to_string(cache_offset);
}

IntervalCache::IntervalCache(const std::string& indexPath, const std::string& dataPath)
    : m_index_path(indexPath), m_data_path(dataPath) {}

IntervalCache::~IntervalCache() { closeDataFile(); }

void IntervalCache::setIntervals(const std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
    m_intervals.clear();
    m_data_length = 0;
    for (const auto& [offset, length] : intervals) {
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

int IntervalCache::initDataFile() {
    closeDataFile();
    unlink(m_data_path.c_str());
    m_data = devcache::openPrivate(m_data_path, "wb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openFile: data file failed, %d", errno);
        return -1;
    }
    if (m_data_length == 0) return 0;
    if (fseeko(m_data, static_cast<off_t>(m_data_length - 1), SEEK_SET) != 0) {
        TARV_LOG(ERROR, kComponent, "openFile: fseek failed, errno = %d", errno);
        return -1;
    }
    const char zero = 0;
    if (fwrite(&zero, 1, 1, m_data) != 1 || fflush(m_data) != 0) {
        TARV_LOG(ERROR, kComponent, "openFile: fwrite failed, errno = %d", errno);
        return -1;
    }
    return 0;
}

int IntervalCache::openDataFile() {
    closeDataFile();
    struct stat st {};
    if (lstat(m_data_path.c_str(), &st) != 0) {
        TARV_LOG(ERROR, kComponent, "openDataFile: stat failed");
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) != m_data_length) {
        TARV_LOG(ERROR, kComponent, "openDataFile: data file length not match. st_size %llu, m_data_length %llu",
                 static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(m_data_length));
        return -1;
    }
    m_data = devcache::openPrivate(m_data_path, "rb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openDataFile: data file failed, %d", errno);
        return -1;
    }
    return 0;
}

void IntervalCache::closeDataFile() {
    if (m_data != nullptr) {
        fclose(m_data);
        m_data = nullptr;
    }
}

int IntervalCache::openIndexFile() {
    m_intervals.clear();
    m_data_length = 0;
    m_stat.usage = 0;
    std::string bytes, error;
    std::vector<devcache::IndexRecord> records;
    if (devcache::readIndexBytes(m_index_path, bytes, error) != 0 ||
        devcache::splitIndexRecords(bytes, 24, records, error) != 0 ||
        devcache::checkIntervalIndex(records, error) != 0) {
        TARV_LOG(ERROR, kComponent, "%s", error.c_str());
        return -1;
    }
    for (const auto& r : records) {
        m_intervals.push_back(IntervalInfo{r.offset, r.length, r.cache_offset});
        m_data_length += r.length;
    }
    m_stat.usage = static_cast<int64_t>(m_data_length);
    return 0;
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

int IntervalCache::write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    if (data == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get write for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.write_stat.total_count++;
    m_stat.write_stat.total_length += length;
    const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    for (const auto& info : m_intervals) {
        const uint64_t start = std::max(offset, info.offset);
        const uint64_t stop = std::min(end, info.offset + info.length);
        if (start >= stop) continue;
        if (m_data == nullptr) {
            TARV_LOG(ERROR, kComponent, "write: data file is not open");
            return -1;
        }
        const uint64_t at = start - info.offset + info.cache_offset;
        if (fseeko(m_data, static_cast<off_t>(at), SEEK_SET) != 0) {
            TARV_LOG(ERROR, kComponent, "fseek to %llu failed", static_cast<unsigned long long>(at));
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

int IntervalCache::readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) {
    got = 0;
    if (buffer == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get read for cache but buffer is null, please check usage");
        return -1;
    }
    m_stat.read_stat.total_count++;
    m_stat.read_stat.total_length += length;
    if (offset + length < offset) return 0;
    for (const auto& info : m_intervals) {
        if (offset < info.offset || offset + length > info.offset + info.length) continue;
        if (m_data == nullptr) {
            TARV_LOG(ERROR, kComponent, "read: data file is not open");
            return -1;
        }
        const uint64_t want = std::min(info.offset + info.length - offset, bufferSize);
        const uint64_t at = offset - info.offset + info.cache_offset;
        if (fseeko(m_data, static_cast<off_t>(at), SEEK_SET) != 0) {
            TARV_LOG(ERROR, kComponent, "fseek to %llu failed", static_cast<unsigned long long>(at));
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

int IntervalCache::update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    (void)offset;
    (void)length;
    if (data == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get update for cache but buffer is null, please check usage");
        return -1;
    }
    return 0;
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
    std::unique_ptr<char[]> cached(new char[kCheckStep]);
    std::unique_ptr<char[]> disk(new char[kCheckStep]);
    int rc = 0;
    for (const auto& info : m_intervals) {
        for (uint64_t done = 0; done < info.length && rc == 0; done += kCheckStep) {
            const uint64_t step = std::min(kCheckStep, info.length - done);
            const uint64_t cachePos = info.cache_offset + done;
            const uint64_t diskPos = info.offset + done;
            if (fseeko(m_data, static_cast<off_t>(cachePos), SEEK_SET) != 0) {
                TARV_LOG(ERROR, kComponent, "seek set to interval cache failed");
                rc = -1;
                break;
            }
            size_t n = fread(cached.get(), 1, step, m_data);
            if (n != step) {
                TARV_LOG(ERROR, kComponent, "read: fread cache not match %zu %llu, errno = %d", n,
                         static_cast<unsigned long long>(step), errno);
                rc = -1;
                break;
            }
            if (fseeko(image, static_cast<off_t>(diskPos), SEEK_SET) != 0) {
                TARV_LOG(ERROR, kComponent, "seek set to image failed");
                rc = -1;
                break;
            }
            n = fread(disk.get(), 1, step, image);
            if (n != step) {
                TARV_LOG(ERROR, kComponent, "read: fread image not match %zu %llu, errno = %d", n,
                         static_cast<unsigned long long>(step), errno);
                rc = -1;
                break;
            }
            if (memcmp(cached.get(), disk.get(), step) != 0) {
                TARV_LOG(ERROR, kComponent,
                         "ERR!!mem not same in image in interval offset %llu, length %llu, cache_offset %llu, read "
                         "offset %llu, read length:%llu, read cache_offset:%llu",
                         static_cast<unsigned long long>(info.offset), static_cast<unsigned long long>(info.length),
                         static_cast<unsigned long long>(info.cache_offset), static_cast<unsigned long long>(diskPos),
                         static_cast<unsigned long long>(step), static_cast<unsigned long long>(cachePos));
                rc = -1;
                break;
            }
        }
        if (rc != 0) break;
    }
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
