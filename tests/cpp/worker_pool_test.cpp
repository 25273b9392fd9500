#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

namespace pexil {
namespace {

TEST(WorkerPool, RunsEveryChunkOnceAtEveryThreadCount) {
    for (int32_t threads : {1, 2, 3, 7, 16}) {
        WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        for (int32_t chunks : {0, 1, 2, 5, 16, 33}) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(chunks));
            pool.run(chunks, [&](int32_t chunk) { runs[static_cast<size_t>(chunk)]++; });
            for (int32_t chunk = 0; chunk < chunks; ++chunk) {
                EXPECT_EQ(runs[static_cast<size_t>(chunk)].load(), 1) << threads << " threads, chunk " << chunk;
            }
        }
    }
}

// The first failure by chunk index is rethrown once every chunk has run,
// and the pool takes the next job.
TEST(WorkerPool, RethrowsTheFirstFailureAfterEveryChunk) {
    WorkerPool pool(4);
    std::atomic<int> finished{0};
    try {
        pool.run(8, [&](int32_t chunk) {
            finished++;
            if (chunk == 5 || chunk == 2) throw std::runtime_error("chunk " + std::to_string(chunk));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "chunk 2");
    }
    EXPECT_EQ(finished.load(), 8);
    std::atomic<int> again{0};
    pool.run(3, [&](int32_t) { again++; });
    EXPECT_EQ(again.load(), 3);
}

// The ranges cover [0, n) in order without overlap, at least min_items each,
// at most one per thread (for_ranges) or kChunksPerThread per thread
// (for_balanced_ranges); without a pool one range, on the calling thread.
TEST(Parallelism, RangesCoverEveryItemOnce) {
    WorkerPool pool(5);
    for (const bool balanced : {false, true}) {
        for (const Parallelism parallelism : {Parallelism{}, Parallelism{&pool}}) {
            for (int64_t n : {0, 1, 9, 10, 99, 1000}) {
                std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
                std::atomic<int64_t> ranges{0};
                const auto body = [&](int64_t first, int64_t end) {
                    ranges++;
                    EXPECT_LT(first, end);
                    if (parallelism.pool != nullptr && n >= 20) EXPECT_GE(end - first, 10);
                    for (int64_t i = first; i < end; ++i) seen[static_cast<size_t>(i)]++;
                };
                if (balanced) {
                    parallelism.for_balanced_ranges(n, 10, body);
                } else {
                    parallelism.for_ranges(n, 10, body);
                }
                for (int64_t i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "n " << n;
                const int64_t expected = balanced ? parallelism.balanced_chunk_count(n, 10)
                                                  : parallelism.chunk_count(n, 10);
                EXPECT_EQ(ranges.load(), expected);
                EXPECT_LE(ranges.load(), parallelism.threads() * (balanced ? Parallelism::kChunksPerThread : 1));
            }
        }
    }
    // Enough items: the balanced cut takes every chunk it may.
    EXPECT_EQ(Parallelism{&pool}.balanced_chunk_count(1000, 10), 5 * Parallelism::kChunksPerThread);
}

// Every range runs once, told the index of the thread that runs it, and an
// index always names the same thread (the last one the caller): a thread's
// buffers stay with that thread, whichever chunks it takes.
TEST(Parallelism, RangesWithThreadNameTheThreadThatRunsThem) {
    for (int32_t threads : {1, 2, 3, 7}) {
        WorkerPool pool(threads);
        const Parallelism parallelism{threads == 1 ? nullptr : &pool};
        std::vector<std::atomic<std::thread::id>> owner(static_cast<size_t>(threads));
        for (int job = 0; job < 50; ++job) {
            const int64_t n = 5 + job % 11;
            std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
            parallelism.for_ranges_with_thread(n, 1, [&](int32_t thread, int64_t first, int64_t end) {
                ASSERT_GE(thread, 0);
                ASSERT_LT(thread, threads);
                std::thread::id expected{};
                owner[static_cast<size_t>(thread)].compare_exchange_strong(expected, std::this_thread::get_id());
                EXPECT_EQ(owner[static_cast<size_t>(thread)].load(), std::this_thread::get_id()) << threads;
                for (int64_t i = first; i < end; ++i) seen[static_cast<size_t>(i)]++;
            });
            for (int64_t i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "job " << job;
        }
        const std::thread::id caller = owner.back().load();
        EXPECT_TRUE(caller == std::this_thread::get_id() || caller == std::thread::id{});
    }
}

// A job does not wait for a worker that is slow to take it: while one
// thread is held inside a chunk of one job, the others still take and
// finish every chunk of it but that one.
TEST(WorkerPool, OtherThreadsTakeTheChunksOfAHeldThread) {
    WorkerPool pool(4);
    std::atomic<int> finished{0};
    std::atomic<bool> release{false};
    std::thread watcher([&] {
        // Let the held chunk go only once every other chunk has finished.
        while (finished.load() < 63) std::this_thread::yield();
        release.store(true);
    });
    pool.run(64, [&](int32_t chunk) {
        if (chunk == 0) {
            while (!release.load()) std::this_thread::yield();
        }
        finished++;
    });
    watcher.join();
    EXPECT_EQ(finished.load(), 64);
}

// Jobs back to back (the workers still spinning), jobs after a pause (the
// workers asleep), and a slow share (the caller asleep): every chunk runs
// once, and every job's writes are seen by the caller when run() returns.
TEST(WorkerPool, WakesForJobsWhetherItsThreadsSpinOrSleep) {
    WorkerPool pool(4);
    std::vector<int64_t> values(64, 0);
    for (int job = 0; job < 40; ++job) {
        if (job % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pool.run(64, [&](int32_t chunk) {
            if (job % 10 == 5 && chunk == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            values[static_cast<size_t>(chunk)] += chunk + 1;
        });
        for (int32_t chunk = 0; chunk < 64; ++chunk) {
            ASSERT_EQ(values[static_cast<size_t>(chunk)], int64_t{job + 1} * (chunk + 1)) << "job " << job;
        }
    }
}

}  // namespace
}  // namespace pexil
