// What the device caches share: positioned reads and writes of their data
// files, the comparison with a disk image, and DataFileCache, the read and
// write paths of a cache whose held ranges all sit in one data file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "recovery-service/kext/cache/mac-cache.h"

namespace devcache {

// Writes length bytes of data at pos of file. 0, or -1 (logged).
int writeAt(FILE* file, uint64_t pos, const char* data, uint64_t length);
// Reads want bytes from pos of file into buffer. 0, or -1 (logged).
int readAt(FILE* file, uint64_t pos, char* buffer, uint64_t want);

// Compares cached data with a complete image of the disk, a piece at a time.
class ImageCompare {
public:
    static constexpr uint64_t kStep = 2097152;

    ImageCompare();
    // length bytes of cache from cachePos against the image from diskPos. 0 equal, -1 otherwise (logged).
    int compare(FILE* cache, uint64_t cachePos, FILE* image, uint64_t diskPos, uint64_t length);

private:
    std::unique_ptr<char[]> m_cached;
    std::unique_ptr<char[]> m_disk;
};

}  // namespace devcache

// One range a DataFileCache holds: length bytes of the disk from offset,
// stored in the data file from file_offset.
struct HeldRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t file_offset = 0;
};

class DataFileCache : public MacCache {
public:
    // Copies the parts of the write that fall in held ranges into the data file.
    int write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) final;
    // A hit when one held range contains the whole request.
    int readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) final;
    // Data from the backup is not kept.
    int update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) final;
    void closeDataFile();

protected:
    DataFileCache(const std::string& indexPath, const std::string& dataPath);
    ~DataFileCache();

    // Replaces the data file with an empty one of size bytes, open for reading and writing. 0 / -1.
    int createDataFile(uint64_t size);
    // The existing data file's size. 0 / -1.
    int dataFileSize(uint64_t& size);
    // Opens the existing data file for reading and writing. 0 / -1.
    int openExistingDataFile();

    // Calls visit with each held range, in the cache's order, until it returns false.
    virtual void forEachHeld(const std::function<bool(const HeldRange&)>& visit) const = 0;
    // True when forEachHeld gives the ranges in ascending order of offset, so
    // that a search may stop at the first range past the request.
    virtual bool heldInOrder() const { return false; }
    // Called before a write is copied (a cache may record it first); -1 refuses the write.
    virtual int beforeWrite(uint64_t offset, uint64_t length) {
        (void)offset;
        (void)length;
        return 0;
    }

    std::string m_index_path;
    std::string m_data_path;
    FILE* m_data = nullptr;
};
