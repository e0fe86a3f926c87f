/*
 * Keeps a local sparse copy of the disk image filled from the NAS, so that reads can be answered
 * from it. The prefetch thread opens the data channel, marks blocks without data as ready, then
 * works through the disk in segments: missing blocks become reads sent ahead, and their answers
 * pass through a writer thread into the file. A second thread watches free space, recycles the
 * file or halts the runner. Readers, writer and checker share the file, its opened flag and the
 * counters under m_mutex. A barrier holds the restore back until the first segment has been worked
 * through or prefetching gives up.
 */
#include "recovery-service/prefetch/prefetch-runner2.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/plist/property-list.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"
#include "recovery-service/prefetch/used-ranges.h"
#include "recovery-service/state/recovery-context.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComponent = "default_component";

// A hash of the thread's id, not the number the system shows for the thread; it is the key handed
// to the barrier.
uint64_t threadId() { return uint64_t(std::hash<std::thread::id>()(std::this_thread::get_id())); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

// Gives 0 to carry on, 1 when space should be given back, 2 when prefetching must stop. A check
// that cannot be made also gives 0, so a failing command does not end the prefetch.
int doFreeSpaceCheck(const std::string& container, const FreeSpaceThresholds& thresholds) {
    PropertyList list;
    CmdRunner runner;
    // A name that is not a disk identifier never reaches the command template; the empty command
    // then takes the same path as a command that failed.
    const std::string cmd = cmdcheck::isDiskIdentifier(container)
                                ? CommandTemplate::getInstance()->getFilledCommand("list-one-apfs-disk", container)
                                : std::string();
    if (cmd.empty() || runner.executeAndGetPropertyList(cmd, list, 1, 0, false) != 0) {
        TARV_LOG(ERROR, kComponent, "free space on disk '%s' error, just skip check", container.c_str());
        return 0;
    }
    const uint64_t free = list["Containers"][0]["CapacityFree"].asUInt64();
    const uint64_t total = list["Containers"][0]["CapacityCeiling"].asUInt64();
    // Missing entries would read as zero as well, so a zero is taken as no information rather than
    // as a full disk.
    if (free == 0 || total == 0) {
        TARV_LOG(WARNING, kComponent, "free space %llu, total space %llu", ull(free), ull(total));
        return 0;
    }
    uint64_t giveBack = 0, stop = 0;
    if (thresholds) {
        std::tie(giveBack, stop) = thresholds(total);
    } else {
        // Without thresholds the limit is 1% of the volume, at most 5 GiB: 256 GiB gives about
        // 2.56 GiB, while 1 TiB would give 10.24 GiB and gets 5 GiB.
        stop = total / 100 / (uint64_t(1) << 30) < 5 ? total / 100 : 0x140000000;
    }
    // The hard limit is tested first because free space below it is normally below the give-back
    // limit too, and 2 must win over 1.
    if (free < stop) {
        TARV_LOG(ERROR, kComponent, "free space not enough on '%s', free_space %llu, total space %llu",
                 container.c_str(), ull(free), ull(total));
        return 2;
    }
    return thresholds && free < giveBack ? 1 : 0;
}

std::string PrefetchRunner2::PrefetchSegment::str() const {
    std::ostringstream out;
    out << "[offset, length, attribute] = [" << offset << ", " << length << ", " << attribute << "]";
    return out.str();
}

PrefetchRunner2::PrefetchRunner2(int runnerId) : Runner(runnerId), m_recycle_timer(Recovery::RecycleTimer::RECYCLE) {}

PrefetchRunner2::PrefetchRunner2(int runnerId, const std::shared_ptr<RecoveryContext>& context)
    : PrefetchRunner2(runnerId) {
    m_context = context;
}

PrefetchRunner2::PrefetchRunner2(int runnerId, uint64_t start, uint64_t size, const std::string& imageName,
                                 const std::string& sparsePath, const std::string& container)
    : PrefetchRunner2(runnerId) {
    init(start, size, imageName, sparsePath, container);
}

// The barrier is released first, so that nobody is left waiting on a runner that no longer exists.
PrefetchRunner2::~PrefetchRunner2() {
    releaseBarrier();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.isOpen()) m_file.close();
}

// Call this before the runner starts: the recycle timer is replaced without taking m_mutex, under
// which the periodic check reads it.
void PrefetchRunner2::setTuning(const Tuning& tuning) {
    m_tuning = tuning;
    m_stream.setTimeout(tuning.timeout);
    m_stream.setStep(tuning.step);
    m_recycle_timer = Recovery::RecycleTimer(Recovery::RecycleTimer::RECYCLE, tuning.clock);
}

