#pragma once
// Threads that cannot change a bit. Work is split by index into fixed
// chunks, each chunk runs exactly once on some thread and writes only its
// own outputs, and whoever combines the chunks' results does so in index
// order: which thread ran a chunk, and when, decides nothing. A fit or a
// prediction given no pool runs every chunk on the calling thread, in
// order, and starts no thread (the cores of _pexil_core are used so).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pexil {

class WorkerPool {
public:
    // threads - 1 workers; the thread that calls run() is the last one.
    explicit WorkerPool(int32_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int32_t threads() const { return static_cast<int32_t>(workers_.size()) + 1; }

    // task(chunk) for every chunk in [0, chunks), each once; returns when all
    // have finished. Each thread, the caller among them, takes the next chunk
    // not yet taken until none is left, so a thread that the system keeps
    // off its core (on a machine busy with other work) holds up at most the
    // chunk it has taken, and a job never waits for a thread that has not
    // woken. An exception thrown by a task is rethrown here once every chunk
    // has finished (the first one, by chunk index). Not reentrant: a task
    // must not call run().
    void run(int32_t chunks, const std::function<void(int32_t)>& task);

    // task(chunk, thread) for every chunk in [0, chunks), at most threads()
    // of them, each on a thread of its own that is always the same for the
    // same chunk: chunk c on thread threads() - 1 - c (the caller, the last
    // thread, runs chunk 0). For work that keeps buffers per thread, which
    // then stay with as few threads as the job has chunks; such a job waits
    // for each of its threads to take its chunk.
    void run_with_thread(int32_t chunks, const std::function<void(int32_t, int32_t)>& task);

private:
    struct Job;

    void publish_and_run(const std::shared_ptr<Job>& job);
    void work(int32_t worker);
    void run_chunks(Job& job, int32_t thread) const;
    std::shared_ptr<Job> wait_for_job(uint64_t& seen);
    void wait_for_chunks(const Job& job);

    std::vector<std::thread> workers_;
    // A fit runs thousands of short jobs back to back, so a thread that has
    // finished first spins a while on the job's counters, and only then
    // sleeps on the mutex and its conditions: waking a sleeping thread costs
    // about as much as a short job.
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    std::shared_ptr<Job> job_;      // the job in hand, under the mutex
    int32_t sleeping_workers_ = 0;  // under the mutex
    bool caller_sleeping_ = false;  // under the mutex
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> generation_{0};  // of job_, read without the mutex
};

// Where a computation may run its chunks: a pool, or none (every chunk on the
// calling thread, in order).
struct Parallelism {
    WorkerPool* pool = nullptr;

    int32_t threads() const { return pool == nullptr ? 1 : pool->threads(); }

    // body(first, end) over [0, n) cut into at most threads() contiguous
    // chunks of at least min_items each (one chunk, on the calling thread,
    // when n < 2 * min_items or there is no pool). The cuts depend on n,
    // min_items and the thread count only, and a body that writes only the
    // outputs of its own items gives the same results for every cut.
    template <typename Body>
    void for_ranges(int64_t n, int64_t min_items, Body body) const {
        run_cut(n, chunk_count(n, min_items), [&](int64_t, int64_t first, int64_t end) { body(first, end); });
    }

    // body(first, end) over [0, n) cut into up to kChunksPerThread chunks
    // per thread, of at least min_items each, for work whose items cost the
    // same and whose outputs are each item's own (rows of a prediction): a
    // thread the system keeps off its core, or one that started late, then
    // holds up a small chunk rather than a thread's whole share, as the
    // others take the rest. The cuts depend on n, min_items and the thread
    // count only, as for_ranges'.
    template <typename Body>
    void for_balanced_ranges(int64_t n, int64_t min_items, Body body) const {
        run_cut(n, balanced_chunk_count(n, min_items),
                [&](int64_t, int64_t first, int64_t end) { body(first, end); });
    }

    static constexpr int64_t kChunksPerThread = 8;

    // The same cuts, body(chunk, first, end) told the chunk's index as well
    // (chunk_count(n, min_items) chunks), for passes that first count per
    // chunk and then write each chunk's share at its offset.
    template <typename Body>
    void for_chunks(int64_t n, int64_t min_items, Body body) const {
        run_cut(n, chunk_count(n, min_items), body);
    }

    // The same cuts, body(thread, first, end) told the index of the thread
    // that runs the chunk (0 to threads() - 1; WorkerPool::run_with_thread),
    // for work that keeps buffers per thread: a thread's buffers are only
    // ever grown and freed by the thread that owns them, and what a chunk
    // writes must not depend on whose buffers it used.
    template <typename Body>
    void for_ranges_with_thread(int64_t n, int64_t min_items, Body body) const {
        const int64_t chunks = chunk_count(n, min_items);
        if (chunks <= 1) {
            if (n > 0) body(threads() - 1, int64_t{0}, n);
            return;
        }
        const std::function<void(int32_t, int32_t)> task = [&](int32_t chunk, int32_t thread) {
            body(thread, n * chunk / chunks, n * (chunk + 1) / chunks);
        };
        pool->run_with_thread(static_cast<int32_t>(chunks), task);
    }

    // How many chunks for_ranges cuts n items into.
    int64_t chunk_count(int64_t n, int64_t min_items) const;
    // How many chunks for_balanced_ranges cuts n items into.
    int64_t balanced_chunk_count(int64_t n, int64_t min_items) const;

private:
    // body(chunk, first, end) for each of `chunks` equal cuts of [0, n) on
    // the pool (one, on the calling thread, when chunks <= 1).
    template <typename Body>
    void run_cut(int64_t n, int64_t chunks, Body body) const {
        if (chunks <= 1) {
            if (n > 0) body(int64_t{0}, int64_t{0}, n);
            return;
        }
        const std::function<void(int32_t)> task = [&](int32_t chunk) {
            body(int64_t{chunk}, n * chunk / chunks, n * (chunk + 1) / chunks);
        };
        pool->run(static_cast<int32_t>(chunks), task);
    }
};

}  // namespace pexil
