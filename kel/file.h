// kel::File: a file descriptor behind the IOBase interface.
#pragma once

#include "kel/io-base.h"

namespace kel {

class File : public IOBase {
public:
    File() = default;
    explicit File(int fd) : m_fd(fd) {}
    ~File() override = default;

    ssize_t read(void* buffer, size_t size) override;
    ssize_t write(const void* buffer, size_t size) override;
    int sync() override;
    int close() override;
    // A file is always ready.
    int select(int mode, int seconds) override;
    IOBase* clone() const override;

    bool isValid() const { return m_fd != -1; }
    // Absolute position; 0 or -1.
    int seek(off_t offset);
    void assign(int fd) { m_fd = fd; }
    int error() const;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

}  // namespace kel