void PrefetchRunner2::setContext(const std::shared_ptr<RecoveryContext>& context) { m_context = context; }

// Sets what run() works on, so it has to come before the start. Dropping the channel makes the
// next read or opening begin afresh with these settings.
void PrefetchRunner2::init(uint64_t start, uint64_t size, const std::string& imageName, const std::string& sparsePath,
                           const std::string& container) {
    m_start = start;
    m_disk_size = size;
    m_image_name = imageName;
    m_stream.setImageName(imageName);
    m_sparse_path = sparsePath;
    m_container = container;
    m_stream.drop();
    TARV_LOG(INFO, kComponent, "Prefetch data container '%s', path '%s'", container.c_str(), sparsePath.c_str());
}

void PrefetchRunner2::setBarrier(fieldkeep::Barrier* barrier) {
    if (!barrier) return;
    std::lock_guard<std::mutex> lock(m_barrier_mutex);
    barrier->increase(threadId());
    m_barrier = barrier;
}

// Clearing the pointer makes further calls do nothing, so the several places that release the
// barrier signal it once at most.
void PrefetchRunner2::releaseBarrier() {
    std::lock_guard<std::mutex> lock(m_barrier_mutex);
    if (!m_barrier) return;
    m_barrier->signal(threadId());
    m_barrier = nullptr;
}

bool PrefetchRunner2::barrierHeld() {
    std::lock_guard<std::mutex> lock(m_barrier_mutex);
    return m_barrier != nullptr;
}

// The order matters: an exchange ended by abort() leads to a reopening that asks stopping(), which
// has to be true by then.
void PrefetchRunner2::halt() {
    stop();
    m_stream.abort();
}

bool PrefetchRunner2::stopping() const { return !isRunning() || RecoveryDataManager::getInstance().isServiceAbort(); }

void PrefetchRunner2::sleepStep() {
    m_stream.sleepStep([this] { return stopping(); });
}

CacheStat PrefetchRunner2::stat() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stat;
}

bool PrefetchRunner2::isOpened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
}

// Attribute 1 marks the part whose end releases the barrier; a disk no larger than
// kReservedSegment is that one part. The second part is measured from the start offset and may
// reach past the disk when that offset is not zero; chunkPlan cuts it there.
std::vector<PrefetchRunner2::PrefetchSegment> PrefetchRunner2::segments(uint64_t start, uint64_t size) {
    if (size <= kReservedSegment) return {{start, size, 1}};
    return {{start, kReservedSegment, 1}, {start + kReservedSegment, size - kReservedSegment, 2}};
}

// One bit for each block, rounded up to whole bytes: a disk of 20 blocks needs 3 bytes. The bytes
// start as zero, so every block counts as unused until the range list marks it.
BitmapInfo PrefetchRunner2::newBitmap(uint64_t size) {
    BitmapInfo bitmap;
    bitmap.block_size = usedBlockSize(size);
    bitmap.byte_count = size / (8 * bitmap.block_size) + (size % (8 * bitmap.block_size) != 0 ? 1 : 0);
    bitmap.bytes.reset(new char[bitmap.byte_count]());
    return bitmap;
}

// ---- data channel

int PrefetchRunner2::waitForConnection() {
    return m_stream.reconnect([this] { return stopping(); },
                              [this] {
                                  // The restore must not wait for a channel that may never open.
                                  if (!barrierHeld()) return;
                                  TARV_LOG(WARNING, kComponent,
                                           "[PrefetchRunner] prefetch channel not open, release the barrier");
                                  releaseBarrier();
                              });
}

void PrefetchRunner2::sendAlive() { m_stream.alive(); }

int PrefetchRunner2::closeConnection() { return m_stream.close(); }

// ---- sparse file

int PrefetchRunner2::getDeviceUsedBitmap(BitmapInfo& bitmap) {
    bitmap = newBitmap(m_disk_size);
    PObject list;
    if (fetchUsedRangeList(m_image_name, list, kComponent) != 0) return -1;
    return markUsedRangeList(list, m_disk_size, bitmap);
}

