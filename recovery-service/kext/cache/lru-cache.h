// LRUCache: pieces of disk data fetched from the backup, one file per slot in
// a data folder, within a byte budget; the oldest insertions go first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "recovery-service/kext/cache/mac-cache.h"

struct CacheInterval {
    uint64_t offset = 0;
    uint64_t length = 0;
};

class LRUCache final : public MacCache {
public:
    LRUCache(const std::string& indexPath, const std::string& dataFolder);
    ~LRUCache() = default;

    void setMaxUsage(uint64_t maxUsage) { m_max_usage = maxUsage; }
    uint64_t getMaxUsage() const { return m_max_usage; }
    // Loads the index; a file that is not a sound index leaves the cache empty,
    // except a torn rest, which fails (-1) after the whole records before it. 0 / -1.
    int openIndexFile();
    int flushIndexFile();

    std::string getSlotPath(const CacheInterval& slot) const;
    // "w"/"wb" replace the slot file; "r"/"rb"/"rb+" need it to exist at the slot's length.
    FILE* openDataFile(const CacheInterval& slot, const char* mode);
    // Removes the oldest slots until `needed` more bytes fit in the budget.
    void rotate(uint64_t needed);
    void removeInterval(const CacheInterval& slot);
    // Reloads the index and appends "lru_data_folder/<offset>_<length>" per slot, newest first.
    int listDataFile(std::vector<std::string>& names);

    // Slots newest first.
    std::vector<CacheInterval> slots() const { return {m_slots.begin(), m_slots.end()}; }
    uint64_t latestSeq() const { return m_latest_seq; }

    int write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) override;
    int readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) override;
    int update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) override;
    int check(std::string imagePath) override;
    std::string toString() override;
    std::string toDetailString() override;

private:
    std::string m_index_path;
    std::string m_data_folder;
    uint64_t m_latest_seq = 0;
    uint64_t m_max_usage = 1048576;
    std::map<uint64_t, std::list<CacheInterval>::iterator> m_map;
    std::list<CacheInterval> m_slots;
};
