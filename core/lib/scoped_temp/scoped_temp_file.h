// A uniquely named file that is removed when the object ends, unless it was
// moved into place (rename) or released (preserve). The CRC-32 of the path
// guards every removal and move against a damaged path text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/lib/path/path.h"

namespace tarvsfb {

// A prefix of at most `maximum` bytes that does not split a UTF-8 character.
std::string utf8truncate(const std::string& text, unsigned maximum);

class ScopedTempFile {
public:
    using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

    // Where a file of the fixed name "scoped_temp_file.XXXXXX" goes; the
    // caller owns the choice of folder (the root override's /tmp, say).
    struct InFolder {
        std::string folder;
    };

    // "XXXXXX" is appended when the template does not end with it. An empty
    // template gives "/tmp/scoped_temp_file.XXXXXX"; a caller under the root
    // override names its folder (InFolder) instead.
    explicit ScopedTempFile(const std::string& tmpl, bool closeDescriptor = false);
    explicit ScopedTempFile(const InFolder& where, bool closeDescriptor = false);
    virtual ~ScopedTempFile();
    ScopedTempFile(const ScopedTempFile&) = delete;
    ScopedTempFile& operator=(const ScopedTempFile&) = delete;

    void close();
    void unlink();
    std::string getPath() const { return m_path.str(); }
    int getFileDescripter() const { return m_fd; }
    FilePtr getFile();
    void rename(const Path& target);
    void renameWithMode(const Path& target);
    std::string preserve();

protected:
    // For tests of the checksum guard: lets a subclass damage the path text.
    Path& mutablePath() { return m_path; }

private:
    void checkOwned() const;

    int m_fd = -1;
    Path m_path;
    uint32_t m_checksum = 0;
};

}  // namespace tarvsfb
