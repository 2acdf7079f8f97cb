/*
 * Sizes worker counts from the CPU affinity and OMP_NUM_THREADS, and runs batches of indexed
 * pieces on a WorkerPool. run publishes the piece and range under mutex_ and bumps batch_. Helpers
 * woken on wake_ and the calling thread all take indices from next_ in work, and the caller then
 * waits on done_ until busy_ is zero. run_jobs builds a short-lived pool, stores each job's
 * exception by index and rethrows the lowest one afterwards.
 */
#include "core/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv::core {

int processors_available() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t set;
    // On Linux the affinity mask replaces hardware_concurrency; if the query fails, the machine
    // count stays.
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
#endif
    return std::max(n, 1);
}

std::int64_t worker_cap() {
    // Static local: computed once, on the first call.
    static const std::int64_t cap = std::max<std::int64_t>(processors_available(), 8);
    return cap;
}

int worker_threads() {
    int n = std::min(processors_available(), 8);
    if (const char* omp = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long asked = std::strtol(omp, &end, 10);
        // Example: OMP_NUM_THREADS=4 on 12 processors gives min(8, 4) = 4. Text that is not a
        // number, or asks for less than 1, is ignored.
        if (end != omp && asked >= 1) n = std::min<long>(n, asked);
    }
    return n;
}

WorkerPool::WorkerPool(int threads) {
    // a thread the system refuses leaves the pool smaller (at worst the caller alone)
    try {
        // Helpers get ids 1 to threads-1; id 0 is the calling thread in run.
        for (int w = 1; w < threads; ++w) helpers_.emplace_back([this, w] { help(w); });
    } catch (const std::system_error&) {
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
#if defined(__GLIBC__)
    // Each helper thread allocated from an arena of its own, which keeps the pages it freed:
    // give them back, so the pool leaves the process no larger than the work itself did.
    if (!helpers_.empty()) malloc_trim(0);
#endif
}

// Takes indices of the current batch until none is left.
void WorkerPool::work(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ counts the threads inside work, so run's wait on done_ ends only after every thread
    // that took an index has finished it.
    ++busy_;
    while (next_ < n_) {
        const std::int64_t i = next_++;
        // The mutex is released while the piece runs, so other threads keep taking indices.
        lock.unlock();
        try {
            (*piece_)(i, worker);
            lock.lock();
        } catch (...) {
            lock.lock();
            if (!error_) error_ = std::current_exception();
            // Moving next_ to n_ stops any further indices from being handed out. Only the first
            // exception is kept.
            next_ = n_;
        }
    }
    if (--busy_ == 0) done_.notify_all();
}

void WorkerPool::help(int worker) {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // batch_ != seen keeps a helper from joining the same batch twice, and next_ < n_
            // keeps it from waking for a batch already drained.
            wake_.wait(lock, [&] { return stopping_ || (batch_ != seen && next_ < n_); });
            if (stopping_) return;
            seen = batch_;
        }
        work(worker);
    }
}

void WorkerPool::run(std::int64_t n, const std::function<void(std::int64_t, int)>& piece) {
    if (n <= 0) return;
    // A single index, or a pool without helpers, runs inline in index order.
    if (helpers_.empty() || n == 1) {
        for (std::int64_t i = 0; i < n; ++i) piece(i, 0);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        piece_ = &piece;
        n_ = n;
        next_ = 0;
        error_ = nullptr;
        ++batch_;
    }
    wake_.notify_all();
    // The caller works as worker 0.
    work(0);
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
        error = error_;
        piece_ = nullptr;
        n_ = next_ = 0;
    }
    if (error) std::rethrow_exception(error);
}

unsigned worker_count(std::size_t jobs) {
    if (jobs <= 1) return 1;
    return static_cast<unsigned>(std::min<std::size_t>(static_cast<std::size_t>(worker_threads()), jobs));
}

void run_jobs(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job) {
    if (n == 0) return;
    // One slot per job, so the failing job with the lowest index can be rethrown after all jobs
    // have run.
    std::vector<std::exception_ptr> failed(n);
    const std::function<void(std::int64_t, int)> piece = [&](std::int64_t i, int) {
        try {
            job(static_cast<std::size_t>(i));
        } catch (...) {
            failed[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    const auto count = static_cast<std::int64_t>(n);
    bool ran = false;
    if (threads > 1 && n > 1) {
        try {
            WorkerPool pool(static_cast<int>(std::min<std::size_t>(threads, n)));
            pool.run(count, piece);
            ran = true;
        } catch (const std::system_error&) {
            // no threads to be had: the jobs run on this thread below
        }
    }
    // Reached when threads or n is at most 1, or when building or running the pool threw
    // system_error.
    if (!ran)
        for (std::int64_t i = 0; i < count; ++i) piece(i, 0);
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace qv::core
