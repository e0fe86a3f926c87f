#pragma once

#include "KextCommon.h"

#include <IOKit/IOMemoryDescriptor.h>

class RequestLogger {
public:
    // Records kept while nobody drains the log (no restore running, or the
    // daemon died); later ones are counted as dropped instead.
    enum { kMaxRecords = 65536 };

    RequestLogger();
    ~RequestLogger();
    RequestLogger(const RequestLogger&) = delete;
    RequestLogger& operator=(const RequestLogger&) = delete;

    void insertLog(const RequestLog& record);
    // Moves up to 500 records into 32-byte slots, then the end mark 0xFFFFFFFF
    // when fewer than 500 were written; 0.
    IOReturn getLog(IOMemoryDescriptor* buffer);
    SInt32 count();
    // Records dropped since the last call, which resets the count.
    UInt32 takeDropped();

private:
    struct Node {
        RequestLog record;
        Node* next;
    };
    IOLock* m_lock;
    Node* m_head;
    Node* m_tail;
    SInt32 m_count;
    UInt32 m_dropped;
};
