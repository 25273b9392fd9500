#include "common/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace pexil {

WorkerPool::WorkerPool(int32_t threads) {
    const int32_t workers = std::max(threads, 1) - 1;
    workers_.reserve(static_cast<size_t>(workers));
    for (int32_t worker = 0; worker < workers; ++worker) workers_.emplace_back([this, worker] { work(worker); });
}

namespace {

// How long a thread waits for the next job, or for the others to finish
// theirs, before it sleeps: first spinning, then yielding its core to any
// thread that has work (the pool may have more threads than the machine has
// cores).
constexpr auto kSpinTime = std::chrono::microseconds(5);
constexpr auto kYieldTime = std::chrono::microseconds(300);

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until done() or kSpinTime + kYieldTime has passed; returns done().
template <typename Done>
bool spin_until(Done done) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        for (int32_t i = 0; i < 64; ++i) {
            if (done()) return true;
            pause_briefly();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kSpinTime + kYieldTime) return done();
        if (waited >= kSpinTime) std::this_thread::yield();
    }
}

}  // namespace

// One call of run(): its chunks, taken in index order by whichever thread
// asks next, and counted as they finish. Shared by the threads that took
// it, so that one that wakes after the job has ended still finds it, sees
// no chunk left and touches nothing else.
struct WorkerPool::Job {
    Job(int32_t chunks, const std::function<void(int32_t, int32_t)>& task, bool pinned)
        : chunks(chunks), pinned(pinned), task(task), errors(static_cast<size_t>(chunks)) {}

    const int32_t chunks;
    const bool pinned;  // chunk c on thread threads() - 1 - c only (run_with_thread)
    const std::function<void(int32_t, int32_t)>& task;  // valid while a chunk is left
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> finished{0};
    std::vector<std::exception_ptr> errors;  // one per chunk
};

WorkerPool::~WorkerPool() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    start_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run(int32_t chunks, const std::function<void(int32_t)>& task) {
    if (chunks <= 0) return;
    const std::function<void(int32_t, int32_t)> each = [&task](int32_t chunk, int32_t) { task(chunk); };
    publish_and_run(std::make_shared<Job>(chunks, each, false));
}

void WorkerPool::run_with_thread(int32_t chunks, const std::function<void(int32_t, int32_t)>& task) {
    if (chunks <= 0) return;
    if (chunks > threads()) throw std::invalid_argument("run_with_thread takes at most one chunk per thread");
    publish_and_run(std::make_shared<Job>(chunks, task, true));
}

void WorkerPool::publish_and_run(const std::shared_ptr<Job>& job) {
    bool wake = false;
    {
        // Under the mutex, so that a worker about to sleep either sees the
        // new job or is counted as sleeping and woken.
        const std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        generation_.fetch_add(1, std::memory_order_release);
        wake = sleeping_workers_ > 0;
    }
    if (wake) start_.notify_all();
    run_chunks(*job, threads() - 1);
    wait_for_chunks(*job);
    {
        // No worker takes the finished job from here on; one that holds it
        // lets it go when it next looks.
        const std::lock_guard<std::mutex> lock(mutex_);
        job_.reset();
    }
    for (const std::exception_ptr& error : job->errors) {
        if (error) std::rethrow_exception(error);
    }
}

// Takes the job's chunks one at a time until none is left, or, pinned, runs
// this thread's own chunk if the job has one.
void WorkerPool::run_chunks(Job& job, int32_t thread) const {
    const auto run_chunk = [&](int32_t chunk) {
        try {
            job.task(chunk, thread);
        } catch (...) {
            job.errors[static_cast<size_t>(chunk)] = std::current_exception();
        }
        job.finished.fetch_add(1, std::memory_order_acq_rel);
    };
    if (job.pinned) {
        const int32_t chunk = threads() - 1 - thread;
        if (chunk < job.chunks) run_chunk(chunk);
        return;
    }
    while (true) {
        const int32_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) return;
        run_chunk(chunk);
    }
}

void WorkerPool::wait_for_chunks(const Job& job) {
    const auto finished = [&job] { return job.finished.load(std::memory_order_acquire) == job.chunks; };
    if (spin_until(finished)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    caller_sleeping_ = true;
    done_.wait(lock, finished);
    caller_sleeping_ = false;
}

// The job in hand once there is one after `seen` (or the pool stops), and
// the generation it was published with, both read under the mutex; null
// when that job has already ended.
std::shared_ptr<WorkerPool::Job> WorkerPool::wait_for_job(uint64_t& seen) {
    const auto job_or_stop = [&] {
        return generation_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_acquire);
    };
    const bool spun = spin_until(job_or_stop);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!spun) {
        ++sleeping_workers_;
        start_.wait(lock, job_or_stop);
        --sleeping_workers_;
    }
    seen = generation_.load(std::memory_order_relaxed);
    return job_;
}

void WorkerPool::work(int32_t worker) {
    uint64_t seen = 0;
    while (true) {
        const std::shared_ptr<Job> job = wait_for_job(seen);
        if (stopping_.load(std::memory_order_acquire)) return;
        if (job == nullptr) continue;
        run_chunks(*job, worker);
        // The thread that finished the last chunk wakes the caller if it has
        // gone to sleep (several may look; one more wake is harmless). It
        // looks under the mutex, which the caller holds from its last look
        // at the count until it sleeps.
        if (job->finished.load(std::memory_order_acquire) == job->chunks) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (caller_sleeping_) done_.notify_one();
        }
    }
}

int64_t Parallelism::chunk_count(int64_t n, int64_t min_items) const {
    if (pool == nullptr || n <= 0) return n > 0 ? 1 : 0;
    const int64_t most = n / std::max<int64_t>(min_items, 1);
    return std::max<int64_t>(1, std::min<int64_t>(threads(), most));
}

int64_t Parallelism::balanced_chunk_count(int64_t n, int64_t min_items) const {
    if (pool == nullptr || n <= 0) return n > 0 ? 1 : 0;
    const int64_t most = n / std::max<int64_t>(min_items, 1);
    return std::max<int64_t>(1, std::min<int64_t>(int64_t{threads()} * kChunksPerThread, most));
}

}  // namespace pexil
