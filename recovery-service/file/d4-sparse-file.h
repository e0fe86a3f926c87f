// D4SparseFile: the prefetcher's local copy of an image. A sparse file of the
// disk's size (byte n of the file is byte n of the disk), an in-memory
// "data ready" bitmap, the ranges served from the file and those asked for
// before they were ready; recycle() gives the space of both back by punching
// holes, except inside the reserved block. Not thread-safe: its owner holds
// a lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <stack>
#include <string>
#include <sys/types.h>
#include <vector>

#include "recovery-service/file/bitmap-info.h"
#include "recovery-service/file/sparse-file.h"
#include "recovery-service/file/uncopyable.h"

namespace fieldkeep {

// The byte range [start, end).
struct RestoredBlock {
    uint64_t start = 0;
    uint64_t end = 0;
    RestoredBlock() = default;
    RestoredBlock(uint64_t s, uint64_t e) : start(s), end(e) {}
    bool operator<(const RestoredBlock& other) const { return start < other.start; }
};

class D4SparseFile : private Uncopyable {
public:
    D4SparseFile() = default;
    // Closes and removes a file still open.
    ~D4SparseFile();

    // Creates a new file at path (anything there is removed first; a symlink
    // is never followed) of `size` bytes, mode 0600. On any failure nothing is
    // left open or on disk. 0 / -1.
    int open(const std::string& path, uint64_t size, BitmapInfo bitmap);
    bool isOpen() const { return m_file.isValid(); }
    // The whole length, or -1. A read is remembered as served.
    ssize_t read(void* buffer, uint64_t offset, size_t length);
    // The whole length, or -1; the blocks written become ready.
    ssize_t write(const void* buffer, uint64_t offset, size_t length);
    // Whether every block of the range is ready (a range past the file's end
    // never is). With record, a range not ready is remembered as missed.
    bool isDataReady(uint64_t offset, uint64_t length, bool record);
    // Where the ready blocks from offset on end, at most `limit` (and never
    // past the file): offset itself when its block is not ready.
    uint64_t readyEnd(uint64_t offset, uint64_t limit) const;
    // A range recycle() never gives back.
    void setReservedBlock(const RestoredBlock& block);
    // Gives back served ranges and missed ranges that were fetched since,
    // outside the reserved block; bytes given back.
    uint64_t recycle();
    // The served ranges, sorted and merged (touching ones too), pushed onto
    // the stack (highest start on top); the served list is emptied.
    void mergeIntervals(std::stack<RestoredBlock>& stack);
    // Bytes of the ready blocks of the range (whole blocks); 0 past the bitmap.
    uint64_t getUsedLength(RestoredBlock block) const;
    // The file's apparent size; 0 when it cannot be read.
    uint64_t size() const;
    // Closes and removes the file.
    void close();

    // The served and the missed ranges, in order of their starts.
    std::list<RestoredBlock> restoredList() const { return toList(m_restored); }
    std::list<RestoredBlock> missedList() const { return toList(m_missed); }
    const BitmapInfo& bitmap() const { return m_bitmap; }
    const std::string& path() const { return m_path; }

private:
    // Ranges by start, disjoint and not touching: a range is merged with the
    // ones it overlaps or touches when it is added, so that repeated and
    // adjacent reads keep one entry instead of one each.
    using RangeSet = std::map<uint64_t, uint64_t>;
    static void addRange(RangeSet& set, uint64_t start, uint64_t end);
    static std::list<RestoredBlock> toList(const RangeSet& set);
    // Gives back the ready block runs of a missed range; its not-ready parts stay missed.
    uint64_t recycleMissed(const RestoredBlock& range, std::vector<RestoredBlock>& rest);

    // Block index one past the range's last block, or false when the range
    // lies beyond the bitmap or the file (logged with `what`).
    bool blockEnd(uint64_t offset, uint64_t end, const char* what, uint64_t& blocks) const;

    RestoredBlock m_reserved;
    RangeSet m_restored;
    RangeSet m_missed;
    BitmapInfo m_bitmap;
    SparseFile m_file;
    std::string m_path;
    uint64_t m_size = 0;
};

}  // namespace fieldkeep
