#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace qv::core {

namespace {
unsigned processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
}  // namespace

unsigned worker_count(std::size_t jobs) {
    if (jobs <= 1) return 1;
    return static_cast<unsigned>(std::min<std::size_t>(processors(), jobs));
}

void run_jobs(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job) {
    std::vector<std::exception_ptr> failed(n);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                job(i);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, n > 0 ? n - 1 : 0);
    pool.reserve(extra);
    try {
        for (std::size_t t = 0; t < extra; ++t) pool.emplace_back(work);
    } catch (...) {
        // no more threads to be had: the ones running and this one share the jobs
    }
    work();
    for (auto& t : pool) t.join();
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace qv::core
