/*
 * Runs a chain of workers, each on its own thread with its own queue, and passes raw object
 * pointers from stage to stage. The manager owns the objects: requestNewObject lists one and may
 * wait for a free place, handoverObject moves the pointer on, and after the last stage freeObject
 * drops it and gives the place back. process() starts a monitor thread that links the workers,
 * launches them and polls until all are done. pushWorker calls must come before process(), because
 * the monitor copies the list of workers once, at its start.
 */
#include "pipeline/std/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

#include "core/lib/log/logger.h"

namespace {
constexpr const char* kComponent = "pipeline";
// Waits are cut into steps of the monitor's period so that an abort is seen
// even when nobody wakes the waiter.
constexpr auto kStep = std::chrono::milliseconds(100);
}  // namespace

void BlockingQueue::push(void* item) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(item);
        ++m_count;
    }
    m_cond.notify_one();
}

// A negative timeout waits without limit, 0 only looks, and a positive one is in seconds. Items
// already queued when the call begins are returned even after an abort, so a closed queue can
// still be emptied by further calls.
void* BlockingQueue::pop(int timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        if (!m_items.empty()) {
            void* item = m_items.front();
            m_items.pop_front();
            --m_count;
            return item;
        }
        if (m_abort.load()) return nullptr;
        if (timeout < 0) {
            m_cond.wait_for(lock, kStep);
        } else {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return nullptr;
            m_cond.wait_until(lock, std::min(deadline, now + kStep));
        }
        // Closed while waiting: what arrived meanwhile stays queued.
        if (m_abort.load()) return nullptr;
    }
}

uint64_t BlockingQueue::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

// Returns once there is an item or the queue is closed, and takes nothing out; the caller follows
// with pop.
void BlockingQueue::wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_items.empty() && !m_abort.load())
        m_cond.wait_for(lock, kStep);
}

void BlockingQueue::notify() {
    // Holding the lock means a waiter that has just tested its condition is already asleep when
    // the signal comes, so it is not missed.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cond.notify_all();
}

static bool futureReady(const std::future<void>& future) {
    // wait_for on a future without a state is undefined, hence valid() first; the zero wait makes
    // it a poll.
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool PipelineWorker::noMoreIncomingObject() {
    if (!m_prev) return true;
    // Must be tested before the queue size. In the other order the previous stage could push an
    // object after the size was read as 0 and then finish, and that object would be left behind.
    if (!m_prev->isThreadDone()) return false;
    return m_queue.size() == 0;
}

// m_started is set only after m_future has been assigned, so testing it first keeps other threads
// from reading the future during the assignment.
bool PipelineWorker::isThreadDone() { return m_started.load() && futureReady(m_future); }

void PipelineWorker::handoverObject(void* object) {
    if (!object) TARV_LOG(ERROR, kComponent, "handover a null object\n");
    if (!m_next) {
        m_manager->freeObject(object);
        return;
    }
    m_next->m_queue.push(object);
}

PipelineManager::~PipelineManager() {
    std::list<std::shared_ptr<void>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_processing);
    }
    // The deleters run here without m_mutex, so one that calls back into the manager does not
    // deadlock.
    dropped.clear();
    // The monitor thread uses this object, so it has to end before the members go away.
    if (m_monitor.valid()) m_monitor.wait();
}

void PipelineManager::pushWorker(PipelineWorker* worker) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.push_back(worker);
}

void PipelineManager::setProcessingObjectMax(int max) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processing_object_max = max;
}

void PipelineManager::process() {
    m_monitor = std::async(std::launch::async, [this] { startWorkers(); });
}

void PipelineManager::startWorkers() {
    std::vector<PipelineWorker*> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers = m_workers;
    }
    // All links are set before the first thread starts, since run() may use m_prev, m_next and
    // m_manager at once.
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i]->m_manager = this;
        workers[i]->m_prev = i > 0 ? workers[i - 1] : nullptr;
        workers[i]->m_next = i + 1 < workers.size() ? workers[i + 1] : nullptr;
    }
    for (PipelineWorker* worker : workers) {
        worker->m_future = std::async(std::launch::async, [this, worker] {
            try {
                worker->run();
            } catch (const std::exception& e) {
                TARV_LOG(ERROR, kComponent, "pipeline worker exception: %s\n", e.what());
                // An exception becomes the shared error state instead of staying unseen in the
                // future; the stage then counts as done like any other.
                setError();
            } catch (...) {
                TARV_LOG(ERROR, kComponent, "pipeline worker unknown exception\n");
                setError();
            }
        });
        worker->m_started.store(true);
    }
    for (;;) {
        usleep(100000);
        printStatus();
        if (m_abort.load() || m_error.load()) wakeAll();
        if (areAllThreadsDone()) return;
    }
}

