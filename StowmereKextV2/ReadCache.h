// The small per-device read cache: recent answers, ranges being fetched (so
// that concurrent reads inside one fetch wait for its one answer), and writes
// that arrive while a range is fetched, applied to its answer.
#pragma once

#include "KextCommon.h"

#include <IOKit/IOMemoryDescriptor.h>

class IOService;
class com_tarvelon_stowmere_main_v2;

class com_tarvelon_stowmere_readcache_v2 {
public:
    enum { kHit = 0, kPending = 1, kMissQueued = 2 };
    enum { kDefaultMaxNode = 50 };
    // A pending range collects writes as at least this long: the longest answer
    // the daemon gives to a shorter read (2 MiB + 16 KiB). An answer longer than
    // what its entry watched is cut to it, so no cached byte can miss a write.
    enum { kPendingWriteSpan = 0x204000 };

    com_tarvelon_stowmere_readcache_v2();
    ~com_tarvelon_stowmere_readcache_v2();
    com_tarvelon_stowmere_readcache_v2(const com_tarvelon_stowmere_readcache_v2&) = delete;
    com_tarvelon_stowmere_readcache_v2& operator=(const com_tarvelon_stowmere_readcache_v2&) = delete;

    void attach(IOService* provider);
    // 0: copied into the buffer; 1: a fetch in flight will cover the range
    // (the caller asks again); 2: no entry, a pending one was added and the
    // caller queues the read.
    int read(UInt64 offset, UInt64 length, IOMemoryDescriptor* buffer);
    // While a fetch in flight will cover the range, sleeps until an answer
    // that may hold it arrives, the fetch is dropped, or at most stepMs (then
    // the caller asks again).
    void waitForAnswer(UInt64 offset, UInt64 length, UInt32 stepMs);
    // A filled entry that takes ownership of data (IOMalloc'ed, length bytes).
    void append(UInt64 offset, UInt64 length, UInt8* data);
    // Patches cached and pending entries; the caller keeps data.
    void write(UInt64 offset, UInt64 length, const UInt8* data);
    // Delivers an answer to every waiting entry it covers; takes ownership of
    // data (IOMalloc'ed, length bytes).
    void update(UInt64 offset, UInt64 length, UInt8* data);
    void recycle();
    void setMaxNode(int maximum);
    int count();
    int maxNode();

private:
    struct PendingWrite {
        UInt64 offset;
        UInt64 length;
        UInt8* data;
        PendingWrite* next;
    };
    struct Entry {
        UInt64 offset;
        UInt64 length;
        UInt8* data;       // null while pending
        UInt64 allocated;  // bytes of data (an answer cut to the watched range keeps its buffer)
        PendingWrite* writesHead;
        PendingWrite* writesTail;
        Entry* next;
    };

    static void releaseEntry(Entry* entry);
    static void applyWriteWithin(UInt8* data, UInt64 dataOffset, UInt64 from, UInt64 to, UInt64 offset, UInt64 length,
                                 const UInt8* bytes);
    static void applyWrite(Entry* entry, UInt64 offset, UInt64 length, const UInt8* data);
    static UInt64 watchedLength(const Entry* entry);
    // The oldest fetch in flight whose answer will cover the range, or null; under the lock.
    Entry* coveringFetch(UInt64 offset, UInt64 length) const;
    void appendEntry(Entry* entry);

    IOLock* m_lock;
    int m_count;
    int m_max;
    Entry* m_head;
    com_tarvelon_stowmere_main_v2* m_owner;
};
