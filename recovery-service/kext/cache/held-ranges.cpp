/*
 * Keeps ranges of an image in a data file and serves reads and writes that fall on them.
 * DataFileCache walks the ranges through forEachHeld and turns an image offset into a file
 * position with each range's file_offset. The stream m_data comes from createDataFile or
 * openExistingDataFile, one of which must succeed before a held range can be read or written; the
 * destructor closes it. writeAt and readAt do the file access, also for ImageCompare, which checks
 * cached bytes against the image.
 */
#include "recovery-service/kext/cache/held-ranges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/lib/log/logger.h"
#include "recovery-service/kext/cache/cache-file.h"

namespace {
const char* const kComponent = "default_component";
}  // namespace

namespace devcache {

// Succeeds only when all bytes are accepted. The seek before each transfer also meets the C rule
// that an update stream must be repositioned or flushed between reading and writing. Data may stay
// in the stdio buffer until a flush.
int writeAt(FILE* file, uint64_t pos, const char* data, uint64_t length) {
    if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0) {
        TARV_LOG(ERROR, kComponent, "fseek to %llu failed", static_cast<unsigned long long>(pos));
        return -1;
    }
    const size_t n = fwrite(data, 1, length, file);
    if (n != length) {
        TARV_LOG(ERROR, kComponent, "write: fwrite not match %zu %llu, errno = %d", n,
                 static_cast<unsigned long long>(length), errno);
        return -1;
    }
    return 0;
}

// A short read at the end of the file counts as failure, so callers never see a partly filled
// buffer reported as success.
int readAt(FILE* file, uint64_t pos, char* buffer, uint64_t want) {
    if (fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0) {
        TARV_LOG(ERROR, kComponent, "fseek to %llu failed", static_cast<unsigned long long>(pos));
        return -1;
    }
    const size_t n = fread(buffer, 1, want, file);
    if (n != want) {
        TARV_LOG(ERROR, kComponent, "read: fread not match %zu %llu, errno = %d", n,
                 static_cast<unsigned long long>(want), errno);
        return -1;
    }
    return 0;
}

// Both buffers are allocated once and reused by each piece, so one object can run only one
// comparison at a time.
ImageCompare::ImageCompare() : m_cached(new char[kStep]), m_disk(new char[kStep]) {}

// Gives -1 for a difference as well as for a failed read; only the log tells them apart. A length
// of 0 compares equal.
int ImageCompare::compare(FILE* cache, uint64_t cachePos, FILE* image, uint64_t diskPos, uint64_t length) {
    for (uint64_t done = 0; done < length; done += kStep) {
        // The last piece may be shorter: a length of two kStep plus 100 is compared as kStep,
        // kStep and 100 bytes.
        const uint64_t step = std::min(kStep, length - done);
        if (readAt(cache, cachePos + done, m_cached.get(), step) != 0 ||
            readAt(image, diskPos + done, m_disk.get(), step) != 0) {
            return -1;
        }
        if (memcmp(m_cached.get(), m_disk.get(), step) != 0) {
            TARV_LOG(ERROR, kComponent,
                     "ERR!!mem not same in image offset %llu, length %llu (cache offset %llu), in the piece at %llu",
                     static_cast<unsigned long long>(diskPos), static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(cachePos), static_cast<unsigned long long>(diskPos + done));
            return -1;
        }
    }
    return 0;
}

}  // namespace devcache

DataFileCache::DataFileCache(const std::string& indexPath, const std::string& dataPath)
    : m_index_path(indexPath), m_data_path(dataPath) {}

DataFileCache::~DataFileCache() { closeDataFile(); }

void DataFileCache::closeDataFile() {
    if (m_data != nullptr) {
        fclose(m_data);
        // Cleared so that a second call, such as the one from the destructor, does not close the
        // stream twice.
        m_data = nullptr;
    }
}

int DataFileCache::createDataFile(uint64_t size) {
    closeDataFile();
    // Removing the name first gives a fresh file instead of truncating the old one, and clears a
    // symlink that openPrivate would refuse.
    unlink(m_data_path.c_str());
    m_data = devcache::openPrivate(m_data_path, "wb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openFile: data file failed, %d", errno);
        return -1;
    }
    if (size == 0) return 0;
    // Sparse: only the last byte is written.
    const char zero = 0;
    if (devcache::writeAt(m_data, size - 1, &zero, 1) != 0 || fflush(m_data) != 0) {
        TARV_LOG(ERROR, kComponent, "openFile: extending the data file to %llu bytes failed, errno = %d",
                 static_cast<unsigned long long>(size), errno);
        return -1;
    }
    return 0;
}

