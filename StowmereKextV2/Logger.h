// The kernel extension's two logs, drained by the daemon: timestamped text
// lines and one binary record per completed I/O.
#pragma once

#include "KextCommon.h"

#include <IOKit/IOMemoryDescriptor.h>

class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void insertLog(const char* text);
    // Moves up to 500 lines into 256-byte slots of the descriptor; 0.
    IOReturn getLog(IOMemoryDescriptor* buffer);

private:
    struct Line {
        char text[256];
        Line* next;
    };
    IOLock* m_lock;
    Line* m_head;
    Line* m_tail;
    SInt32 m_count;
};