void PipelineManager::wakeAll() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cond.notify_all();
    }
    for (PipelineWorker* worker : m_workers)
        worker->m_queue.notify();
}

// Walks the stages from the front and stops at the first one still running, so a queue is closed
// only when every stage before it has ended. Called on each round of the monitor; closing a queue
// again changes nothing.
bool PipelineManager::areAllThreadsDone() {
    for (PipelineWorker* worker : m_workers) {
        if (!worker->isThreadDone()) return false;
        if (worker->m_next) {
            worker->m_next->m_queue.abort();
            worker->m_next->m_queue.notify();
        }
    }
    return true;
}

// On true the manager owns the object until freeObject. On false it has already been passed to its
// deleter, so the caller must not use it again.
bool PipelineManager::requestNewObject(void* object, Deleter deleter) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A maximum of -1 means no limit. With a maximum of 2 and a count of 2 the caller waits
        // until freeObject lowers the count to 1.
        if (m_processing_object_max == -1 || m_processing_object_count < m_processing_object_max) {
            ++m_processing_object_count;
            m_processing.emplace_back(object, deleter);
            return true;
        }
        m_cond.wait_for(lock, kStep);
        if (m_abort.load() || m_error.load()) break;
    }
    lock.unlock();
    // Given up: nobody else will ever own it, so it is freed here.
    if (object && deleter) deleter(object);
    return false;
}

void PipelineManager::freeObject(void* object) {
    // Declared outside the locked block so that the deleter runs after the unlock. It runs only if
    // no copy handed out by getProcessingObject still holds the object.
    std::shared_ptr<void> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_processing.begin(), m_processing.end(),
                               [object](const std::shared_ptr<void>& p) { return p.get() == object; });
        // Every object that left the last stage gives its place back, also one
        // that was never listed (nothing of it is freed then).
        if (it != m_processing.end()) {
            released = std::move(*it);
            m_processing.erase(it);
        }
        --m_processing_object_count;
        m_cond.notify_one();
    }
}

// Raises the flags and closes the queues without waiting for the workers; isFinished tells when
// they have ended.
void PipelineManager::setAbort() {
    m_abort.exchange(true);
    __atomic_store_n(&m_abort_word, 1, __ATOMIC_RELAXED);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (PipelineWorker* worker : m_workers)
        worker->m_queue.abort();
}

bool PipelineManager::isFinished() { return futureReady(m_monitor); }

void PipelineManager::getProcessingObject(std::list<std::shared_ptr<void>>& objects) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies share ownership, so the objects outlive a later freeObject as long as the caller
    // keeps the list.
    objects = m_processing;
}

// Replaces the tracked objects and queues them at the given stage, counted from 0. Three objects
// with stage 1 set the count to 3 and go to the second worker in list order. A negative or too
// large stage only replaces the list.
void PipelineManager::setProcessingObject(const std::list<std::shared_ptr<void>>& objects, int stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_processing = objects;
    m_processing_object_count = int(m_processing.size());
    TARV_LOG(ERROR, kComponent, "swap into m_processing, size = '%d'", m_processing_object_count);
    if (stage >= 0 && size_t(stage) < m_workers.size()) {
        for (const auto& object : m_processing)
            m_workers[stage]->m_queue.push(object.get());
    }
    TARV_LOG(ERROR, kComponent, "swap done");
}

int PipelineManager::processingObjectCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_processing_object_count;
}

void PipelineManager::printStatus() {
    std::ostringstream text;
    std::lock_guard<std::mutex> lock(m_mutex);
    text << "m_processing_object_max:   " << m_processing_object_max << "\n";
    text << "m_processing_object_count: " << m_processing_object_count << "\n";
    text << "m_workers: \n";
    // size() takes the queue's lock while m_mutex is held. setProcessingObject takes them in the
    // same order; the reverse order elsewhere could deadlock.
    for (PipelineWorker* worker : m_workers)
        text << "\t" << static_cast<const void*>(worker) << ": " << worker->m_queue.size() << "\n";
    TARV_LOG(DEBUG, kComponent, "\n%s\n", text.str().c_str());
}
