/*
 * Stores each fetched piece in a file of its own, named after its offset and length. update adds
 * pieces and first lets rotate delete old ones, write patches the pieces that a device write
 * touches, and readRange answers from a single piece. m_slots holds the pieces newest first and
 * m_map finds them by offset through iterators into that list, so both have to change together,
 * along with m_stat.usage and the files. The sequence id taken from write lets update drop
 * numbered data that is no newer.
 */
#include "recovery-service/kext/cache/lru-cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"
#include "recovery-service/kext/cache/held-ranges.h"

namespace {
const char* const kComponent = "default_component";

// "<offset>_<length>" in plain decimal, nothing before or after.
bool parseSlotName(const char* name, CacheInterval& slot) {
    unsigned long long offset = 0, length = 0;
    int used = 0;
    // %n adds nothing to sscanf's result, so 2 means both numbers were read, and used then marks
    // where parsing stopped: 4096_512x stops at the x and is refused. The digit test turns away a
    // leading blank or sign, which %llu would accept.
    if (sscanf(name, "%llu_%llu%n", &offset, &length, &used) != 2 || name[used] != '\0' || name[0] < '0' ||
        name[0] > '9')
        return false;
    slot.offset = offset;
    slot.length = length;
    return slot.offset + slot.length >= slot.offset;
}
}  // namespace

LRUCache::LRUCache(const std::string& indexPath, const std::string& dataFolder)
    : m_index_path(indexPath), m_data_folder(dataFolder) {}

int LRUCache::openIndexFile() {
    m_slots.clear();
    m_map.clear();
    m_stat.usage = 0;
    std::vector<devcache::IndexRecord> records;
    const int loaded = devcache::loadIndexRecords(m_index_path, 16, devcache::checkLruIndex, records);
    if (loaded < 0) return -1;
    uint64_t usage = 0;
    for (const auto& r : records) {
        m_slots.push_back(CacheInterval{r.offset, r.length});
        // List iterators survive insertions and the removal of other elements, so the map can keep
        // them for as long as the slot is listed.
        m_map[r.offset] = std::prev(m_slots.end());
        usage += r.length;
    }
    m_stat.usage = static_cast<int64_t>(usage);
    return loaded == 0 ? 0 : -1;
}

// Records go out newest first and openIndexFile appends them as they are loaded, so the eviction
// order survives a reload.
int LRUCache::flushIndexFile() {
    std::string bytes;
    for (const auto& slot : m_slots)
        devcache::appendRecord(bytes, devcache::IndexRecord{slot.offset, slot.length, 0}, 16);
    std::string error;
    if (devcache::replaceIndexFile(m_index_path, bytes, error) != 0) {
        TARV_LOG(ERROR, kComponent, "%s", error.c_str());
        return -1;
    }
    return 0;
}

std::string LRUCache::getSlotPath(const CacheInterval& slot) const {
    char name[64];
    snprintf(name, sizeof(name), "/%llu_%llu", static_cast<unsigned long long>(slot.offset),
             static_cast<unsigned long long>(slot.length));
    return m_data_folder + name;
}

FILE* LRUCache::openDataFile(const CacheInterval& slot, const char* mode) {
    const std::string path = getSlotPath(slot);
    const std::string m(mode);
    if (m == "w" || m == "wb") {
        unlink(path.c_str());
    } else if (m == "r" || m == "rb" || m == "rb+") {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            TARV_LOG(ERROR, kComponent, "Failed to stat '%s', errno = %d", path.c_str(), errno);
            return nullptr;
        }
        if (static_cast<uint64_t>(st.st_size) != slot.length) {
            TARV_LOG(ERROR, kComponent, "openDataFile for '%s' length not match %llu != %llu", path.c_str(),
                     static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(slot.length));
            return nullptr;
        }
    }
    return devcache::openPrivate(path, mode);
}

// Evicts from the back of the list until the remaining slots plus needed fit the budget. With a
// budget of 1048576, 900000 bytes in use and 200000 needed, usage may be at most 848576, so at
// least one slot goes. When needed alone exceeds the budget, every slot goes.
void LRUCache::rotate(uint64_t needed) {
    // Written so that neither side can wrap: needed + usage > m_max_usage.
    while (!m_slots.empty() && (needed > m_max_usage || static_cast<uint64_t>(m_stat.usage) > m_max_usage - needed)) {
        const CacheInterval oldest = m_slots.back();
        m_stat.usage -= static_cast<int64_t>(oldest.length);
        unlink(getSlotPath(oldest).c_str());
        m_map.erase(oldest.offset);
        m_slots.pop_back();
    }
}

