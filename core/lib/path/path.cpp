/*
 * Brings path text into one normal form by text work alone and runs POSIX calls on the result.
 * normalizeText is the core: normalize, createOsPath and relative build new values through it,
 * while join and append run it again after combining two texts. createPath, concat and
 * removeExtension skip it, so a Path can hold text that is not in normal form. That is why the
 * methods that reach the file system call normalized() first, while their error messages quote the
 * stored text. Failures there leave as exceptions from throwErrnoError, which works from errno.
 */
#include "core/lib/path/path.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <new>
#include <stdexcept>
#include <sys/time.h>
#include <unistd.h>

#include "core/lib/exception.h"
#include "core/lib/fmt.h"

namespace tarvsfb {

namespace {

using tarvsfb::exception::throwErrnoError;

unsigned pidU() { return static_cast<unsigned>(::getpid()); }

// Accepts "C:", "C:/x" and "C:\x" but not "C:x", where the colon is just part of a name. The cast
// matters because isalpha is undefined for negative char values.
bool hasDrivePrefix(const std::string& t) {
    if (t.size() < 2 || !std::isalpha(static_cast<unsigned char>(t[0])) || t[1] != ':') {
        return false;
    }
    return t.size() == 2 || t[2] == '/' || t[2] == '\\';
}

bool isBareDrive(const std::string& t) { return t.size() == 2 && hasDrivePrefix(t); }

// Resolves "." and ".." on the text without asking the file system, so symbolic links are not
// followed. Empty input stays empty, while text that cancels out, such as "a/..", becomes ".".
std::string normalizeText(const std::string& input) {
    if (input.empty()) {
        return input;
    }
    std::string t = input;
    // Trailing slashes go first, so "a/b/" ends as "a/b"; text made only of slashes is the root.
    while (!t.empty() && t.back() == '/') {
        t.pop_back();
    }
    if (t.empty()) {
        return "/";
    }
    // Upper-casing the drive letter makes "c:/x" and "C:/x" compare equal, since operator==
    // compares plain text.
    if (t.size() >= 2 && hasDrivePrefix(t)) {
        t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    }
    const bool root = t[0] == '/';
    std::vector<std::string> names;
    // Records whether the last piece was a "." or a ".." that removed a name. Such a path names a
    // folder and keeps a closing slash: "a/b/.." leaves the names [a] and gives "a/".
    bool trailing = false;
    size_t i = 0;
    while (i < t.size()) {
        // Skipping runs of slashes makes "a//b" equal to "a/b".
        while (i < t.size() && t[i] == '/') {
            ++i;
        }
        if (i >= t.size()) {
            break;
        }
        size_t end = t.find('/', i);
        if (end == std::string::npos) {
            end = t.size();
        }
        std::string name = t.substr(i, end - i);
        i = end;
        trailing = false;
        if (name == ".") {
            trailing = true;
        } else if (name == "..") {
            // A ".." cancels only a real name. In a relative path with nothing left to cancel it
            // is kept, so "a/../../b" becomes "../b".
            if (!names.empty() && names.back() != "..") {
                names.pop_back();
                trailing = true;
            } else if (names.empty() && root) {
                // ".." above the root stays at the root.
            } else {
                names.push_back(name);
            }
        } else {
            names.push_back(name);
        }
    }
    std::string out = root ? "/" : "";
    for (size_t k = 0; k < names.size(); ++k) {
        if (k != 0) {
            out += '/';
        }
        out += names[k];
    }
    if (trailing && !names.empty() && names.back() != "..") {
        out += '/';
    }
    if (out.empty()) {
        out = ".";
    }
    return out;
}

}  // namespace

Path Path::createPath(const std::string& text) { return Path(text); }

Path Path::normalize(const std::string& text) { return Path(normalizeText(text)); }

// Backslashes are converted before normalizing because normalizeText separates names only at "/".
// With the flag set, "c:\a\..\b" becomes "C:/b"; without it, a backslash stays part of a name.
Path Path::createOsPath(const std::string& text, bool backslashes) {
    std::string t = text;
    if (backslashes) {
        for (char& c : t) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    return normalize(t);
}

// Compares text only and normalizes neither argument first, so both should already be in the same
// form. An empty Path means that path is not below base, or is base itself.
Path Path::relative(const Path& path, const Path& base) {
    if (base.m_text.empty()) {
        return Path();
    }
    // The closing slash keeps "/ab" from counting as a child of "/a". The root already ends in one
    // and must not get a second.
    const std::string prefix = base.m_text == "/" ? "/" : base.m_text + "/";
    if (path.m_text.compare(0, prefix.size(), prefix) != 0) {
        return Path();
    }
    return normalize(path.m_text.substr(prefix.size()));
}

std::string Path::normalized() const { return normalizeText(m_text); }

bool Path::exists() const {
    const std::string n = normalized();
    if (::access(n.c_str(), F_OK) == 0) {
        return true;
    }
    // Only ENOENT means "no". Other errors, such as a folder that may not be searched, leave the
    // question open and are thrown. access follows links, so a dangling symbolic link counts as
    // absent.
    if (errno == ENOENT) {
        return false;
    }
    throwErrnoError("%s:%d(%u) access file failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
}

bool Path::isAbsPath() const { return (!m_text.empty() && m_text[0] == '/') || hasDrivePrefix(m_text); }

bool Path::isRoot() const { return m_text == "/" || isBareDrive(m_text); }

// Matches the folder name only as a whole path component, with either slash as its border. In
// "x@TarvZaVad/@TarvZaVad" the first hit fails because of the "x" before it, and the search goes
// on to the second.
bool Path::isInTarvZaVad() const {
    const std::string name = kTarvZaVadFolder;
    size_t pos = 0;
    while ((pos = m_text.find(name, pos)) != std::string::npos) {
        const bool startOk = pos == 0 || m_text[pos - 1] == '/' || m_text[pos - 1] == '\\';
        const size_t end = pos + name.size();
        const bool endOk = end == m_text.size() || m_text[end] == '/' || m_text[end] == '\\';
        if (startOk && endOk) {
            return true;
        }
        pos += 1;
    }
    return false;
}

namespace {

// Must stay above the #undef below, so that basename here is still the POSIX variant.
Path posixPart(const std::string& text, bool wantDir) {
    // The POSIX functions may change their argument and return a pointer into it. They therefore
    // get a private copy, and the result is held in a std::string before that copy is freed.
    char* copy = ::strdup(text.c_str());
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::string out = wantDir ? ::dirname(copy) : ::basename(copy);
    std::free(copy);
    return Path::createPath(out);
}

}  // namespace

// libgen.h maps basename to its POSIX variant by a macro, which would rename
// the member below.
#undef basename

Path Path::dirname() const {
    if (m_text.empty()) {
        return Path(".");
    }
    // These texts are their own parent. A bare drive needs the check because POSIX dirname sees
    // "C:" as a plain name and would answer ".".
    if (m_text == "." || m_text == "/" || isBareDrive(m_text)) {
        return Path(m_text);
    }
    return posixPart(m_text, true);
}

Path Path::basename() const {
    if (m_text.empty()) {
        return Path(".");
    }
    if (m_text == "." || m_text == "/" || isBareDrive(m_text)) {
        return Path(m_text);
    }
    return posixPart(m_text, false);
}

// The result includes the dot: "a.tar.gz" gives ".gz", and a text without a dot gives an empty
// string.
std::string Path::extension() const {
    size_t dot = m_text.rfind('.');
    return dot == std::string::npos ? std::string() : m_text.substr(dot);
}

std::vector<Path> Path::split() const {
    std::vector<Path> out;
    if (m_text.empty()) {
        return out;
    }
    if (m_text == "/") {
        out.push_back(Path("/"));
        return out;
    }
    std::vector<std::string> pieces = fmt::split(m_text, "/", true);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // An empty first piece is the text before a leading slash; it becomes "/" so that the
        // pieces still show the path was absolute.
        out.push_back(Path(i == 0 && pieces[i].empty() ? std::string("/") : pieces[i]));
    }
    return out;
}

std::string Path::win_str() const {
    std::string copy = m_text;
    for (char& c : copy) {
        if (c == '/') {
            c = '\\';
        }
    }
    // A single leading backslash is doubled to form a network path: "/srv/a" becomes "\\srv\a".
    // Drive paths such as "C:/a" only have their slashes turned.
    if (copy.size() >= 2 && copy[0] == '\\' && copy[1] != '\\' && copy[1] != '/') {
        return "\\\\" + copy.substr(1);
    }
    return copy;
}

// Puts a slash between the two parts, unlike append. An absolute argument does not replace the
// current path but goes below it: "/a" joined with "/b" gives "/a/b".
Path& Path::join(const Path& other) {
    const std::string& o = other.m_text;
    if (m_text.empty()) {
        m_text = o;
    } else if (o.empty() || o == ".") {
        return *this;
    } else if (o[0] == '/') {
        return append(other);
    } else if (m_text == ".") {
        m_text = o;
    } else if (m_text == "/") {
        m_text += o;
    } else {
        m_text += "/" + o;
    }
    m_text = normalizeText(m_text);
    return *this;
}

Path& Path::join(const std::string& other) { return join(normalize(other)); }

// Adds the text with no separator of its own, so "/a" with "/b" gives "/a/b" but "/a" with "b"
// gives "/ab". A bare drive is the exception and gets the slash: "C:" with "b" gives "C:/b".
Path& Path::append(const Path& other) {
    const std::string& o = other.m_text;
    if (o.size() >= 2 && hasDrivePrefix(o)) {
        throw std::invalid_argument("append a drive path");
    }
    if (m_text.empty()) {
        m_text = o;
    } else if (o.empty()) {
        return *this;
    } else if (m_text == ".") {
        // Dropping the slash keeps the result relative: "." with "/b" gives "b", and "." with "/"
        // stays ".".
        if (o[0] == '/') {
            m_text = o.substr(1);
            if (m_text.empty()) {
                m_text = ".";
            }
        } else {
            m_text = o;
        }
    } else if (isBareDrive(m_text)) {
        if (o == "/" || o == ".") {
            return *this;
        }
        m_text += o[0] == '/' ? o : "/" + o;
    } else {
        m_text += o;
    }
    m_text = normalizeText(m_text);
    return *this;
}

Path& Path::append(const std::string& other) { return append(normalize(other)); }

// Plain text joining with no separator and no normalizing, for adding a suffix to a name. The
// string overload does not normalize its argument either.
Path& Path::concat(const Path& other) {
    m_text += other.m_text;
    return *this;
}

Path& Path::concat(const std::string& other) {
    m_text += other;
    return *this;
}

Path& Path::removeExtension() {
    size_t dot = m_text.rfind('.');
    if (dot != std::string::npos) {
        m_text.erase(dot);
    }
    return *this;
}

// Creates the file if needed, then sets its mode and times. Existing content is kept because the
// open does not truncate.
Path& Path::touch(uint16_t mode, bool allowExisting) {
    if (!allowExisting && exists()) {
        throw exception::InvalidArgument("[%u]%s:%d touch file is existed.", pidU(), __FILE__, __LINE__);
    }
    const std::string n = normalized();
    // O_NONBLOCK keeps the open from waiting on a FIFO without a reader. The file starts as 0600,
    // so it is never more open than that before chmod sets the requested mode, which the umask
    // does not reduce.
    int fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // A folder cannot be opened for writing and reports EISDIR, yet its mode and times can still
    // be set, so these errors let the work go on with fd at -1.
    if (fd < 0 && errno != EISDIR && errno != EINVAL && errno != EPERM) {
        throwErrnoError("%s:%d(%u) open file failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
    // Closes the descriptor on the throwing paths below as well; the check covers the tolerated
    // open failures.
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } closer{fd};
    if (::chmod(n.c_str(), mode) != 0) {
        throwErrnoError("%s:%d(%u) change mode failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
    if (::utimes(m_text.c_str(), nullptr) != 0) {
        throwErrnoError("%s:%d(%u) set modified time failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
    return *this;
}

void Path::unlink() const {
    if (::unlink(normalized().c_str()) != 0) {
        throwErrnoError("%s:%d(%u) unlink failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
}

void Path::chown(uint32_t uid, uint32_t gid) const {
    if (::chown(normalized().c_str(), uid, gid) != 0) {
        throwErrnoError("%s:%d(%u) chown failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
}

// Follows symbolic links and reports on their target, whereas lstat reports on the link itself.
void Path::stat(struct ::stat& st) const {
    if (::stat(normalized().c_str(), &st) != 0) {
        throwErrnoError("%s:%d(%u) stat failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
}

void Path::lstat(struct ::stat& st) const {
    if (::lstat(normalized().c_str(), &st) != 0) {
        throwErrnoError("%s:%d(%u) lstat failed. path=[%s]", __FILE__, __LINE__, pidU(), m_text.c_str());
    }
}

}  // namespace tarvsfb
