/*
 * Keeps text lines in a linked list under one lock: insertLog stamps a line and adds it at the
 * tail, and getLog moves lines from the head into fixed slots of a buffer and frees them.
 */
#include "Logger.h"

#include <stdio.h>
#include <string.h>

#include "UserClientShared.h"

Logger::Logger() : m_lock(IOLockAlloc()), m_head(nullptr), m_tail(nullptr), m_count(0) {}

Logger::~Logger() {
    while (m_head != nullptr) {
        Line* next = m_head->next;
        IOFree(m_head, sizeof(Line));
        m_head = next;
    }
    IOLockFree(m_lock);
}

void Logger::insertLog(const char* text) {
    // Taken before the clock is read, so lines stand in the list in the order of their times.
    IOLockLock(m_lock);
    clock_sec_t secs = 0;
    clock_nsec_t nsecs = 0;
    clock_get_system_nanotime(&secs, &nsecs);
    Line* line = static_cast<Line*>(IOMallocZero(sizeof(Line)));
    if (line == nullptr) {
        IOLockUnlock(m_lock);
        return;
    }
    snprintf(line->text, sizeof(line->text), "%06lu:%09d ", (unsigned long)secs, (int)nsecs);
    // The prefix is 17 bytes while the seconds fit in 6 digits; the text goes behind it.
    const size_t at = strnlen(line->text, sizeof(line->text));
    // One byte is kept for the terminator: 256 - 1 - 17 leaves 238. A longer prefix shortens the
    // text instead of overrunning the line.
    const size_t room = sizeof(line->text) - 1 - at;
    const size_t n = text != nullptr ? strnlen(text, room < 238 ? room : 238) : 0;
    if (n > 0) {
        memcpy(line->text + at, text, n);
    }
    line->text[at + n] = 0;
    line->next = nullptr;
    if (m_tail != nullptr) {
        m_tail->next = line;
    } else {
        m_head = line;
    }
    m_tail = line;
    ++m_count;
    IOLockUnlock(m_lock);
}

IOReturn Logger::getLog(IOMemoryDescriptor* buffer) {
    IOLockLock(m_lock);
    const IOByteCount capacity = buffer->getLength();
    // A line is taken only when its whole slot fits, so that none is lost.
    for (UInt32 n = 0; m_head != nullptr && n < kStowmereLogLines && (n + 1) * 256ULL <= capacity; ++n) {
        Line* line = m_head;
        m_head = line->next;
        if (m_head == nullptr) {
            m_tail = nullptr;
        }
        --m_count;
        buffer->writeBytes(256ULL * n, line->text, sizeof(line->text));
        IOFree(line, sizeof(Line));
    }
    IOLockUnlock(m_lock);
    return kIOReturnSuccess;
}
