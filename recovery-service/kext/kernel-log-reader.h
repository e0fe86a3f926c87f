// KernelLogReader: the reader thread both kernel-extension logs share. It
// fetches one batch at a time from the extension and hands it to the log's
// own writer until it is told to stop; after an empty or partial batch, or a
// failed fetch, it pauses 0.5 s (ended early by setAbort).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

class IOConnect;

class KernelLogReader {
public:
    virtual ~KernelLogReader();
    KernelLogReader(const KernelLogReader&) = delete;
    KernelLogReader& operator=(const KernelLogReader&) = delete;

    // No file, abort off, no path.
    void init();
    void setLogPath(const std::string& path);
    void setAbort(bool abort);
    bool isAbort();

    // Opens the file and writes batches until the abort flag is set. Logs and
    // returns when the file cannot be opened.
    void run(IOConnect* connect);

    // Opens the log file; 0 / -1. run() does it itself.
    virtual int openLog() = 0;
    void closeLog();
    // Writes one batch; 0 when the kernel had a full batch (fetch again at once), else 1.
    virtual int writeLog(char* buffer) = 0;

protected:
    // name: how the log calls itself ("kernel logger"); owner: the class, for
    // the log lines; bufferSize: one batch.
    KernelLogReader(const char* name, const char* owner, size_t bufferSize);

    // One batch from the extension into buffer (bufferSize bytes); < 0 on failure.
    virtual int fetch(IOConnect& connect, char* buffer) = 0;
    // What init() resets besides the file, the flag and the path (m_mutex held).
    virtual void resetLocked() {}

    std::mutex m_mutex;
    FILE* m_file = nullptr;
    std::string m_log_path;

private:
    void pause();

    const char* const m_name;
    const char* const m_owner;
    const size_t m_buffer_size;
    std::condition_variable m_wake;
    bool m_abort = false;
};
