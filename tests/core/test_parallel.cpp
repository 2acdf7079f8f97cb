/*
 * Tests of WorkerPool and run_jobs. They check that every index runs exactly once with a worker id
 * inside the pool, and that a one-thread pool runs pieces in order on the caller. A pool's
 * exception stops its batch early and leaves the pool reusable, while run_jobs finishes every job
 * and then rethrows the lowest-indexed failure. Thread counts are checked against OMP_NUM_THREADS,
 * the processor count and the worker cap.
 */
#include "core/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qv::core::WorkerPool;

TEST(WorkerPool, RunsEveryIndexOnceOverManyBatches) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.size(), 4);
    for (int batch = 0; batch < 50; ++batch) {
        // Every seventh batch runs a single piece; the others run 200 + batch pieces on the same
        // pool.
        const std::int64_t n = batch % 7 == 0 ? 1 : 200 + batch;
        // The counters are atomic because pieces of a batch run on several threads at once.
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
        std::atomic<int> bad_worker{0};
        pool.run(n, [&](std::int64_t i, int w) {
            if (w < 0 || w >= pool.size()) ++bad_worker;
            ++hits[static_cast<std::size_t>(i)];
        });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        EXPECT_EQ(bad_worker.load(), 0);
    }
    // A batch of zero pieces must never call the function.
    pool.run(0, [](std::int64_t, int) { FAIL(); });
}

TEST(WorkerPool, OneThreadRunsInOrderOnTheCaller) {
    WorkerPool pool(1);
    std::vector<std::int64_t> seen;
    // push_back into a plain vector is only sound because a single worker runs every piece.
    pool.run(5, [&](std::int64_t i, int w) {
        EXPECT_EQ(w, 0);
        seen.push_back(i);
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, ExceptionReachesTheCallerAndThePoolStaysUsable) {
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.run(1000,
                          [&](std::int64_t i, int) {
                              ++ran;
                              if (i == 10) throw std::runtime_error("piece 10");
                              // later pieces take long enough that the error stops the batch
                              // well before they are all handed out
                              if (i > 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                          }),
                 std::runtime_error);
    // Pieces above 10 sleep 2 ms each, so the throw from piece 10 stops the batch long before all
    // 1000 start.
    EXPECT_LT(ran.load(), 1000);  // the pieces not started by then are skipped
    std::atomic<int> count{0};
    pool.run(100, [&](std::int64_t, int) { ++count; });
    EXPECT_EQ(count.load(), 100);
}

TEST(WorkerPool, ThreadCountHonoursOmpNumThreads) {
    const char* was = std::getenv("OMP_NUM_THREADS");
    const std::string saved = was ? was : "";
    // The variable is saved first and restored at the end so that later tests see the original
    // environment.
    setenv("OMP_NUM_THREADS", "1", 1);
    EXPECT_EQ(qv::core::worker_threads(), 1);
    setenv("OMP_NUM_THREADS", "junk", 1);
    // An unreadable value still yields between 1 and 8 threads.
    EXPECT_GE(qv::core::worker_threads(), 1);
    EXPECT_LE(qv::core::worker_threads(), 8);
    if (was)
        setenv("OMP_NUM_THREADS", saved.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
}

TEST(WorkerPool, CapOnStartedWorkersIsTheProcessorsButNeverBelowEight) {
    const int processors = qv::core::processors_available();
    EXPECT_GE(processors, 1);
    // The cap is max(processors, 8): with 4 processors it is 8, and with 16 it is 16.
    EXPECT_EQ(qv::core::worker_cap(), std::max<std::int64_t>(processors, 8));
    EXPECT_LE(qv::core::worker_threads(), qv::core::worker_cap());
}

TEST(Parallel, EveryJobRunsOnceWhateverTheThreads) {
    // 16 threads for 100 jobs checks that extra threads never run a job twice.
    for (unsigned threads : {1u, 3u, 16u}) {
        std::vector<std::atomic<int>> runs(100);
        qv::core::run_jobs(runs.size(), threads, [&](std::size_t i) { ++runs[i]; });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;
    }
    qv::core::run_jobs(0, 4, [](std::size_t) { FAIL(); });
}

TEST(Parallel, LowestFailedJobIsRethrownAfterAllRan) {
    std::atomic<int> ran{0};
    try {
        qv::core::run_jobs(50, 4, [&](std::size_t i) {
            ++ran;
            // Jobs 7 and 30 both throw. Every job still runs, so ran reaches 50, and job 7's
            // exception is the one rethrown.
            if (i == 7 || i == 30) throw std::runtime_error("job " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 7");
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(Parallel, WorkerCountStaysWithinTheJobs) {
    // Zero jobs still give one worker, and two jobs never get more than two.
    EXPECT_EQ(qv::core::worker_count(0), 1u);
    EXPECT_EQ(qv::core::worker_count(1), 1u);
    EXPECT_GE(qv::core::worker_count(1000), 1u);
    EXPECT_LE(qv::core::worker_count(2), 2u);
}
