#include "ReadCache.h"

#include <string.h>

com_tarvelon_stowmere_readcache_v2::com_tarvelon_stowmere_readcache_v2()
    : m_lock(IOLockAlloc()), m_count(0), m_max(kDefaultMaxNode), m_head(nullptr), m_owner(nullptr) {}

com_tarvelon_stowmere_readcache_v2::~com_tarvelon_stowmere_readcache_v2() {
    while (m_head != nullptr) {
        Entry* next = m_head->next;
        releaseEntry(m_head);
        m_head = next;
    }
    IOLockFree(m_lock);
}

void com_tarvelon_stowmere_readcache_v2::attach(IOService* provider) {
    m_owner = reinterpret_cast<com_tarvelon_stowmere_main_v2*>(provider);
}

void com_tarvelon_stowmere_readcache_v2::releaseEntry(Entry* entry) {
    while (entry->writesHead != nullptr) {
        PendingWrite* next = entry->writesHead->next;
        IOFree(entry->writesHead->data, entry->writesHead->length);
        IOFree(entry->writesHead, sizeof(PendingWrite));
        entry->writesHead = next;
    }
    if (entry->data != nullptr) {
        IOFree(entry->data, entry->allocated);
    }
    IOFree(entry, sizeof(Entry));
}

// Copies the part of a write that falls inside [from, to) into data, which
// holds the device's bytes from dataOffset on.
void com_tarvelon_stowmere_readcache_v2::applyWriteWithin(UInt8* data, UInt64 dataOffset, UInt64 from, UInt64 to,
                                                          UInt64 offset, UInt64 length, const UInt8* bytes) {
    const UInt64 start = offset > from ? offset : from;
    const UInt64 writeEnd = offset + length;
    const UInt64 end = writeEnd < to ? writeEnd : to;
    if (start < end) {
        memcpy(data + (start - dataOffset), bytes + (start - offset), end - start);
    }
}

// Copies the part of a write that overlaps a filled entry into its data.
void com_tarvelon_stowmere_readcache_v2::applyWrite(Entry* entry, UInt64 offset, UInt64 length, const UInt8* data) {
    applyWriteWithin(entry->data, entry->offset, entry->offset, entry->offset + entry->length, offset, length, data);
}

UInt64 com_tarvelon_stowmere_readcache_v2::watchedLength(const Entry* entry) {
    return entry->length > (UInt64)kPendingWriteSpan ? entry->length : (UInt64)kPendingWriteSpan;
}

void com_tarvelon_stowmere_readcache_v2::appendEntry(Entry* entry) {
    Entry** at = &m_head;
    while (*at != nullptr) {
        at = &(*at)->next;
    }
    *at = entry;
    ++m_count;
}

int com_tarvelon_stowmere_readcache_v2::read(UInt64 offset, UInt64 length, IOMemoryDescriptor* buffer) {
    IOLockLock(m_lock);
    // Any filled entry holding the range answers it (filled entries take every
    // write); otherwise a fetch in flight whose answer will cover the range
    // makes the reader wait for it instead of asking the daemon again.
    bool inFlight = false;
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        if (e->offset > offset) {
            continue;
        }
        if (e->data != nullptr && e->offset + e->length >= offset + length) {
            buffer->writeBytes(0, e->data + (offset - e->offset), length);
            IOLockUnlock(m_lock);
            return kHit;
        }
        if (e->data == nullptr && e->offset + watchedLength(e) >= offset + length) {
            inFlight = true;
        }
    }
    if (inFlight) {
        IOLockUnlock(m_lock);
        return kPending;
    }
    Entry* entry = static_cast<Entry*>(IOMallocZero(sizeof(Entry)));
    if (entry != nullptr) {
        entry->offset = offset;
        entry->length = length;
        appendEntry(entry);
    }
    IOLockUnlock(m_lock);
    return kMissQueued;
}

com_tarvelon_stowmere_readcache_v2::Entry* com_tarvelon_stowmere_readcache_v2::coveringFetch(UInt64 offset,
                                                                                             UInt64 length) const {
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        if (e->offset <= offset && e->data == nullptr && e->offset + watchedLength(e) >= offset + length) {
            return e;
        }
    }
    return nullptr;
}

void com_tarvelon_stowmere_readcache_v2::waitForAnswer(UInt64 offset, UInt64 length, UInt32 stepMs) {
    AbsoluteTime deadline = 0;
    clock_interval_to_deadline(stepMs, kMillisecondScale, &deadline);
    IOLockLock(m_lock);
    // Looked at under the lock that update() wakes under: an answer is never missed between the two.
    // The reader sleeps on the fetch it waits for, so answers for other ranges leave it asleep.
    Entry* fetch = coveringFetch(offset, length);
    if (fetch != nullptr) {
        IOLockSleepDeadline(m_lock, fetch, deadline, THREAD_UNINT);
    }
    IOLockUnlock(m_lock);
}

