// KernelRequestLogger: drains the kernel extension's request log into
// "kernel_request_logger.txt" as 32-byte binary records (flags u32, 4 bytes
// padding, offset u64, length u32, time u32, duration u64; host byte order),
// at most 10,000,001 per file with five earlier files kept gzipped beside it,
// and counts how often each 64 KiB slot of the disks was read.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "recovery-service/kext/kernel-log-reader.h"

class KernelRequestLogger final : public KernelLogReader {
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

    // maxRecords: records per file (tests give a small one). init() also
    // sets the record count to 0 (the statistics stay).
    explicit KernelRequestLogger(int32_t maxRecords = kMaxRecords);

    // Rotates the earlier files and opens a new, empty one; 0 / -1.
    int openLog() override;
    // Writes the records of one batch (up to 500 slots of 32 bytes) and counts
    // the reads. 1 when the end mark was met (the kernel had no more), 0
    // after a full batch.
    int writeLog(char* buffer) override;
    void rotateLog();
    void clearStatistic();
    // The most read slots: {"<byte offset>": count}, at most kMaxMetaSlots.
    void getNewCacheMeta(Json::Value& out);

    // Records written to the current file; slots counted in the statistics.
    int32_t recordCount();
    int32_t maxRecords() const { return m_max_records; }
    size_t statisticSlots();

private:
    int fetch(IOConnect& connect, char* buffer) override;
    void resetLocked() override { m_count = 0; }
    void countReadLocked(uint64_t offset, uint32_t length);
    void pruneStatisticsLocked(size_t keep);
    bool existsOrLog(const std::string& path);
    void compress(const std::string& path);

    int32_t m_count = 0;
    const int32_t m_max_records;
    std::map<uint64_t, uint64_t> m_statistics;
};
