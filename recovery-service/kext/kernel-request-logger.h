// KernelRequestLogger: drains the kernel extension's request log into
// "kernel_request_logger.txt" as 32-byte binary records (flags u32, 4 bytes
// padding, offset u64, length u32, time u32, duration u64; host byte order),
// at most 10,000,001 per file with five earlier files kept gzipped beside it,
// and counts how often each 64 KiB slot of the disks was read.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class IOConnect;

class KernelRequestLogger {
public:
    static constexpr int kSlotSize = 32;
    static constexpr int kSlots = 500;
    static constexpr uint32_t kEndMark = 0xFFFFFFFFu;
    static constexpr int32_t kMaxRecords = 10000001;
    static constexpr uint64_t kStatSlot = 65536;
    // getNewCacheMeta reports at most this many slots.
    static constexpr size_t kMaxMetaSlots = 9600;
    // The read statistics hold at most this many slots; beyond, only the most read kMaxMetaSlots stay.
    static constexpr size_t kMaxStatSlots = 4 * kMaxMetaSlots;

    // maxRecords: records per file (tests give a small one).
    explicit KernelRequestLogger(int32_t maxRecords = kMaxRecords) : m_max_records(maxRecords) {}
    ~KernelRequestLogger();
    KernelRequestLogger(const KernelRequestLogger&) = delete;
    KernelRequestLogger& operator=(const KernelRequestLogger&) = delete;

    // No file, abort off, no path, record count 0 (the statistics stay).
    void init();
    void setLogPath(const std::string& path);
    void setAbort(bool abort);
    bool isAbort();

    // Rotates, opens a new file and writes batches until the abort flag is
    // set; fetches again at once only after a full batch, else sleeps 0.5 s.
    void run(IOConnect* connect);

    // Rotates the earlier files and opens a new, empty one; 0 / -1. run() does it itself.
    int openLog();
    void closeLog();
    // Writes the records of one batch (up to 500 slots of 32 bytes) and counts
    // the reads. 1 when the end mark was met (the kernel had no more), 0
    // after a full batch.
    int writeLog(char* buffer);
    void rotateLog();
    void clearStatistic();
    // The most read slots: {"<byte offset>": count}, at most kMaxMetaSlots.
    void getNewCacheMeta(Json::Value& out);

    // Records written to the current file; slots counted in the statistics.
    int32_t recordCount();
    int32_t maxRecords() const { return m_max_records; }
    size_t statisticSlots();

private:
    void countReadLocked(uint64_t offset, uint32_t length);
    void pruneStatisticsLocked(size_t keep);
    bool existsOrLog(const std::string& path);
    void compress(const std::string& path);

    std::mutex m_mutex;
    bool m_abort = false;
    std::string m_log_path;
    FILE* m_file = nullptr;
    int32_t m_count = 0;
    const int32_t m_max_records;
    std::map<uint64_t, uint64_t> m_statistics;
};
