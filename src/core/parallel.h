// Independent jobs on worker threads.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::core {

// Worker threads for `jobs` independent jobs: the processors this process may run on, at most
// `jobs`, at least 1.
unsigned worker_count(std::size_t jobs);

// Runs job(i) for every i in [0, n) on `threads` threads (the calling thread among them); jobs
// start in index order. Every job runs even when another throws; afterwards the exception of
// the failed job with the lowest index is rethrown.
void run_jobs(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job);

}  // namespace qv::core
