/*
 * Converts the kernel's request slots into file records and keeps a read count per 64 KiB slot in
 * a map. openLog first shifts the earlier files along and then starts an empty one with its record
 * count at zero. Each batch then passes through writeLog, which also feeds reads to the
 * statistics. The inherited mutex guards file, count and map, and methods ending in Locked expect
 * it to be held already.
 */
#include "recovery-service/kext/kernel-request-logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "core/lib/log/logger.h"
#include "core/lib/path/path.h"
#include "lib/executor/executor.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/kext/ioconnect.h"

namespace {
const char* const kComponent = "default_component";

// The file record behind one kernel slot.
#pragma pack(push, 1)
struct FileRecord {
    uint32_t flags;
    // Puts offset at byte 8. With packing on, the compiler would not insert this gap itself.
    uint32_t padding;
    uint64_t offset;
    uint32_t length;
    uint32_t time;
    uint64_t duration;
};
#pragma pack(pop)
static_assert(sizeof(FileRecord) == 32, "request log file record is 32 bytes");

std::string numbered(const std::string& path, int n) { return path + "_" + std::to_string(n); }
}  // namespace

KernelRequestLogger::KernelRequestLogger(int32_t maxRecords)
    : KernelLogReader("kernel request logger", "KernelRequestLogger", IOConnect::kRequestLogBufferSize),
      m_max_records(maxRecords) {}

int KernelRequestLogger::fetch(IOConnect& connect, char* buffer) { return connect.getRequestLog(buffer); }

int KernelRequestLogger::openLog() {
    // Has to come before the lock: rotateLog takes the same non-recursive mutex. It also has to
    // precede the fopen, whose "wb" mode empties whatever is still at the path.
    rotateLog();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) {
        return 0;
    }
    m_file = std::fopen(m_log_path.c_str(), "wb");
    if (m_file == nullptr) {
        TARV_LOG(ERROR, kComponent, "fopen failed, %d", errno);
        return -1;
    }
    m_count = 0;
    return 0;
}

int KernelRequestLogger::writeLog(char* buffer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taken once per batch, so a record's time is when it was written out, not when the request
    // ran.
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (int i = 0; i < kSlots; ++i) {
        const char* slot = buffer + static_cast<size_t>(i) * kSlotSize;
        FileRecord record{};
        std::memcpy(&record.flags, slot, 4);
        if (record.flags == kEndMark) {
            if (m_file != nullptr) {
                std::fflush(m_file);
            }
            return 1;
        }
        // A full file drops the records but still looks for the end mark, so
        // that an idle kernel lets the reader sleep.
        if (m_count >= m_max_records) {
            continue;
        }
        // Slot fields are unaligned (offset starts at byte 4), hence memcpy. Bytes 16 to 19 and 28
        // to 31 of the slot are not read.
        std::memcpy(&record.offset, slot + 4, 8);
        std::memcpy(&record.length, slot + 12, 4);
        std::memcpy(&record.duration, slot + 20, 8);
        record.time = now;
        ++m_count;
        if (m_file == nullptr || std::fwrite(&record, 1, sizeof(record), m_file) != sizeof(record)) {
            TARV_LOG(ERROR, kComponent, "wtf fwrite size mismatch in kernel request logger");
        }
        // Only requests with bits 8 to 15 clear count as reads: flags 0x10001 is counted, 0x10100
        // is not.
        if ((record.flags & 0xFF00u) == 0) {
            countReadLocked(record.offset, record.length);
        }
    }
    if (m_file != nullptr) {
        std::fflush(m_file);
    }
    return 0;
}

void KernelRequestLogger::countReadLocked(uint64_t offset, uint32_t length) {
    // An offset the kernel cannot have given would wrap the end.
    if (offset > UINT64_MAX - length - kStatSlot) {
        return;
    }
    // The end is exclusive and lies one slot past the one holding offset + length. Offset 65000
    // with length 1000 gives 131536, rounded down to 131072, so slots 0 and 65536 count. A read
    // ending exactly on a boundary also counts the slot starting there, and a read of length 0
    // counts one slot.
    const uint64_t end = (offset + length + kStatSlot) & ~(kStatSlot - 1);
    for (uint64_t s = offset & ~(kStatSlot - 1); s < end; s += kStatSlot) {
        auto it = m_statistics.find(s);
        if (it != m_statistics.end()) {
            ++it->second;
            continue;
        }
        // Pruning before the insert keeps the map within 38,400 entries and lets the new slot in
        // whatever its count. Cutting down to 9,600 leaves room for 28,800 new slots before the
        // next prune.
        if (m_statistics.size() >= kMaxStatSlots) {
            pruneStatisticsLocked(kMaxMetaSlots);
        }
        m_statistics.emplace(s, 1);
    }
}