int PrefetchRunner2::initD4SparseFile() {
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Retrive used bitmap from SFB, dedup file path: %s, disk size: %llu",
             m_image_name.c_str(), ull(m_disk_size));
    // The bitmap arrives with used blocks set, whereas the sparse file wants ready blocks set,
    // hence the inversion below. A byte 0x05, two blocks with data, becomes 0xFA: those two are
    // still to be fetched and the other six are ready.
    BitmapInfo bitmap;
    if (getDeviceUsedBitmap(bitmap) != 0) {
        TARV_LOG(ERROR, kComponent, "[PrefetchRunner] getDeviceUsedBitmap failed");
        return -1;
    }
    // A block without data in the image counts as ready: it reads as zeros.
    for (uint64_t i = 0; i < bitmap.byte_count; ++i)
        bitmap.bytes[i] = char(~uint8_t(bitmap.bytes[i]));
    // The lock is taken only now because fetching the range list can take long; lookups made
    // meanwhile find m_opened false and return -1 instead of waiting.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file.open(m_sparse_path, m_disk_size, bitmap) != 0) {
        TARV_LOG(ERROR, kComponent, "[PrefetchRunner] Open sparse file failed, stop prefetch runner");
        return -1;
    }
    m_opened = true;
    return 0;
}

// Chunks are cut at the disk's size but not at the segment's end. With chunks of 4, a segment of
// 10 from 0 and a disk of 100, the plan is 0-4, 4-8 and 8-12; on a disk of 11 the last one is
// 8-11. The overlap with the next segment costs no second fetch, since missingRuns leaves out what
// is ready. A segment starting past the disk gives an empty plan.
std::vector<std::pair<uint64_t, uint64_t>> PrefetchRunner2::chunkPlan(const PrefetchSegment& segment, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> plan;
    const uint64_t end = segment.offset + segment.length;
    for (uint64_t p = segment.offset; p < size;) {
        const uint64_t c = p + kChunk < size ? kChunk : size - p;
        plan.emplace_back(p, c);
        if (p + c >= end) break;
        p += c;
    }
    return plan;
}

// Splits the range at block edges and joins neighbouring pieces that are not ready. With blocks of
// 4, the range 2-10 is looked at as 2-4, 4-8 and 8-10; if only the middle is ready, the runs are
// 2-4 and 8-10. An empty result means nothing to fetch, also when the file is not open.
std::vector<std::pair<uint64_t, uint64_t>> PrefetchRunner2::missingRuns(uint64_t offset, uint64_t length) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Most chunks of a disk hold no data: one look at the whole of it first.
    if (!m_opened || m_file.isDataReady(offset, length, false)) return runs;
    const uint64_t block = m_file.bitmap().block_size;
    const uint64_t end = offset + length;
    for (uint64_t p = offset; p < end;) {
        const uint64_t next = std::min(end, (p / block + 1) * block);
        if (!m_file.isDataReady(p, next - p, false)) {
            if (!runs.empty() && runs.back().first + runs.back().second == p)
                runs.back().second += next - p;
            else
                runs.emplace_back(p, next - p);
        }
        p = next;
    }
    return runs;
}

namespace {
// Writes answers into the sparse file on a thread of its own, in the order
// handed over, so that the next answer is received meanwhile. It holds at
// most `bound` bytes and one answer more.
class AnswerWriter {
public:
    AnswerWriter(uint64_t bound, std::function<bool(const Interval&)> write)
        : m_bound(bound), m_write(std::move(write)), m_thread([this] { loop(); }) {}
    // An early return of the owner still joins the thread here; destroying a joinable std::thread
    // would end the process.
    ~AnswerWriter() { finish(); }
    AnswerWriter(const AnswerWriter&) = delete;
    AnswerWriter& operator=(const AnswerWriter&) = delete;

