/*
 * Creates a uniquely named file and tracks who must remove it. The constructor stores the
 * normalized path together with its CRC; both stay set while the object owns the file. rename and
 * preserve clear the path to give up ownership, after which the destructor finds nothing to
 * remove. The descriptor has its own life: close or getFile can take it away while the object
 * still owns the file.
 */
#include "core/lib/scoped_temp/scoped_temp_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/lib/crc32.h"

namespace tarvsfb {

namespace {

constexpr const char* kSuffix = "XXXXXX";
// The system's own temporary folder; a caller under the root override names its folder.
constexpr const char* kDefaultPattern = "/tmp/scoped_temp_file.XXXXXX";

// The size test comes first because size() - 6 would wrap around on shorter text.
bool endsWithX(const std::string& t) { return t.size() >= 6 && t.compare(t.size() - 6, 6, kSuffix) == 0; }

int makeTemp(const std::string& pattern, std::string& created) {
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Close-on-exec: a command started meanwhile must not inherit it.
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) {
        created.assign(buf.data());
    }
    return fd;
}

uint32_t crcOf(const std::string& s) { return crc32(0, s.data(), s.size()); }

}  // namespace

std::string utf8truncate(const std::string& text, unsigned maximum) {
    if (text.size() <= maximum) {
        return text;
    }
    size_t cut = maximum;
    // text[cut] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character and moves back: for the bytes 61 C3 A9 and a maximum of 2, cut goes from 2 to 1
    // and only "a" remains.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

ScopedTempFile::ScopedTempFile(const InFolder& where, bool closeDescriptor)
    : ScopedTempFile(
          where.folder + (!where.folder.empty() && where.folder.back() == '/' ? "" : "/") + "scoped_temp_file.XXXXXX",
          closeDescriptor) {}

ScopedTempFile::ScopedTempFile(const std::string& tmpl, bool closeDescriptor) {
    std::string pattern;
    if (tmpl.empty()) {
        pattern = kDefaultPattern;
    } else if (endsWithX(tmpl)) {
        pattern = tmpl;
    } else {
        pattern = tmpl + kSuffix;
    }
    std::string created;
    int fd = makeTemp(pattern, created);
    // Only a template that had the suffix added is shortened and tried again; one that brought its
    // own X characters fails as it is.
    if (fd < 0 && errno == ENAMETOOLONG && !tmpl.empty() && !endsWithX(tmpl)) {
        // There is no file name to shorten here, and normalizing would drop the slash and turn the
        // folder's name into the file's.
        if (tmpl.back() == '/') {
            throw std::system_error(ENAMETOOLONG, std::generic_category());
        }
        Path p = Path::normalize(tmpl);
        Path dir = p.dirname();
        // 249 bytes and the 6 of the suffix make 255, the usual Linux limit for one name.
        std::string name = utf8truncate(p.basename().str(), 249);
        Path joined = dir;
        joined.join(Path::createPath(name));
        // Bytes left for the name once the folder is counted. With a folder of 3900 bytes and a
        // name of 249, joined has 4150, so room is 249 + 4089 - 4150 = 188. If room is negative
        // the name stays, and the second attempt reports the error.
        const long room = static_cast<long>(name.size()) + 4089 - static_cast<long>(joined.str().size());
        if (room >= 0 && static_cast<size_t>(room) < name.size()) {
            name = utf8truncate(name, static_cast<unsigned>(room));
        }
        Path shortened = dir;
        shortened.join(Path::createPath(name));
        fd = makeTemp(shortened.str() + kSuffix, created);
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    if (closeDescriptor) {
        ::close(fd);
        fd = -1;
    }
    m_fd = fd;
    m_path = Path::normalize(created);
    // Taken from the normalized text, because the later checks hash m_path and not the name
    // mkostemp returned.
    m_checksum = crcOf(m_path.str());
}

ScopedTempFile::~ScopedTempFile() {
    close();
    unlink();
}

void ScopedTempFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        // Resetting makes a second call harmless; the number may by then belong to another open
        // file.
        m_fd = -1;
    }
}

void ScopedTempFile::unlink() {
    // Runs from the destructor, so a mismatch leaves the file alone instead of throwing as
    // checkOwned does.
    if (m_path.empty() || crcOf(m_path.str()) != m_checksum) {
        return;
    }
    ::unlink(m_path.c_str());
    m_path = Path();
    m_checksum = 0;
}

void ScopedTempFile::checkOwned() const {
    if (m_path.empty()) {
        throw std::invalid_argument("path is empty");
    }
    if (crcOf(m_path.str()) != m_checksum) {
        throw std::runtime_error("bug, checksum not sync");
    }
}

ScopedTempFile::FilePtr ScopedTempFile::getFile() {
    if (m_fd < 0) {
        throw std::logic_error("fd not opended");
    }
    FILE* f = ::fdopen(m_fd, "a+");
    if (f == nullptr) {
        throw std::system_error(errno, std::generic_category());
    }
    // The stream now owns the descriptor, and a second call throws. If fdopen fails, the object
    // keeps it. The file itself is still removed with this object, even if the stream lives on.
    m_fd = -1;
    return FilePtr(f, &std::fclose);
}

void ScopedTempFile::rename(const Path& target) {
    checkOwned();
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category());
    }
    // Cleared only after the move succeeded; on failure the object still owns the file and removes
    // it later.
    m_path = Path();
    close();
    m_checksum = 0;
}

void ScopedTempFile::renameWithMode(const Path& target) { rename(target); }

std::string ScopedTempFile::preserve() {
    checkOwned();
    // Copied before the reset; from here on the caller is responsible for the file.
    std::string out = m_path.str();
    m_path = Path();
    close();
    m_checksum = 0;
    return out;
}

}  // namespace tarvsfb
