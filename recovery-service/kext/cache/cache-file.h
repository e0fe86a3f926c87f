// File helpers shared by the device caches: private, symlink-refusing opens,
// bounded index loads that trust nothing in the file, and index writes that
// replace the old index only once the new one is complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace devcache {

// Index files larger than this are refused rather than read into memory.
constexpr uint64_t kMaxIndexBytes = 64ull << 20;

// One index record: two or three u64 fields in the machine's byte order.
struct IndexRecord {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t cache_offset = 0;
};

// Opens `path` as a stdio stream with an fopen mode ("rb", "rb+", "wb", "wb+"),
// never through a symlink, creating files with mode 0600. nullptr and errno set on failure.
FILE* openPrivate(const std::string& path, const char* mode);

// Creates the folder and its parents with mode 0700 (a symlink in place of
// the last component is refused). 0 or -1.
int makePrivateFolder(const std::string& path);

// Reads a whole index file (at most kMaxIndexBytes). 0 or -1 with `error` set.
int readIndexBytes(const std::string& path, std::string& bytes, std::string& error);

// Writes `bytes` to "<path>.tmp", syncs it and renames it onto `path`. 0 or -1 with `error` set.
int replaceIndexFile(const std::string& path, const std::string& bytes, std::string& error);

// Splits index bytes into records of `recordSize` (16 or 24) bytes. A record
// whose offset + length overflows is refused: -1, `error` set and `records`
// empty. A rest shorter than one record gives -1 with `error` set, and
// `records` keeps the whole records before it.
int splitIndexRecords(const std::string& bytes, size_t recordSize, std::vector<IndexRecord>& records,
                      std::string& error);

// Validators for the three index kinds; each returns 0, or -1 with `error`.
// Interval: cache offsets are the running sum of the lengths, ranges do not overlap.
int checkIntervalIndex(const std::vector<IndexRecord>& records, std::string& error);
// Small writes: ascending, non-empty, neither overlapping nor touching.
int checkSmallWriteIndex(const std::vector<IndexRecord>& records, std::string& error);
// LRU slots: non-empty, one slot per offset, total length fits in 64 bits.
int checkLruIndex(const std::vector<IndexRecord>& records, std::string& error);

using IndexCheck = int (*)(const std::vector<IndexRecord>&, std::string&);
// Reads, splits and checks an index file, logging each failure: 0; 1 when a
// torn rest was left out (the whole records before it are kept); -1 when the
// file cannot be read or its records are refused (`records` empty).
int loadIndexRecords(const std::string& path, size_t recordSize, IndexCheck check, std::vector<IndexRecord>& records);

// Appends the record's fields in the machine's byte order (two or three fields).
void appendRecord(std::string& out, const IndexRecord& record, size_t recordSize);

}  // namespace devcache