    // Waits while the bytes held are at the bound; false once a write failed.
    bool push(Interval&& interval) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The bytes held are compared before the new ones are added: with a bound of 8 and 7 held,
        // an answer of 4 is accepted and makes 11. Testing the sum instead would block forever on
        // an answer larger than the bound.
        m_room.wait(lock, [this] { return m_failed || m_held < m_bound; });
        if (m_failed) return false;
        m_held += interval.length();
        m_queue.push_back(std::move(interval));
        m_ready.notify_one();
        return true;
    }
    // Writes what is held and ends the thread; false when a write failed.
    bool finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            m_ready.notify_one();
        }
        // The lock is released before the join because the loop needs it to empty the queue. A
        // second call, from the destructor, finds nothing to join.
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_failed;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return m_closed || !m_queue.empty(); });
            // Being closed is not enough to leave: the queue must also be empty, so answers pushed
            // before finish() are still handled.
            if (m_queue.empty()) return;
            Interval interval = std::move(m_queue.front());
            m_queue.pop_front();
            // Writing without the lock lets push() queue the next answer meanwhile. Reading
            // m_failed unlocked is fine here because no other thread changes it.
            lock.unlock();
            // After a failure nothing more is written: the runner is stopping.
            const bool ok = !m_failed && m_write(interval);
            lock.lock();
            // The length is given back only after the write, so the bytes being written count
            // against the bound.
            m_held -= interval.length();
            if (!ok) m_failed = true;
            m_room.notify_one();
        }
    }

    const uint64_t m_bound;
    const std::function<bool(const Interval&)> m_write;
    std::mutex m_mutex;
    std::condition_variable m_ready, m_room;
    std::deque<Interval> m_queue;
    uint64_t m_held = 0;
    bool m_closed = false;
    bool m_failed = false;
    std::thread m_thread;  // last: starts once the rest is built
};
}  // namespace

// Runs on the writer's thread. An answer that finds the file closed is dropped and counts as
// success; only a failed write stops the runner.
bool PrefetchRunner2::writeAnswer(const Interval& interval) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_stat.write_stat.total_count;
    m_stat.write_stat.total_length += interval.length();
    if (!m_opened || m_file.write(interval.bytes(), interval.startOffset(), interval.length()) >= 0) return true;
    // Logging and halting need none of the guarded state, so readers are not kept waiting for
    // them.
    lock.unlock();
    // The volume is full or failing: fetching more would only throw it away; reads go to the NAS.
    TARV_LOG(ERROR, kComponent,
             "[PrefetchRunner] write <offset, length> = <%llu, %llu> into the sparse file failed, "
             "stop prefetch runner",
             ull(interval.startOffset()), ull(interval.length()));
    halt();
    return false;
}

// Returns 0 when the segment is done or was interrupted, -1 when a read, a buffer or a write
// failed. Three stages overlap: runs are gathered into reads, up to a limit of reads wait for the
// NAS, and received answers wait for the writer.
int PrefetchRunner2::prefetchSegment(const PrefetchSegment& segment) {
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Start to prefetch data: %s", segment.str().c_str());
    const auto plan = chunkPlan(segment, m_disk_size);
    AnswerWriter writer(kWriteBehind, [this](const Interval& interval) { return writeAnswer(interval); });
    // NAS reads sent ahead of the answer taken next, answered in order: the
    // next ones go out while the NAS still sends the current one.
    std::deque<Interval> inFlight;
    uint64_t inFlightBytes = 0;
    int result = 0;
    const auto takeOldest = [&]() {
        // Answers arrive in sending order, so the front interval owns the buffer the next
        // receive() fills. It is kept in a local until then, because the stream writes through the
        // raw pointer given to send().
        Interval interval = std::move(inFlight.front());
        inFlight.pop_front();
        inFlightBytes -= interval.length();
        // Only a whole answer is data: a short one would be kept as ready zeros.
        if (m_stream.receive([this] { return stopping(); }) != ImageStream::Read::Ok) {
            TARV_LOG(ERROR, kComponent, "abort while disconnected");
            return -1;
        }
        // Waits when the writer is behind, which in turn holds back further sends and bounds the
        // memory in use.
        return writer.push(std::move(interval)) ? 0 : -1;
    };
    // The missing blocks gathered for the next read: runs that touch, up to kLongestRead.
    uint64_t gatherOffset = 0, gatherLength = 0;
    const auto sendGathered = [&]() {
        if (gatherLength == 0) return 0;
        TARV_LOG(DEBUG, kComponent, "[PrefetchRunner] Prefetch request <offset, length> = <%llu, %llu>",
                 ull(gatherOffset), ull(gatherLength));
        Interval interval = Interval::forFill(gatherOffset, gatherOffset + gatherLength);
        gatherLength = 0;
        if (!interval.hasBuffer()) {
            TARV_LOG(ERROR, kComponent, "abort while disconnected");
            return -1;
        }
        // The stream keeps this buffer's address, so moving the interval into the queue must not
        // relocate its bytes.
        m_stream.send(interval.startOffset(), interval.length(), interval.bytes());
        inFlightBytes += interval.length();
        inFlight.push_back(std::move(interval));
        // Drains until both limits are undercut: with a limit of four reads, the fourth one sent
        // waits for the oldest answer and leaves three. A single read at or above the byte limit
        // is answered before anything else is sent.
        while (inFlight.size() >= kReadsInFlight || inFlightBytes >= kBytesInFlight)
            if (takeOldest() < 0) return -1;
        return 0;
    };
    for (size_t i = 0; i < plan.size() && result == 0; ++i) {
        const auto [p, c] = plan[i];
        // Only the blocks with data not yet local are fetched: a range
        // without data reads as zeros, and most chunks of a disk hold none.
        const auto runs = missingRuns(p, c);
        if (runs.empty()) TARV_LOG(DEBUG, kComponent, "[PrefetchRunner] request skipped");
        for (const auto& [offset, length] : runs) {
            // Gathering crosses chunk borders: runs 0-4 and 4-8 from two chunks become one read,
            // while a run at 12 sends that read and starts a new one. The length limit applies to
            // joining only; a single run is never split.
            if (gatherLength != 0 && gatherOffset + gatherLength == offset && gatherLength + length <= kLongestRead) {
                gatherLength += length;
                continue;
            }
            if (sendGathered() < 0) {
                result = -1;
                break;
            }
            gatherOffset = offset;
            gatherLength = length;
        }
        if (result != 0) break;
        // Nothing follows the last chunk that could push out the gathered blocks, so they are sent
        // here, even when this chunk itself had no missing run.
        if (i + 1 == plan.size()) {
            result = sendGathered();
            if (result == 0) TARV_LOG(INFO, kComponent, "[PrefetchRunner] Prefetch finish segment");
            break;
        }
        // Blocks gathered but not yet sent stay marked as missing; reads already sent are still
        // received and kept below.
        if (interruptCondition()) {
            TARV_LOG(INFO, kComponent, "[PrefetchRunner] met interruptCondition");
            break;
        }
    }
    // The reads still in flight are taken (and kept) before the segment ends.
    while (result == 0 && !inFlight.empty())
        result = takeOldest();
    // Every answer taken is in the file before the segment counts as done.
    if (!writer.finish()) result = -1;
    if (result != 0) {
        // The reads still unanswered go with the channel: their answers
        // would land in buffers no longer kept.
        if (!inFlight.empty()) m_stream.drop();
        inFlight.clear();
        return -1;
    }
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Finish to prefetch data: %s", segment.str().c_str());
    return 0;
}

