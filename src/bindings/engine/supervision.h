#pragma once
// Work done without the interpreter lock, on threads of its own, while the
// calling thread supervises: it waits without the lock, waking every few
// milliseconds (and at every report) to take the lock, run the pending
// signal handlers and hand the work's reports to Python. A handler that
// raises (KeyboardInterrupt for Ctrl-C) or a report callback that raises
// asks the work to stop; once the work has returned or stopped, its result
// is returned, or the Python exception raised, with the lock held again.
// Other Python threads run meanwhile.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "boosting/fit_inputs.h"
#include "common/worker_pool.h"

namespace pexil::engine {

namespace py = pybind11;

class Supervision {
public:
    // Asked by the work, from any of its threads.
    bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

    // Called by the work: a round's report, handed to the callback of run()
    // on the calling thread.
    void post(const RoundReport& report) {
        const std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
        wake_.notify_one();
    }

    // work() on a thread of its own; deliver(report) for each posted report
    // on this thread, with the lock. Called with the interpreter lock held.
    template <typename Work>
    auto run(Work work, const std::function<void(const RoundReport&)>& deliver = {}) {
        using Result = decltype(work());
        std::optional<Result> result;
        std::exception_ptr failure;
        std::optional<py::error_already_set> raised;
        std::exception_ptr callback_failure;
        {
            const py::gil_scoped_release without_lock;
            std::thread worker([&] {
                try {
                    result.emplace(work());
                } catch (...) {
                    failure = std::current_exception();
                }
                const std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
                wake_.notify_one();
            });
            supervise(raised, callback_failure, deliver);
            worker.join();
        }
        if (raised) throw std::move(*raised);
        if (callback_failure) std::rethrow_exception(callback_failure);
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

    // work(parallelism) as run() does it, on `threads` threads: the one run()
    // starts and, given more than one, threads - 1 workers of a pool made
    // here, on the calling thread, before the work starts. A pool made by
    // the freshly started thread itself would have its workers start on
    // that thread's core and, on some systems' schedulers, stay there: two
    // threads then ran no faster than one (measured on a virtual machine
    // whose scheduler packs new threads onto their creator's processor).
    template <typename Work>
    auto run_on_threads(int32_t threads, Work work, const std::function<void(const RoundReport&)>& deliver = {}) {
        std::optional<WorkerPool> pool;
        if (threads > 1) pool.emplace(threads);
        const Parallelism parallelism{pool ? &*pool : nullptr};
        return run([&] { return work(parallelism); }, deliver);
    }

private:
    // How often the calling thread looks at the signals while the work runs.
    static constexpr std::chrono::milliseconds kSignalCheckInterval{10};

    void supervise(std::optional<py::error_already_set>& raised, std::exception_ptr& callback_failure,
                   const std::function<void(const RoundReport&)>& deliver) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait_for(lock, kSignalCheckInterval, [this] { return done_ || !reports_.empty(); });
            std::vector<RoundReport> reports;
            reports.swap(reports_);
            const bool done = done_;
            lock.unlock();
            if (!raised && !callback_failure) {
                const py::gil_scoped_acquire with_lock;
                if (PyErr_CheckSignals() != 0) {
                    raised.emplace();
                    stop_.store(true);
                }
                for (const RoundReport& report : reports) {
                    if (raised || callback_failure || !deliver) break;
                    try {
                        deliver(report);
                    } catch (py::error_already_set& error) {
                        raised.emplace(std::move(error));
                        stop_.store(true);
                    } catch (...) {
                        callback_failure = std::current_exception();
                        stop_.store(true);
                    }
                }
            }
            if (done) return;
            lock.lock();
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<RoundReport> reports_;
    bool done_ = false;
};

}  // namespace pexil::engine
