/*
 * Loads, checks and replaces index files made of fixed-size records. On the way in,
 * loadIndexRecords reads the bytes with readIndexBytes, cuts them up with splitIndexRecords and
 * hands the result to the validator its caller chose. On the way out, appendRecord builds the
 * bytes and replaceIndexFile swaps them into place. Both directions open files through
 * openPrivate. The functions share no state: the helpers report trouble as text in `error`, and
 * loadIndexRecords logs it.
 */
#include "recovery-service/kext/cache/cache-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/lib/log/logger.h"

namespace devcache {

FILE* openPrivate(const std::string& path, const char* mode) {
    const std::string m(mode);
    // fopen has no portable way to ask for O_NOFOLLOW, so the mode is translated to open flags by
    // hand and given to fdopen later. O_NOFOLLOW guards the last path component only; symlinks
    // among the parents are still followed.
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (m == "rb" || m == "r") {
        flags |= O_RDONLY;
    } else if (m == "rb+" || m == "r+") {
        flags |= O_RDWR;
    } else if (m == "wb" || m == "w") {
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    } else if (m == "wb+" || m == "w+") {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking only for the open itself, so a fifo planted at the path cannot hang us.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Cache files are plain files; anything else planted at the path is refused.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        // close may change errno, so the reason fdopen failed is put back for the caller.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return stream;
}

// Walks the path one prefix at a time and creates what is missing: "/a/b" is handled as "/a", then
// "/a/b", where find returns npos and the loop ends. Folders that already exist keep their mode.
int makePrivateFolder(const std::string& path) {
    if (path.empty()) return -1;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        const size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        struct stat st {};
        if (lstat(partial.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // Parents above the cache folder may be symlinks; the folder itself may not.
            if (next == std::string::npos || !S_ISLNK(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the folder between lstat and
        // mkdir. The check after the loop then decides whether the final path is a real directory.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int loadIndexRecords(const std::string& path, size_t recordSize, IndexCheck check, std::vector<IndexRecord>& records) {
    records.clear();
    std::string bytes, error;
    if (readIndexBytes(path, bytes, error) != 0) {
        TARV_LOG(ERROR, "default_component", "%s", error.c_str());
        return -1;
    }
    // A torn rest fails the load but keeps the whole records before it.
    int torn = 0;
    if (splitIndexRecords(bytes, recordSize, records, error) != 0) {
        TARV_LOG(ERROR, "default_component", "%s", error.c_str());
        torn = 1;
    }
    // The check also runs after a torn load, because the records kept must form a valid index by
    // themselves.
    if (check(records, error) != 0) {
        TARV_LOG(ERROR, "default_component", "%s", error.c_str());
        records.clear();
        return -1;
    }
    return torn;
}

int readIndexBytes(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    FILE* file = openPrivate(path, "rb");
    if (file == nullptr) {
        error = "openIndexFile: fopen failed, " + std::to_string(errno);
        return -1;
    }
    if (fseeko(file, 0, SEEK_END) != 0) {
        error = "openIndexFile: fseek failed, " + std::to_string(errno);
        fclose(file);
        return -1;
    }
    const off_t size = ftello(file);
    // ftello gives -1 on failure, so the sign is tested before the size is cast to unsigned below.
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        error = "openIndexFile: fseek failed, " + std::to_string(errno);
        fclose(file);
        return -1;
    }
    // Tested before the resize, so an oversized file never causes a matching allocation.
    if (static_cast<uint64_t>(size) > kMaxIndexBytes) {
        error = "openIndexFile: index of " + std::to_string(size) + " bytes is too large";
        fclose(file);
        return -1;
    }
    bytes.resize(static_cast<size_t>(size));
    // An empty file is a valid index and yields no bytes. Any other short read is an error, for
    // example when the file shrank after it was measured.
    const size_t rc = size == 0 ? 0 : fread(bytes.data(), 1, bytes.size(), file);
    if (rc != bytes.size()) {
        error = "openIndexFile: fread failed, rc = " + std::to_string(rc) + ", errno = " + std::to_string(errno);
        bytes.clear();
        fclose(file);
        return -1;
    }
    fclose(file);
    return 0;
}

int replaceIndexFile(const std::string& path, const std::string& bytes, std::string& error) {
    const std::string temp = path + ".tmp";
    // Clears a leftover from an interrupted run. It also removes a symlink at that name, which
    // openPrivate would refuse to open.
    unlink(temp.c_str());
    FILE* file = openPrivate(temp, "wb");
    if (file == nullptr) {
        error = "flushIndexFile: fopen failed, " + std::to_string(errno);
        return -1;
    }
    const size_t rc = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), file);
    // The order matters: fflush hands the stdio buffer to the kernel and fsync puts it on disk,
    // all before the rename. Renaming earlier could leave an incomplete file under the real name
    // after a crash.
    const bool written = rc == bytes.size() && fflush(file) == 0 && fsync(fileno(file)) == 0;
    const int saved = errno;
    // fclose comes first in the condition so that the stream is closed even when writing has
    // already failed.
    if (fclose(file) != 0 || !written) {
        error = "flushIndexFile: fwrite failed, rc = " + std::to_string(rc) + ", errno = " + std::to_string(saved);
        unlink(temp.c_str());
        return -1;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = "flushIndexFile: rename failed, " + std::to_string(errno);
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

namespace {
// Usage is kept as a signed 64-bit count, so no index may hold more bytes than that.
constexpr uint64_t kMaxHeldBytes = static_cast<uint64_t>(INT64_MAX);

// memcpy is used because a position inside the byte string need not be aligned for a 64-bit load.
uint64_t loadU64(const char* p) {
    uint64_t v = 0;
    memcpy(&v, p, sizeof(v));
    return v;
}
}  // namespace

int splitIndexRecords(const std::string& bytes, size_t recordSize, std::vector<IndexRecord>& records,
                      std::string& error) {
    records.clear();
    if (recordSize != 16 && recordSize != 24) {
        error = "openIndexFile: bad record size";
        return -1;
    }
    // Rounds down to whole records: 40 bytes at record size 16 give 32, so two records are kept
    // and the 8 bytes left over are reported as torn.
    const size_t whole = bytes.size() - bytes.size() % recordSize;
    records.reserve(whole / recordSize);
    for (size_t at = 0; at < whole; at += recordSize) {
        IndexRecord r;
        r.offset = loadU64(bytes.data() + at);
        r.length = loadU64(bytes.data() + at + 8);
        if (recordSize == 24) r.cache_offset = loadU64(bytes.data() + at + 16);
        // An unsigned sum that wraps comes out smaller than its operand. Refusing it here lets the
        // validators add offset and length without checking again.
        if (r.offset + r.length < r.offset) {
            error = "openIndexFile: record " + std::to_string(at / recordSize) + " overflows";
            records.clear();
            return -1;
        }
        records.push_back(r);
    }
    // A torn last write leaves a short rest: the whole records before it stay.
    if (whole != bytes.size()) {
        error = "openIndexFile: last section size not match";
        return -1;
    }
    return 0;
}

int checkIntervalIndex(const std::vector<IndexRecord>& records, std::string& error) {
    uint64_t sum = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const IndexRecord& r = records[i];
        // Each record's data must start where the previous data ended: lengths 10, 0 and 5 need
        // cache offsets 0, 10 and 10. The limit is tested by subtraction, which cannot wrap
        // because sum never exceeds kMaxHeldBytes.
        if (r.cache_offset != sum || r.length > kMaxHeldBytes - sum) {
            error = "openIndexFile: record " + std::to_string(i) + " does not follow the data before it";
            return -1;
        }
        sum += r.length;
        if (r.length != 0) ranges.emplace_back(r.offset, r.offset + r.length);
    }
    // Records may be stored in any offset order, so a sorted copy is used, in which comparing
    // neighbours is enough to find an overlap. Ranges that merely touch, such as 0 to 10 and 10 to
    // 20, pass.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            error = "openIndexFile: ranges overlap";
            return -1;
        }
    }
    return 0;
}

int checkSmallWriteIndex(const std::vector<IndexRecord>& records, std::string& error) {
    uint64_t usage = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].length == 0 || records[i].length > kMaxHeldBytes - usage) {
            error = "openIndexFile: range " + std::to_string(i) + " has a bad length";
            return -1;
        }
        usage += records[i].length;
        // File order counts here and nothing is sorted. With <= a touching range is refused too:
        // after offset 0, length 10, the next record may start at 11 but not at 10.
        if (i > 0 && records[i].offset <= records[i - 1].offset + records[i - 1].length) {
            error = "openIndexFile: range " + std::to_string(i) + " is out of order or overlaps";
            return -1;
        }
    }
    return 0;
}

// Slots may come in any order, and the set catches a repeated start offset. Only equal starts are
// compared, not the extents of the slots.
int checkLruIndex(const std::vector<IndexRecord>& records, std::string& error) {
    std::set<uint64_t> offsets;
    uint64_t usage = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const IndexRecord& r = records[i];
        if (r.length == 0 || r.length > kMaxHeldBytes - usage) {
            error = "openIndexFile: slot " + std::to_string(i) + " has a bad length";
            return -1;
        }
        usage += r.length;
        if (!offsets.insert(r.offset).second) {
            error = "openIndexFile: slot offset " + std::to_string(r.offset) + " twice";
            return -1;
        }
    }
    return 0;
}

// Writes the layout splitIndexRecords reads, so both must change together. A size other than 24
// leaves out cache_offset.
void appendRecord(std::string& out, const IndexRecord& record, size_t recordSize) {
    out.append(reinterpret_cast<const char*>(&record.offset), 8);
    out.append(reinterpret_cast<const char*>(&record.length), 8);
    if (recordSize == 24) out.append(reinterpret_cast<const char*>(&record.cache_offset), 8);
}

}  // namespace devcache