// Gives 1 when the buffer was filled from the file, 0 when the range is not wholly local, -1 when
// the file is closed or cannot be read. The lock spans the readiness test and the read, since
// recycle() could otherwise take the blocks away in between.
int PrefetchRunner2::prefetchData(Interval& interval) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_opened) {
        TARV_LOG(DEBUG, kComponent, "Sparse file not initialized");  // no prefetcher: the read goes to the NAS
        return -1;
    }
    ++m_stat.read_stat.total_count;
    m_stat.read_stat.total_length += interval.length();
    if (!interval.hasBuffer() || !m_file.isDataReady(interval.startOffset(), interval.length(), true)) return 0;
    if (m_file.read(interval.bytes(), interval.startOffset(), interval.length()) < 0) return -1;
    ++m_stat.read_stat.hit_count;
    m_stat.read_stat.hit_length += interval.length();
    return 1;
}

// Gives the same results as the overload above, but builds the answer itself and may lengthen it.
// For 100-200 asked, a reach of 400 and data ready up to 300, the answer is 100-300.
int PrefetchRunner2::prefetchData(uint64_t offset, uint64_t askedEnd, uint64_t reach, int headroom, Interval& answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_opened) {
        TARV_LOG(DEBUG, kComponent, "Sparse file not initialized");  // no prefetcher: the read goes to the NAS
        return -1;
    }
    // An end before the offset would wrap to a huge unsigned length; it counts as zero bytes and
    // ends as a miss.
    const uint64_t asked = askedEnd >= offset ? askedEnd - offset : 0;
    ++m_stat.read_stat.total_count;
    m_stat.read_stat.total_length += asked;
    if (askedEnd < offset || !m_file.isDataReady(offset, asked, true)) return 0;
    // The bytes after the asked ones go with the answer: the extension keeps
    // them, and the next reads of the copy are answered there without a trip here.
    const uint64_t end = std::max(askedEnd, m_file.readyEnd(askedEnd, std::max(askedEnd, reach)));
    answer = Interval::forFill(offset, end, headroom);
    if (!answer.hasBuffer()) return 0;
    if (m_file.read(answer.bytes(), offset, answer.length()) < 0) return -1;
    ++m_stat.read_stat.hit_count;
    // Only the asked bytes are counted, not the extra ones, so the hit length cannot exceed the
    // total length.
    m_stat.read_stat.hit_length += asked;
    return 1;
}

