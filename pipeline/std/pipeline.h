// A small pipeline engine: a chain of stages, each on a thread of its own
// reading an input queue of its own, passes opaque objects from stage to
// stage. The manager starts the stages, watches them every 100 ms, closes a
// stage's input once the stage before it has ended, and limits how many
// objects may be in flight. Objects are void* with a deleter given when they
// enter the pipeline; the manager owns them until the last stage lets go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

// Unbounded FIFO of void*. Once aborted, a pop that finds it empty returns null.
class BlockingQueue {
public:
    void push(void* item);
    // The oldest item, or null. timeout in seconds; -1 waits without limit.
    void* pop(int timeout);
    uint64_t size();
    // Closes the queue; wakes nobody (the manager's monitor does).
    void abort() { m_abort.store(true); }
    bool isAborted() const { return m_abort.load(); }
    // Blocks until an item is queued or the queue is closed.
    void wait();
    void notify();

private:
    friend class PipelineManager;
    friend class PipelineWorker;
    std::atomic<bool> m_abort{false};
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::list<void*> m_items;
    uint64_t m_count = 0;
};

class PipelineManager;

class PipelineWorker {
public:
    virtual ~PipelineWorker() = default;
    virtual void run() = 0;

    // True for the first stage; else once the previous stage has ended and
    // this stage's queue is empty.
    bool noMoreIncomingObject();
    bool isThreadDone();
    // Passes the object to the next stage, or releases it after the last.
    void handoverObject(void* object);

    BlockingQueue& queue() { return m_queue; }
    PipelineManager* manager() const { return m_manager; }

protected:
    std::future<void> m_future;
    // Set once m_future holds the thread, so other threads may poll it.
    std::atomic<bool> m_started{false};
    PipelineManager* m_manager = nullptr;
    PipelineWorker* m_prev = nullptr;
    PipelineWorker* m_next = nullptr;
    BlockingQueue m_queue;

    friend class PipelineManager;
};

class PipelineManager {
public:
    using Deleter = void (*)(void*);

    PipelineManager() = default;
    // Frees every object still in flight, then waits for the monitor.
    ~PipelineManager();
    PipelineManager(const PipelineManager&) = delete;
    PipelineManager& operator=(const PipelineManager&) = delete;

    void pushWorker(PipelineWorker* worker);
    void setProcessingObjectMax(int max);
    void process();
    void startWorkers();

    // Admission: blocks while the pipeline is full. Returns true when the
    // object was admitted; false when the pipeline was aborted or failed
    // while waiting, in which case the object has been freed with its
    // deleter and must not be used again.
    bool requestNewObject(void* object, Deleter deleter);
    // Release of an object that left the last stage: frees it when it is
    // listed, and lowers the count of objects in flight in any case.
    void freeObject(void* object);

    void setError() { m_error.exchange(true); }
    bool isError() const { return m_error.load(); }
    void setCancel() { m_cancel.exchange(true); }
    bool isCancel() const { return m_cancel.load(); }
    void setAbort();
    bool isAbort() const { return m_abort.load(); }
    // The abort flag as the integer that channels poll (non-zero once aborted).
    const int* abortFlag() const { return &m_abort_word; }
    bool isFinished();

    void getProcessingObject(std::list<std::shared_ptr<void>>& objects);
    void setProcessingObject(const std::list<std::shared_ptr<void>>& objects, int stage);
    void printStatus();
    bool areAllThreadsDone();

    int processingObjectCount();

private:
    void wakeAll();

    std::mutex m_mutex;
    std::future<void> m_monitor;
    std::vector<PipelineWorker*> m_workers;
    int m_processing_object_max = -1;
    int m_processing_object_count = 0;
    std::condition_variable m_cond;
    std::atomic<bool> m_abort{false};
    std::atomic<bool> m_error{false};
    std::atomic<bool> m_cancel{false};
    int m_abort_word = 0;  // written and read with __atomic built-ins
    std::list<std::shared_ptr<void>> m_processing;
};
