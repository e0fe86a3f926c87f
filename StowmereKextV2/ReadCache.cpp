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

// Copies the part of a write that overlaps a filled entry into its data.
void com_tarvelon_stowmere_readcache_v2::applyWrite(Entry* entry, UInt64 offset, UInt64 length, const UInt8* data) {
    const UInt64 start = offset > entry->offset ? offset : entry->offset;
    const UInt64 writeEnd = offset + length;
    const UInt64 entryEnd = entry->offset + entry->length;
    const UInt64 end = writeEnd < entryEnd ? writeEnd : entryEnd;
    if (start < end) {
        memcpy(entry->data + (start - entry->offset), data + (start - offset), end - start);
    }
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
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        if (e->offset <= offset && e->offset + e->length >= offset + length) {
            if (e->data == nullptr) {
                IOLockUnlock(m_lock);
                return kPending;
            }
            buffer->writeBytes(0, e->data + (offset - e->offset), length);
            IOLockUnlock(m_lock);
            return kHit;
        }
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
    // oldest among equals): cut to that range it still covers every other one.
    Entry* taker = nullptr;
    for (Entry* e = m_head; e != nullptr; e = e->next) {
        const bool matches = e->data == nullptr && e->offset == offset && e->length <= length;
        if (matches && (taker == nullptr || watchedLength(e) > watchedLength(taker))) {
            taker = e;
        }
    }
    bool taken = false;
    Entry** at = &m_head;
    while (*at != nullptr) {
        Entry* e = *at;
        const bool matches = e->data == nullptr && e->offset == offset && e->length <= length;
        if (!matches) {
            at = &e->next;
            continue;
        }
        if (e == taker) {
            taken = true;
            const UInt64 watched = watchedLength(e);
            e->length = length < watched ? length : watched;
            e->data = data;
            e->allocated = length;
            while (e->writesHead != nullptr) {
                PendingWrite* w = e->writesHead;
                e->writesHead = w->next;
                applyWrite(e, w->offset, w->length, w->data);
                IOFree(w->data, w->length);
                IOFree(w, sizeof(PendingWrite));
            }
            e->writesTail = nullptr;
            at = &e->next;
            continue;
        }
        // A duplicate still waiting for the same range: the filled entry answers its reader.
        *at = e->next;
        --m_count;
        releaseEntry(e);
    }
    IOLockUnlock(m_lock);
    if (!taken) {
        IOFree(data, length);
    }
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