// ---- periodic check

void PrefetchRunner2::recycle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Start to recycle prefetching data");
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t freed = m_opened ? m_file.recycle() : 0;
    TARV_LOG(INFO, kComponent,
             "[PrefetchRunner] Sparse file recycle takes '%llu' nanoseconds, recycle size '%lld' bytes",
             ull(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()),
             (long long)freed);
    m_recycle_timer.reset();
}

// Runs beside the prefetch loop until the runner stops. On a volume of 1000 GB, recycling begins
// below 100 GB free and prefetching ends below 20 GB.
void PrefetchRunner2::periodCheck() {
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Start to check available space periodically");
    const FreeSpaceThresholds thresholds = [](uint64_t total) { return std::make_pair(total / 10, total / 50); };
    Recovery::BasicTimer keepAlive(m_tuning.keep_alive_period, m_tuning.clock);
    while (isRunning()) {
        sleepStep();
        // run() leaves its loop on isRunning() alone, so a service abort is turned into a halt
        // here.
        if (RecoveryDataManager::getInstance().isServiceAbort()) halt();
        if (!isRunning()) break;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock covers just this test: recycle() takes the same non-recursive mutex, and
            // the disk command should not hold up readers.
            due = m_recycle_timer.timeout();
        }
        if (!due) continue;
        const int check = doFreeSpaceCheck(m_container, thresholds);
        if (check == 1) {
            recycle();
        } else if (check == 2) {
            TARV_LOG(ERROR, kComponent, "Free space reached hard limit of reserved space, disable this feature");
            uint64_t size = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                size = m_opened ? m_file.size() : 0;
            }
            TARV_LOG(ERROR, kComponent, "size of prefetch sparse file: %lld", (long long)size);
            halt();
        }
        if (keepAlive.timeout()) {
            TARV_LOG(INFO, kComponent, "Keep alive restore stream");
            sendAlive();
            keepAlive.reset();
        }
    }
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] Stop to check available space");
}

// ---- the prefetch thread

void PrefetchRunner2::run() {
    TARV_LOG(INFO, kComponent, "[PrefetchRunner] (%d)(%llu): start to run", getRunnerId(), ull(threadId()));
    if (waitForConnection() < 0) {
        TARV_LOG(ERROR, kComponent, "abort when waiting connection");
    } else if (initD4SparseFile() != 0) {
        TARV_LOG(ERROR, kComponent, "Initialize d4 sparse file failed, stop prefetch runner");
    } else {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_file.setReservedBlock(fieldkeep::RestoredBlock(m_start, kReservedSegment));
        }
        std::deque<PrefetchSegment> queue;
        for (const PrefetchSegment& s : segments(m_start, m_disk_size))
            queue.push_back(s);
        // Started only once the file is open, because the check may recycle it or ask its size.
        auto check = std::async(std::launch::async, [this] { periodCheck(); });
        while (isRunning()) {
            if (queue.empty()) {
                sleepStep();
                continue;
            }
            const PrefetchSegment segment = queue.front();
            queue.pop_front();
            const auto t0 = std::chrono::steady_clock::now();
            // A failed segment is not queued again: its missing blocks stay not ready, and lookups
            // of them report a miss.
            prefetchSegment(segment);
            TARV_LOG(INFO, kComponent, "[PrefetchRunner] Prefetch data take %llu nanoseconds",
                     ull(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                             .count()));
            // Released whether or not the segment succeeded, since the restore can read from the
            // NAS without the local copy.
            if (segment.attribute == 1) releaseBarrier();
        }
        // The checker uses the file and the stream, so it has to end before either is closed.
        check.wait();
        TARV_LOG(INFO, kComponent, "[PrefetchRunner] Prefetch runner hit rate:\n%s", stat().toString().c_str());
        closeConnection();
    }
    m_stream.drop();
    // Covers the paths that never finished a first segment, such as a failed connection or sparse
    // file; otherwise it does nothing.
    releaseBarrier();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_file.isOpen()) m_file.close();
        // Later lookups return -1 from here on instead of touching a closed file.
        m_opened = false;
    }
    TARV_LOG(INFO, kComponent, "PrefetchRunner stop to run");
}