// Asks the filesystem, not the stream, so bytes still in the stdio buffer are not counted. `size`
// is left unchanged on failure.
int DataFileCache::dataFileSize(uint64_t& size) {
    struct stat st {};
    if (lstat(m_data_path.c_str(), &st) != 0) {
        TARV_LOG(ERROR, kComponent, "openDataFile: stat failed");
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int DataFileCache::openExistingDataFile() {
    closeDataFile();
    // "rb+" neither creates nor truncates, so a missing file is an error and existing data
    // survives.
    m_data = devcache::openPrivate(m_data_path, "rb+");
    if (m_data == nullptr) {
        TARV_LOG(ERROR, kComponent, "openDataFile: data file failed, %d", errno);
        return -1;
    }
    return 0;
}

// Updates only the parts of the request that are already held. Bytes outside the held ranges are
// skipped and still give 0, so success does not mean that everything was stored.
int DataFileCache::write(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    if (!countRequest(m_stat.write_stat, length, data, "write")) return -1;
    if (beforeWrite(offset, length) != 0) return -1;
    // A request running past the 64-bit range is cut off at UINT64_MAX, since a wrapped end would
    // miss every range.
    const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
    const bool inOrder = heldInOrder();
    int rc = 0;
    forEachHeld([&](const HeldRange& held) {
        // With ascending ranges, one that starts at or after the end means no later one can match.
        if (inOrder && held.offset >= end) return false;
        const uint64_t start = std::max(offset, held.offset);
        const uint64_t stop = std::min(end, held.offset + held.length);
        if (start >= stop) return true;
        if (m_data == nullptr) {
            TARV_LOG(ERROR, kComponent, "write: data file is not open");
            rc = -1;
            return false;
        }
        // Example: a write at 100 of 50 bytes meets a range at 120 of 80 bytes with file_offset
        // 1000. start is 120 and stop 150, so 30 bytes from data + 20 go to file position 1000.
        const uint64_t at = start - held.offset + held.file_offset;
        if (devcache::writeAt(m_data, at, data + (start - offset), stop - start) != 0) {
            rc = -1;
            return false;
        }
        // Counted for each range touched, so a single request across two ranges adds two hits.
        m_stat.write_stat.hit_count++;
        m_stat.write_stat.hit_length += stop - start;
        return true;
    });
    if (rc != 0) return rc;
    if (m_data != nullptr) fflush(m_data);
    return 0;
}

// Gives 1 on a hit, 0 on a miss and -1 on failure. A hit needs one range that covers the whole
// request; a request spread over two neighbouring ranges is a miss.
int DataFileCache::readRange(uint64_t offset, uint64_t length, uint64_t bufferSize, uint64_t& got, char* buffer) {
    got = 0;
    if (!countRequest(m_stat.read_stat, length, buffer, "read")) return -1;
    if (offset + length < offset) return 0;
    const bool inOrder = heldInOrder();
    int rc = 0;
    forEachHeld([&](const HeldRange& held) {
        if (inOrder && held.offset > offset) return false;
        if (offset < held.offset || offset + length > held.offset + held.length) return true;
        if (m_data == nullptr) {
            TARV_LOG(ERROR, kComponent, "read: data file is not open");
            rc = -1;
            return false;
        }
        // Reads on to the end of the range as far as the buffer allows, so `got` can exceed
        // `length`. For 10 bytes at 100 in a range from 0 to 4096 with a 512-byte buffer, 512
        // bytes are returned, yet hit_length grows by 10.
        const uint64_t want = std::min(held.offset + held.length - offset, bufferSize);
        if (devcache::readAt(m_data, offset - held.offset + held.file_offset, buffer, want) != 0) {
            rc = -1;
            return false;
        }
        m_stat.read_stat.hit_count++;
        m_stat.read_stat.hit_length += length;
        got = want;
        rc = 1;
        return false;
    });
    return rc;
}

// Stores nothing: a non-null buffer is accepted and left unread, and null is reported as a
// caller's mistake.
int DataFileCache::update(uint64_t seq, uint64_t offset, uint64_t length, const char* data) {
    (void)seq;
    (void)offset;
    (void)length;
    if (data == nullptr) {
        TARV_LOG(ERROR, kComponent, "Get update for cache but buffer is null, please check usage");
        return -1;
    }
    return 0;
}
