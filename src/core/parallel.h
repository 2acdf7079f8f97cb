// A small pool of worker threads for kernels that split into independent pieces of work.
//
// The pool runs one batch at a time: every index of [0, n) once, spread over its threads and
// the calling thread, and returns when all are done; the first exception a piece throws is
// rethrown to the caller (pieces not yet started are skipped). A pool of one thread runs
// everything on the caller, in index order; so does a pool whose threads the system refused.
// When a pool ends, the memory its threads freed goes back to the system.
//
//   qv::core::WorkerPool pool(qv::core::worker_threads());
//   pool.run(n, [&](std::int64_t i, int worker) { ... });  // worker in [0, pool.size())
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::core {

// Work over a table of fewer rows stays on one thread: threads gain little there, and their
// working memory would weigh against the table's.
inline constexpr std::int64_t PARALLEL_TABLE_ROWS = std::int64_t{1} << 16;

// The processors this process may run on (its CPU affinity where the system has one, else the
// machine's count): what a library asked for all of them (n_jobs=-1) starts workers for; at
// least 1.
int processors_available();

// Threads worth using: the processors this process may run on, at most 8, fewer when the
// OMP_NUM_THREADS environment variable asks for fewer; at least 1.
int worker_threads();

// The most threads or processes that a loaded object may ask a library to start at once (its
// n_jobs, n_threads or nthread; loading lowers a larger count to this one): the processors this
// process may run on, but never fewer than 8, so that an object saved with a usual count on
// another machine loads with its count as it was. Found once per process.
std::int64_t worker_cap();

class WorkerPool {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(helpers_.size()) + 1; }
    void run(std::int64_t n, const std::function<void(std::int64_t, int)>& piece);

private:
    void help(int worker);
    void work(int worker);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::int64_t, int)>* piece_ = nullptr;
    std::int64_t n_ = 0, next_ = 0;
    int busy_ = 0;
    std::uint64_t batch_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
};

// Worker threads for `jobs` independent jobs: worker_threads(), at most `jobs`, at least 1.
unsigned worker_count(std::size_t jobs);

// Runs job(i) for every i in [0, n) on `threads` threads (the calling thread among them); jobs
// start in index order. Every job runs even when another throws; afterwards the exception of
// the failed job with the lowest index is rethrown. Without threads to be had, the calling
// thread runs them all.
void run_jobs(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job);

}  // namespace qv::core
