// Wall time of the stable key order of a node's SEFR projections (20
// uniform features projected on a Gaussian direction, as on Friedman-1) on
// 1, 2, 4 and 8 threads, for 100,000 and 750,000 keys: the median and the
// fastest of many sorts, each with fresh buffers under a ScratchReuse, as
// sefr_cut sorts. One thread is the serial sort. A timing harness, not a
// test: build it in Release without sanitizers (-DPEXIL_BUILD_BENCH=ON) and
// run bench/pexil_key_order_timing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "common/scratch_memory.h"
#include "common/worker_pool.h"
#include "learner/key_order.h"

namespace {

std::vector<double> projections(int32_t n, int32_t d) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<double> uniform;
    std::normal_distribution<double> normal;
    std::vector<double> direction(static_cast<size_t>(d));
    for (double& c : direction) c = normal(engine);
    std::vector<double> keys(static_cast<size_t>(n));
    for (double& key : keys) {
        key = 0.0;
        for (double c : direction) key += c * uniform(engine);
    }
    return keys;
}

struct Timing {
    double median_ms;
    double fastest_ms;
};

Timing time_sorts(const std::vector<double>& keys, const pexil::Parallelism& parallelism, int repeats) {
    pexil::ScratchReuse reuse;
    pexil::ScratchVector<int32_t> order;
    std::vector<double> ms;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        pexil::KeyOrderBuffers buffers;
        const auto start = std::chrono::steady_clock::now();
        pexil::stable_key_order(keys.data(), static_cast<int32_t>(keys.size()), buffers, order, parallelism);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return Timing{ms[ms.size() / 2], ms.front()};
}

}  // namespace

int main() {
    for (int32_t n : {100000, 750000}) {
        const std::vector<double> keys = projections(n, 20);
        const int repeats = n > 200000 ? 61 : 201;
        double serial_ms = 0.0;
        for (int32_t threads : {1, 2, 4, 8}) {
            std::unique_ptr<pexil::WorkerPool> pool;
            if (threads > 1) pool = std::make_unique<pexil::WorkerPool>(threads);
            const Timing timing = time_sorts(keys, pexil::Parallelism{pool.get()}, repeats);
            if (threads == 1) serial_ms = timing.median_ms;
            std::printf("%7d keys, %d threads: median %7.3f ms, fastest %7.3f ms, %5.2fx the serial median\n", n,
                        threads, timing.median_ms, timing.fastest_ms, serial_ms / timing.median_ms);
        }
    }
    return 0;
}
