/*
 * Keeps a bounded first-in, first-out list of request records between the code that reports them
 * and a reader that drains them. insertLog() adds at the tail; getLog() takes from the head,
 * copies each record into the caller's buffer and frees it, so a record is handed out once. One
 * lock guards the list and both counters. When the list is full, new records are only counted,
 * until a drain makes room.
 */
#include "RequestLogger.h"

#include "UserClientShared.h"

RequestLogger::RequestLogger() : m_lock(IOLockAlloc()), m_head(nullptr), m_tail(nullptr), m_count(0), m_dropped(0) {}

RequestLogger::~RequestLogger() {
    while (m_head != nullptr) {
        Node* next = m_head->next;
        IOFree(m_head, sizeof(Node));
        m_head = next;
    }
    IOLockFree(m_lock);
}

void RequestLogger::insertLog(const RequestLog& record) {
    Node* node = static_cast<Node*>(IOMalloc(sizeof(Node)));
    if (node == nullptr) {
        return;
    }
    node->record = record;
    node->next = nullptr;
    IOLockLock(m_lock);
    // The newest record is given up, not the oldest: with 65536 waiting, the next one only raises
    // m_dropped.
    if (m_count >= kMaxRecords) {
        ++m_dropped;
        IOLockUnlock(m_lock);
        IOFree(node, sizeof(Node));
        return;
    }
    if (m_tail != nullptr) {
        m_tail->next = node;
    } else {
        m_head = node;
    }
    m_tail = node;
    ++m_count;
    IOLockUnlock(m_lock);
}

SInt32 RequestLogger::count() {
    IOLockLock(m_lock);
    const SInt32 n = m_count;
    IOLockUnlock(m_lock);
    return n;
}

UInt32 RequestLogger::takeDropped() {
    IOLockLock(m_lock);
    const UInt32 n = m_dropped;
    m_dropped = 0;
    IOLockUnlock(m_lock);
    return n;
}

IOReturn RequestLogger::getLog(IOMemoryDescriptor* buffer) {
    IOLockLock(m_lock);
    const IOByteCount capacity = buffer->getLength();
    IOByteCount position = 0;
    UInt32 slots = 0;
    // A record is taken only when its slot fits the caller's buffer, so that none is lost.
    while (m_head != nullptr && slots < kStowmereRequestLogSlots && position + 32 <= capacity) {
        Node* node = m_head;
        m_head = node->next;
        // Without this, the next insertLog() would link its node behind one already freed.
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        --m_count;
        const RequestLog& r = node->record;
        // The fields are packed by hand, independent of the struct's padding, and fill bytes 0 to
        // 27 of the 32-byte slot.
        buffer->writeBytes(position + 0, &r.flags, 4);
        buffer->writeBytes(position + 4, &r.offset, 8);
        buffer->writeBytes(position + 12, &r.length, 4);
        buffer->writeBytes(position + 16, &r.reserved, 4);
        buffer->writeBytes(position + 20, &r.duration, 8);
        IOFree(node, sizeof(Node));
        position += 32;
        ++slots;
    }
    // The mark needs 4 bytes, not a slot: a 100-byte buffer holds three records and the mark at
    // 96.
    if (slots < kStowmereRequestLogSlots && position + 4 <= capacity) {
        const UInt32 end = 0xFFFFFFFFu;
        buffer->writeBytes(position, &end, 4);
    }
    IOLockUnlock(m_lock);
    return kIOReturnSuccess;
}
