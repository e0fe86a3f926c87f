// MacCache: the interface of the disk-backed caches a cache-backed
// kernel-extension device asks in turn. No virtual destructor: owners delete
// each cache through its concrete type.
#pragma once

#include <cstdint>
#include <string>

#include "recovery-service/cache/stat.h"

class MacCache {
public:
    // length bytes at offset were written to the device under sequence id seq (0: none). 0 / -1.
    virtual int write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) = 0;
    // 1: the cache holds [offset, offset + length); buffer gets the bytes from offset
    // to the end of the held range, at most bufferSize, got their number. 0: not held. -1: failure.
    virtual int readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) = 0;
    // length bytes at offset were fetched from the backup under sequence id seq. 0 / -1.
    virtual int update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) = 0;
    // Compares the cache's data with a complete image of the disk. 0 equal, -1 otherwise.
    virtual int check(std::string imagePath) = 0;
    virtual std::string toString() = 0;
    virtual std::string toDetailString() = 0;

    std::string statToString() const { return m_stat.toString(); }
    const CacheStat& stat() const { return m_stat; }

protected:
    MacCache() = default;
    ~MacCache() = default;
    MacCache(const MacCache&) = delete;
    MacCache& operator=(const MacCache&) = delete;

    // The start of every write, read and update: counts the request in `stat`;
    // false (logged) when the caller gave no buffer. what: "write", "read", "update".
    static bool countRequest(Stat& stat, uint64_t length, const void* buffer, const char* what);

    CacheStat m_stat;
};