void LRUCache::removeInterval(const CacheInterval& slot) {
    auto it = m_map.find(slot.offset);
    if (it != m_map.end()) {
        m_slots.erase(it->second);
        m_map.erase(it);
    }
    unlink(getSlotPath(slot).c_str());
    m_stat.usage -= static_cast<int64_t>(slot.length);
}

int LRUCache::listDataFile(std::vector<std::string>& names) {
    // The reload replaces the slots in memory, so changes not yet flushed are forgotten. On
    // failure names is left as it came.
    if (openIndexFile() != 0) {
        TARV_LOG(ERROR, kComponent, "Cannot reload index in '%s'", m_index_path.c_str());
        return -1;
    }
    for (const auto& slot : m_slots)
        names.push_back("lru_data_folder/" + std::to_string(slot.offset) + "_" + std::to_string(slot.length));
    return 0;
}

int LRUCache::write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    if (!countRequest(m_stat.write_stat, length, data, "write")) return -1;
    if (seq != 0 && m_latest_seq >= seq) {
        TARV_LOG(ERROR, kComponent, "latest seq id %lld is not smaller than current %lld, offset=[%lld], length=[%lld]",
                 static_cast<long long>(m_latest_seq), static_cast<long long>(seq), static_cast<long long>(offset),
                 static_cast<long long>(length));
        return -1;
    }
    m_latest_seq = seq;
    // An end that wraps is cut to the largest 64-bit value. The clipped part is then shorter than
    // length, so the copy cannot run past data.
    const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    for (auto it = m_map.begin(); it != m_map.end() && it->first < end; ++it) {
        const CacheInterval slot = *it->second;
        // Clips the write to the slot. A write of 50 bytes at 100 against a slot of 100 bytes at
        // 120 gives start 120 and stop 150, so 30 bytes from data + 20 go to position 0 of the
        // slot file.
        const uint64_t start = std::max(offset, slot.offset);
        const uint64_t stop = std::min(end, slot.offset + slot.length);
        if (start >= stop) continue;
        m_stat.write_stat.hit_count++;
        m_stat.write_stat.hit_length += stop - start;
        FILE* file = openDataFile(slot, "rb+");
        if (file == nullptr) {
            TARV_LOG(ERROR, kComponent, "openDataFile failed with mode rb+, errno = %d", errno);
            return -1;
        }
        const int written = devcache::writeAt(file, start - slot.offset, data + (start - offset), stop - start);
        // fclose stands first in the test so that it runs even after a failed writeAt, and its own
        // result counts because buffered bytes may leave the process only there.
        if (fclose(file) != 0 || written != 0) {
            TARV_LOG(ERROR, kComponent, "write: slot file at %llu not written, errno = %d",
                     static_cast<unsigned long long>(slot.offset), errno);
            return -1;
        }
    }
    return 0;
}

int LRUCache::readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) {
    got = 0;
    if (!countRequest(m_stat.read_stat, length, buffer, "read")) return -1;
    if (m_map.empty() || offset + length < offset) return 0;
    // upper_bound finds the first slot that starts past offset, so the one before it is the last
    // to start at or before offset. With slots at 0 and 4096 and a request at 5000, that is the
    // slot at 4096.
    auto it = m_map.upper_bound(offset);
    if (it == m_map.begin()) return 0;
    const CacheInterval slot = *std::prev(it)->second;
    // The request must lie wholly in this one slot; one that runs on into the next slot is a miss.
    if (offset + length > slot.offset + slot.length) return 0;
    FILE* file = openDataFile(slot, "rb");
    if (file == nullptr) {
        TARV_LOG(ERROR, kComponent, "openDataFile failed with mode rb, errno = %d", errno);
        return -1;
    }
    // Reads on to the end of the slot if the buffer has room. A request for 100 bytes at 5000 in a
    // slot of 4096 bytes at 4096 yields 3192 bytes, or 2000 with a buffer of that size, while
    // hit_length grows by the 100 requested.
    const uint64_t want = std::min(slot.offset + slot.length - offset, bufferSize);
    const int read = devcache::readAt(file, offset - slot.offset, buffer, want);
    fclose(file);
    if (read != 0) return -1;
    m_stat.read_stat.hit_count++;
    m_stat.read_stat.hit_length += length;
    got = want;
    return 1;
}

