#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

using namespace qv::core;

TEST(Parallel, EveryJobRunsOnceWhateverTheThreads) {
    for (unsigned threads : {1u, 3u, 16u}) {
        std::vector<std::atomic<int>> runs(100);
        run_jobs(runs.size(), threads, [&](std::size_t i) { ++runs[i]; });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;
    }
    run_jobs(0, 4, [](std::size_t) { FAIL(); });
}

TEST(Parallel, LowestFailedJobIsRethrownAfterAllRan) {
    std::atomic<int> ran{0};
    try {
        run_jobs(50, 4, [&](std::size_t i) {
            ++ran;
            if (i == 7 || i == 30) throw std::runtime_error("job " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job 7");
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(Parallel, WorkerCountStaysWithinTheJobs) {
    EXPECT_EQ(worker_count(0), 1u);
    EXPECT_EQ(worker_count(1), 1u);
    EXPECT_GE(worker_count(1000), 1u);
    EXPECT_LE(worker_count(2), 2u);
}
