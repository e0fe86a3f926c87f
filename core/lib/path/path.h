// File-system path value of the core library: one canonical text form
// (lexical normalization), composition, and POSIX calls that throw typed
// tarvsfb::exception errors.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tarvsfb {

class Path {
public:
    // Name of the NAS system's extended-attribute folder that isInTarvZaVad looks for.
    static constexpr const char* kTarvZaVadFolder = "@TarvZaVad";

    Path() = default;

    static Path createPath(const std::string& text);
    static Path normalize(const std::string& text);
    static Path createOsPath(const std::string& text, bool backslashes);
    static Path relative(const Path& path, const Path& base);

    const std::string& str() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }
    bool empty() const { return m_text.empty(); }

    bool exists() const;
    bool isAbsPath() const;
    bool isRoot() const;
    bool isInTarvZaVad() const;
    Path dirname() const;
    Path basename() const;
    std::string extension() const;
    std::vector<Path> split() const;
    std::string win_str() const;

    Path& join(const Path& other);
    Path& join(const std::string& other);
    Path& append(const Path& other);
    Path& append(const std::string& other);
    Path& concat(const Path& other);
    Path& concat(const std::string& other);
    Path& removeExtension();
    Path& touch(uint16_t mode, bool allowExisting);

    void unlink() const;
    void chown(uint32_t uid, uint32_t gid) const;
    void stat(struct ::stat& st) const;
    void lstat(struct ::stat& st) const;

    bool operator==(const Path& other) const { return m_text == other.m_text; }
    bool operator!=(const Path& other) const { return m_text != other.m_text; }

private:
    explicit Path(std::string text) : m_text(std::move(text)) {}
    std::string normalized() const;

    std::string m_text;
};

}  // namespace tarvsfb