void com_tarvelon_stowmere_readcache_v2::append(UInt64 offset, UInt64 length, UInt8* data) {
    Entry* entry = static_cast<Entry*>(IOMallocZero(sizeof(Entry)));
    if (entry == nullptr) {
        IOFree(data, length);
        return;
    }
    entry->offset = offset;
    entry->length = length;
    entry->data = data;
    entry->allocated = length;
    IOLockLock(m_lock);
    appendEntry(entry);
    IOLockUnlock(m_lock);
    recycle();
}

void com_tarvelon_stowmere_readcache_v2::write(UInt64 offset, UInt64 length, const UInt8* data) {
    IOLockLock(m_lock);
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        if (e->data != nullptr) {
            applyWrite(e, offset, length, data);
            continue;
        }
        if (offset < e->offset + watchedLength(e) && e->offset < offset + length) {
            PendingWrite* w = static_cast<PendingWrite*>(IOMalloc(sizeof(PendingWrite)));
            UInt8* copy = static_cast<UInt8*>(IOMalloc(length));
            if (w == nullptr || copy == nullptr) {
                IOFree(w, sizeof(PendingWrite));
                IOFree(copy, length);
                continue;
            }
            memcpy(copy, data, length);
            w->offset = offset;
            w->length = length;
            w->data = copy;
            w->next = nullptr;
            if (e->writesTail != nullptr) {
                e->writesTail->next = w;
            } else {
                e->writesHead = w;
            }
            e->writesTail = w;
        }
    }
    IOLockUnlock(m_lock);
}

void com_tarvelon_stowmere_readcache_v2::update(UInt64 offset, UInt64 length, UInt8* data) {
    IOLockLock(m_lock);
    // The matching entry that watched the longest range takes the answer (the
    // oldest among equals): cut to that range, every write since its read was
    // queued is in its list, so the filled bytes are current.
    Entry* taker = nullptr;
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        const bool matches = e->data == nullptr && e->offset == offset && e->length <= length;
        if (matches && (taker == nullptr || watchedLength(e) > watchedLength(taker))) {
            taker = e;
        }
    }
    if (taker == nullptr) {
        IOLockUnlock(m_lock);
        IOFree(data, length);
        recycle();
        return;
    }
    const UInt64 watched = watchedLength(taker);
    taker->length = length < watched ? length : watched;
    taker->data = data;
    taker->allocated = length;
    while (taker->writesHead != nullptr) {
        PendingWrite* w = taker->writesHead;
        taker->writesHead = w->next;
        applyWrite(taker, w->offset, w->length, w->data);
        IOFree(w->data, w->length);
        IOFree(w, sizeof(PendingWrite));
    }
    taker->writesTail = nullptr;
    // Every other waiting entry inside the filled range is answered by it. An
    // older one's own writes, replayed in order over its range, also bring in
    // writes made before the taker's read was queued. The readers waiting on
    // any fetch whose range meets the filled one look again at once: the
    // answer may hold their bytes.
    const UInt64 filledEnd = taker->offset + taker->length;
    IOLockWakeup(m_lock, taker, false);
    Entry** at = &m_head;
    while (*at != nullptr) {
        Entry* e = *at;
        if (e == taker || e->data != nullptr) {
            at = &e->next;
            continue;
        }
        if (e->offset < filledEnd && taker->offset < e->offset + watchedLength(e)) {
            IOLockWakeup(m_lock, e, false);
        }
        if (e->offset < taker->offset || e->offset + e->length > filledEnd) {
            at = &e->next;
            continue;
        }
        for (PendingWrite* w = e->writesHead; w != nullptr; w = w->next) {
            applyWriteWithin(taker->data, taker->offset, e->offset, e->offset + e->length, w->offset, w->length,
                             w->data);
        }
        *at = e->next;
        --m_count;
        releaseEntry(e);
    }
    IOLockUnlock(m_lock);
    recycle();
}

void com_tarvelon_stowmere_readcache_v2::recycle() {
    for (;;) {
        IOLockLock(m_lock);
        if (m_count <= m_max || m_head == nullptr) {
            IOLockUnlock(m_lock);
            return;
        }
        Entry* oldest = m_head;
        m_head = oldest->next;
        --m_count;
        // A reader waiting on a dropped entry queues its read again at once.
        IOLockWakeup(m_lock, oldest, false);
        IOLockUnlock(m_lock);
        releaseEntry(oldest);
    }
}

void com_tarvelon_stowmere_readcache_v2::setMaxNode(int maximum) {
    IOLockLock(m_lock);
    m_max = maximum;
    IOLockUnlock(m_lock);
}

int com_tarvelon_stowmere_readcache_v2::count() {
    IOLockLock(m_lock);
    const int n = m_count;
    IOLockUnlock(m_lock);
    return n;
}

int com_tarvelon_stowmere_readcache_v2::maxNode() {
    IOLockLock(m_lock);
    const int n = m_max;
    IOLockUnlock(m_lock);
    return n;
}
