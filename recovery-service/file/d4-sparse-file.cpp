/*
 * Keeps the local image file in step with three records in memory: the bitmap of blocks that hold
 * data, the ranges served and the ranges missed. A write sets bits, the readiness checks consult
 * them, and a read adds to the served ranges. recycle() then works through both sets of ranges,
 * punching holes and clearing the bits so that a hole is not taken for data. open() has to succeed
 * first, since it sets the size and bitmap the others measure against.
 */
#include "recovery-service/file/d4-sparse-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/lib/log/logger.h"

namespace fieldkeep {

namespace {
const char* const kComponent = "default_component";

bool overlaps(const RestoredBlock& a, const RestoredBlock& b) {
    // Touching ranges do not overlap: for [0, 4) and [4, 8) the test is 4 < 4. The default
    // reserved block [0, 0) overlaps nothing, so without a reservation every range can be
    // recycled.
    return std::max(a.start, b.start) < std::min(a.end, b.end);
}
}  // namespace

D4SparseFile::~D4SparseFile() {
    if (m_file.isValid()) close();
}

int D4SparseFile::open(const std::string& path, uint64_t size, BitmapInfo bitmap) {
    struct stat st {};
    // lstat looks at the name itself, so a symlink whose target is gone is found and removed too.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to unlink file '%s', error: %d", path.c_str(), errno);
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: a name planted after the unlink (a symlink
    // included) makes the open fail instead of being followed or reused.
    if (m_file.open(path, size, O_RDWR | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW, 0600) != 0) {
        // A valid descriptor here means the file was created but could not be given its size, so
        // it is ours to remove. When the open itself failed, whatever has that name is left alone.
        if (m_file.isValid()) {
            m_file.close();
            ::unlink(path.c_str());
        }
        return -1;
    }
    if (bitmap.byte_count == 0 || bitmap.block_size == 0 || !bitmap.bytes) {
        TARV_LOG(ERROR, kComponent, "data ready bitmap invalid, block size 0\n");
        m_file.close();
        ::unlink(path.c_str());
        return -1;
    }
    m_path = path;
    m_size = size;
    m_bitmap = std::move(bitmap);
    return 0;
}

void D4SparseFile::addRange(RangeSet& set, uint64_t start, uint64_t end) {
    if (start >= end) return;
    // The ranges are disjoint, so only the one just before this position can reach back over
    // start; followers are absorbed while they begin at or before end. Adding [4, 6) to [0, 4) and
    // [6, 8) leaves the single range [0, 8).
    auto it = set.upper_bound(start);
    if (it != set.begin()) {
        auto before = std::prev(it);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            // Erasing from a map leaves other iterators valid, so `it` still points at the next
            // range.
            set.erase(before);
        }
    }
    while (it != set.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = set.erase(it);
    }
    set.emplace(start, end);
}

std::list<RestoredBlock> D4SparseFile::toList(const RangeSet& set) {
    std::list<RestoredBlock> list;
    for (const auto& [start, end] : set)
        list.emplace_back(start, end);
    return list;
}

ssize_t D4SparseFile::read(void* buffer, uint64_t offset, size_t length) {
    if (length <= UINT64_MAX - offset) addRange(m_restored, offset, offset + length);
    if (m_file.seek(offset, SEEK_SET) != 0) return -1;
    return m_file.read(buffer, length);
}

ssize_t D4SparseFile::write(const void* buffer, uint64_t offset, size_t length) {
    if (m_file.seek(offset, SEEK_SET) != 0) return -1;
    const ssize_t n = m_file.write(buffer, length);
    if (n < 0) return -1;
    // Reached only after a whole write, so a failed one makes nothing ready. Every block touched
    // is marked, even if covered in part: one byte written makes its whole block ready.
    m_bitmap.mark(offset, length, true);
    return n;
}

bool D4SparseFile::blockEnd(uint64_t offset, uint64_t end, const char* what, uint64_t& blocks) const {
    const uint64_t B = m_bitmap.block_size;
    // The block one past the range's last is at most the bitmap's bit count:
    // a range ending exactly at the disk's end is inside.
    bool inside = B != 0 && end >= offset && end <= m_size;
    if (inside) {
        // Rounded up to take in a partly covered last block: with 4096-byte blocks, a range ending
        // at 4097 gives 2, for blocks 0 and 1.
        blocks = end / B + (end % B != 0 ? 1 : 0);
        inside = blocks <= m_bitmap.bitCount();
    }
    if (!inside)
        TARV_LOG(INFO, kComponent, "request block %s: %llu, %s: %llu is greater than that in bitmap (length: %llu)",
                 what[0] == 'o' ? "offset" : "start", (unsigned long long)offset, what[0] == 'o' ? "length" : "end",
                 (unsigned long long)(what[0] == 'o' ? end - offset : end), (unsigned long long)m_bitmap.byte_count);
    return inside;
}

bool D4SparseFile::isDataReady(uint64_t offset, uint64_t length, bool record) {
    if (length > UINT64_MAX - offset) return false;
    uint64_t end = 0;
    // Ranges beyond the disk are refused before anything is recorded, so the missed set holds only
    // ranges that the bitmap covers.
    if (!blockEnd(offset, offset + length, "offset", end)) return false;
    const uint64_t first = offset / m_bitmap.block_size;
    for (uint64_t i = first; i < end; ++i) {
        if (!m_bitmap.test(i)) {
            // The whole range asked for is recorded, its ready blocks included; recycleMissed()
            // later tells the two kinds apart.
            if (record) addRange(m_missed, offset, offset + length);
            return false;
        }
    }
    return true;
}

uint64_t D4SparseFile::readyEnd(uint64_t offset, uint64_t limit) const {
    const uint64_t B = m_bitmap.block_size;
    limit = std::min(limit, m_size);
    if (B == 0 || offset >= limit) return offset;
    uint64_t block = offset / B;
    while (block * B < limit && m_bitmap.test(block))
        ++block;
    // The min cuts a last block that runs past the limit; the max covers a first block that is not
    // ready, whose start lies before offset. With 4096-byte blocks and block 5 not ready, offset
    // 20490 gives back 20490, not 20480.
    return std::max(offset, std::min(limit, block * B));
}

void D4SparseFile::setReservedBlock(const RestoredBlock& block) {
    TARV_LOG(INFO, kComponent, "Set reserved block [%llu, %llu], recycle precedure will skip this segment",
             (unsigned long long)block.start, (unsigned long long)block.end);
    m_reserved = block;
}

uint64_t D4SparseFile::getUsedLength(RestoredBlock block) const {
    uint64_t end = 0;
    if (block.end < block.start || !blockEnd(block.start, block.end, "start", end)) return 0;
    uint64_t count = 0;
    for (uint64_t i = block.start / m_bitmap.block_size; i < end; ++i)
        count += m_bitmap.test(i) ? 1 : 0;
    return count * m_bitmap.block_size;
}

void D4SparseFile::mergeIntervals(std::stack<RestoredBlock>& stack) {
    // Already sorted and merged; pushed onto what the stack holds, merging as they come.
    for (const auto& [start, end] : m_restored) {
        // A touching range (top end equal to start) falls through to the branch that extends the
        // top; one already contained changes nothing.
        if (stack.empty() || stack.top().end < start) {
            stack.push(RestoredBlock(start, end));
        } else if (stack.top().end < end) {
            stack.top().end = end;
        }
    }
    m_restored.clear();
}

// Walks the range in runs of equal readiness. With 4096-byte blocks, range [0, 12288) and only
// block 0 not ready, [0, 4096) goes to rest, [4096, 12288) is punched and 8192 is returned.
uint64_t D4SparseFile::recycleMissed(const RestoredBlock& range, std::vector<RestoredBlock>& rest) {
    const uint64_t B = m_bitmap.block_size;
    const uint64_t last = range.end / B + (range.end % B != 0 ? 1 : 0);
    uint64_t freed = 0;
    for (uint64_t block = range.start / B; block < last;) {
        const bool ready = m_bitmap.test(block);
        uint64_t runEnd = block + 1;
        while (runEnd < last && m_bitmap.test(runEnd) == ready)
            ++runEnd;
        // Clipped, because the range may begin or end inside a block.
        const RestoredBlock run(std::max(range.start, block * B), std::min(range.end, runEnd * B));
        if (ready) {
            const int punched = m_file.punchHole(run.start, run.end - run.start);
            m_bitmap.mark(run.start, run.end - run.start, false);
            if (punched == 0) freed += (runEnd - block) * B;
        } else {
            rest.push_back(run);
        }
        block = runEnd;
    }
    return freed;
}

// Served ranges go first. Their bits are cleared on the way, so a missed range that was also
// served has no ready blocks left in the second pass and is not punched twice.
uint64_t D4SparseFile::recycle() {
    uint64_t freed = 0;
    std::stack<RestoredBlock> merged;
    mergeIntervals(merged);
    while (!merged.empty()) {
        const RestoredBlock b = merged.top();
        merged.pop();
        // One shared byte is enough to keep the whole range; it is not split at the edge of the
        // reserved block.
        if (overlaps(b, m_reserved)) {
            TARV_LOG(DEBUG, kComponent, "Keep restored block [%llu, %llu] and push back to RestoredBlock list",
                     (unsigned long long)b.start, (unsigned long long)b.end);
            addRange(m_restored, b.start, b.end);
            continue;
        }
        const int punched = m_file.punchHole(b.start, b.end - b.start);
        // Not ready any more even when the punch failed: never served again.
        m_bitmap.mark(b.start, b.end - b.start, false);
        if (punched == 0) freed += b.end - b.start;
    }
    for (auto it = m_missed.begin(); it != m_missed.end();) {
        const RestoredBlock missed(it->first, it->second);
        // Nothing in it has been fetched since it was asked for, so it waits for a later recycle.
        if (getUsedLength(missed) == 0) {
            ++it;
            continue;
        }
        if (overlaps(missed, m_reserved)) {
            TARV_LOG(DEBUG, kComponent, "Keep restored block [%llu, %llu]", (unsigned long long)missed.start,
                     (unsigned long long)missed.end);
            ++it;
            continue;
        }
        // `missed` is a copy, so it outlives the entry erased here.
        it = m_missed.erase(it);
        std::vector<RestoredBlock> rest;
        freed += recycleMissed(missed, rest);
        // Inside the erased range: no neighbour to merge with, and `it` stays valid.
        for (const RestoredBlock& r : rest)
            m_missed.emplace(r.start, r.end);
    }
    return freed;
}

uint64_t D4SparseFile::size() const {
    struct stat st {};
    if (::stat(m_path.c_str(), &st) != 0) {
        TARV_LOG(ERROR, kComponent, "fail to get size: %s", m_path.c_str());
        return 0;
    }
    return uint64_t(st.st_size);
}

void D4SparseFile::close() {
    m_file.close();
    if (m_path.empty()) return;
    if (::unlink(m_path.c_str()) != 0)
        TARV_LOG(ERROR, kComponent, "Failed to unlink file '%s', error: %d", m_path.c_str(), errno);
    // Forgetting the path keeps a second close() from removing a file created there later.
    m_path.clear();
}

}  // namespace fieldkeep