int LRUCache::update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    if (!countRequest(m_stat.update_stat, length, data, "update")) return -1;
    m_stat.update_stat.hit_count++;
    m_stat.update_stat.hit_length += length;
    // Data fetched under an id no newer than the last write may predate that write, so it must not
    // be stored over it. Dropping it is no failure, hence the 0.
    if (seq != 0 && m_latest_seq >= seq) {
        TARV_LOG(WARNING, kComponent,
                 "latest seq id %lld is not smaller than current %lld, offset=[%lld], length=[%lld], dropping",
                 static_cast<long long>(m_latest_seq), static_cast<long long>(seq), static_cast<long long>(offset),
                 static_cast<long long>(length));
        return 0;
    }
    // A piece larger than the budget empties the cache and is kept all the same;
    // only a piece that names no disk range, or one beyond what usage can count, is dropped.
    if (length == 0 || offset + length < offset || length > static_cast<uint64_t>(INT64_MAX)) {
        TARV_LOG(WARNING, kComponent, "update of %llu bytes at %llu cannot be kept, dropping",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
        return 0;
    }
    auto same = m_map.find(offset);
    if (same != m_map.end()) {
        const CacheInterval old = *same->second;
        if (length < old.length) TARV_LOG(ERROR, kComponent, "shrink interval is impossible");
        // The old slot leaves usage before rotate runs, or its bytes would count against the
        // budget and push out other slots. Its file is removed by name because a different length
        // gives the new file a different name.
        m_stat.usage -= static_cast<int64_t>(old.length);
        unlink(getSlotPath(old).c_str());
        m_slots.erase(same->second);
        m_map.erase(same);
    }
    // Runs before the new slot is listed; otherwise a piece larger than the budget would evict
    // itself.
    rotate(length);
    const CacheInterval slot{offset, length};
    m_slots.push_front(slot);
    m_map[offset] = m_slots.begin();
    m_stat.usage += static_cast<int64_t>(length);
    FILE* file = openDataFile(slot, "wb");
    if (file == nullptr) {
        TARV_LOG(ERROR, kComponent, "openDataFile failed with modev wb, errno = %d", errno);
        return -1;
    }
    const size_t n = fwrite(data, 1, length, file);
    if (fclose(file) != 0 || n != length) {
        TARV_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", n,
                 static_cast<unsigned long long>(length), errno);
        return -1;
    }
    return 0;
}

int LRUCache::check(std::string imagePath) {
    TARV_LOG(INFO, kComponent, "start check lru cache");
    FILE* image = devcache::openPrivate(imagePath, "rb");
    if (image == nullptr) {
        TARV_LOG(ERROR, kComponent, "cannot open image file");
        return -1;
    }
    DIR* dir = opendir(m_data_folder.c_str());
    int rc = 0;
    if (dir != nullptr) {
        devcache::ImageCompare comparison;
        // The folder is walked, not m_slots, so files absent from the index are compared too, and
        // a name that does not parse as a slot fails the check.
        while (rc == 0) {
            const struct dirent* entry = readdir(dir);
            if (entry == nullptr) break;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            CacheInterval slot;
            const std::string path = m_data_folder + "/" + entry->d_name;
            if (!parseSlotName(entry->d_name, slot)) {
                TARV_LOG(ERROR, kComponent, "cannot open cache file '%s', errno %d", path.c_str(), EINVAL);
                rc = -1;
                break;
            }
            FILE* file = devcache::openPrivate(path, "rb");
            if (file == nullptr) {
                TARV_LOG(ERROR, kComponent, "cannot open cache file '%s', errno %d", path.c_str(), errno);
                rc = -1;
                break;
            }
            // Compared in fixed steps: a slot file's size comes from the disk, not from us.
            rc = comparison.compare(file, 0, image, slot.offset, slot.length);
            fclose(file);
        }
        closedir(dir);
    }
    fclose(image);
    if (rc == 0) TARV_LOG(INFO, kComponent, "check lru cache success");
    return rc;
}

std::string LRUCache::toString() { return "LRUCache\nm_max_usage: " + std::to_string(m_max_usage) + "\n"; }

std::string LRUCache::toDetailString() {
    std::string text = "LRUCache\n";
    for (const auto& slot : m_slots)
        text += std::to_string(slot.offset) + " " + std::to_string(slot.length) + "\n";
    return text;
}