void KernelRequestLogger::pruneStatisticsLocked(size_t keep) {
    // Beyond this check keep is smaller than the size, so the nth_element position below is a
    // valid element.
    if (m_statistics.size() <= keep) {
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs(m_statistics.begin(), m_statistics.end());
    // Only the split matters: the keep largest counts move to the front in no particular order,
    // which is cheaper than a full sort. Which of several equal counts survive is unspecified.
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<long>(keep), pairs.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    pairs.resize(keep);
    m_statistics.clear();
    m_statistics.insert(pairs.begin(), pairs.end());
}

void KernelRequestLogger::clearStatistic() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statistics.clear();
}

void KernelRequestLogger::getNewCacheMeta(Json::Value& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(INFO, kComponent, "start get read statistic, slot size %d, max slot %d",
             static_cast<int>(m_statistics.size()), static_cast<int>(kMaxMetaSlots));
    std::vector<std::pair<uint64_t, uint64_t>> pairs(m_statistics.begin(), m_statistics.end());
    // Sorting is needed only to choose which slots to report. The map itself is left as it is, so
    // counts keep growing across calls until clearStatistic.
    if (pairs.size() > kMaxMetaSlots) {
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        pairs.resize(kMaxMetaSlots);
    }
    for (const auto& [slot, count] : pairs) {
        out[std::to_string(slot)] = Json::UInt64(count);
    }
}

int32_t KernelRequestLogger::recordCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

size_t KernelRequestLogger::statisticSlots() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statistics.size();
}

bool KernelRequestLogger::existsOrLog(const std::string& path) {
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    // A missing file is the normal case during rotation and stays quiet; other errors are logged
    // but still count as absent.
    if (errno != ENOENT) {
        TARV_LOG(ERROR, kComponent, "access path '%s' fail, errno %d", path.c_str(), errno);
    }
    return false;
}

void KernelRequestLogger::compress(const std::string& path) {
    TARV_LOG(INFO, kComponent, "compress file '%s'", path.c_str());
    const std::string command = CommandTemplate::getInstance()->getFilledCommand("gzip", path);
    Executor executor;
    if (command.empty() || executor.executeCmd(command).ret != 0) {
        TARV_LOG(ERROR, kComponent, "gzip for file '%s' error", path.c_str());
    }
}

void KernelRequestLogger::rotateLog() {
    std::string path;
    {
        // The lock covers only the copy of the path, so the gzip runs below do not block other
        // users of the mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        path = m_log_path;
    }
    if (path.empty()) {
        return;
    }
    // Clears number 4 for the shift below, and removes leftovers with higher numbers, packed or
    // not.
    for (int n = 4; n <= 9; ++n) {
        for (const std::string& old : {numbered(path, n), numbered(path, n) + ".gz"}) {
            if (existsOrLog(old)) {
                ::unlink(old.c_str());
            }
        }
    }
    // Goes from the highest number down so that each target is vacated first: _3.gz becomes _4.gz
    // before _2.gz becomes _3.gz. The other way round, one file would overwrite the next. A
    // numbered file still unpacked is compressed on the way.
    for (int n = 3; n >= 0; --n) {
        const std::string plain = numbered(path, n);
        if (existsOrLog(plain)) {
            compress(plain);
        }
        if (existsOrLog(plain + ".gz")) {
            std::rename((plain + ".gz").c_str(), (numbered(path, n + 1) + ".gz").c_str());
        }
    }
    const std::string current = tarvsfb::Path::normalize(path).str();
    if (existsOrLog(current)) {
        compress(current);
        if (existsOrLog(current + ".gz")) {
            std::rename((current + ".gz").c_str(), (numbered(current, 0) + ".gz").c_str());
        }
    }
}
