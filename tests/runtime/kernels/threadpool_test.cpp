/*
 * Checks how ThreadPool::parallelFor splits an index range into chunks, waits for them and hands
 * back failures. Most callbacks add chunk lengths or index hits to atomics, which the test reads
 * after the call returns, so a lost, repeated or still running chunk shows up as a wrong total.
 * The parameterised tests repeat this with pools of 1, 2, 3 and 5 threads; the rest fix the pool
 * size to pin down exact chunk bounds, empty jobs, several callers at once and waking after
 * idleness.
 */
#include "kernels/threadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using orisona::kernels::ThreadPool;

namespace {

class ThreadPoolSizes : public testing::TestWithParam<int> { };

TEST_P(ThreadPoolSizes, CoversEveryIndexExactlyOnceInContiguousChunks)
{
    ThreadPool pool(GetParam());
    EXPECT_EQ(pool.size(), GetParam());
    for (int64_t count : { 1, 2, 3, 5, 7, 64, 1000, 100003 }) {
        // The counters start at zero and are atomic, so an index handed to two threads is counted
        // as 2 instead of being a data race.
        std::vector<std::atomic<int>> hits(count);
        std::atomic<int> calls { 0 };
        pool.parallelFor(count, [&](int64_t begin, int64_t end) {
            ASSERT_LT(begin, end);
            calls.fetch_add(1);
            for (int64_t i = begin; i < end; ++i)
                hits[i].fetch_add(1);
        });
        for (int64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i].load(), 1) << "count " << count << " index " << i;
        // A job smaller than the pool must not produce empty chunks: one index on five threads
        // allows a single call.
        EXPECT_LE(calls.load(), std::min<int64_t>(count, pool.size()));
    }
}

TEST_P(ThreadPoolSizes, ManyShortJobsInARow)
{
    // Decode issues hundreds of tiny jobs per token. Counts change from job to job, so a chunk
    // run with another job's bounds, run twice or lost shows up in the per-job tallies.
    ThreadPool pool(GetParam());
    constexpr int64_t kCounts[] = { 1, 2, 3, 7, 8, 5, 64 };
    int64_t expected = 0;
    std::atomic<int64_t> sum { 0 };
    std::atomic<int> outOfRange { 0 };
    for (int job = 0; job < 20000; ++job) {
        const int64_t count = kCounts[job % 7];
        expected += count;
        pool.parallelFor(count, [&](int64_t b, int64_t e) {
            if (b < 0 || e > count || b >= e)
                outOfRange.fetch_add(1);
            sum.fetch_add(e - b);
        });
        // The sum is never reset, so it matches only if parallelFor returns after its last chunk;
        // a straggler would upset this job's total or a later one.
        ASSERT_EQ(sum.load(), expected) << "job " << job;
    }
    EXPECT_EQ(outOfRange.load(), 0);
}

TEST_P(ThreadPoolSizes, RethrowsTheExceptionOfAChunkAndStaysUsable)
{
    ThreadPool pool(GetParam());
    EXPECT_THROW(pool.parallelFor(100,
                     [](int64_t b, int64_t e) {
                         // Index 99 lies in exactly one chunk however the range is split, so one
                         // chunk throws at every pool size.
                         if (b <= 99 && 99 < e)
                             throw std::runtime_error("last chunk failed");
                     }),
        std::runtime_error);
    std::atomic<int> n { 0 };
    pool.parallelFor(100, [&](int64_t b, int64_t e) { n.fetch_add(static_cast<int>(e - b)); });
    EXPECT_EQ(n.load(), 100);
}

TEST_P(ThreadPoolSizes, NestedCallsRunInline)
{
    ThreadPool pool(GetParam());
    std::atomic<int> inner { 0 };
    pool.parallelFor(4, [&](int64_t b, int64_t e) {
        // The inner call is made from inside a running chunk, so waiting there for the pool to
        // become free could deadlock. Four outer indices times 10 inner ones give 40.
        for (int64_t i = b; i < e; ++i)
            pool.parallelFor(10, [&](int64_t ib, int64_t ie) { inner.fetch_add(static_cast<int>(ie - ib)); });
    });
    EXPECT_EQ(inner.load(), 40);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThreadPoolSizes, testing::Values(1, 2, 3, 5));

TEST(ThreadPool, ZeroMeansHardwareConcurrencyAndEmptyJobsDoNothing)
{
    ThreadPool pool(0);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    EXPECT_EQ(pool.size(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    bool called = false;
    pool.parallelFor(0, [&](int64_t, int64_t) { called = true; });
    pool.parallelFor(-3, [&](int64_t, int64_t) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ThreadPool, ChunksAreStaticRanges)
{
    ThreadPool pool(3);
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    pool.parallelFor(10, [&](int64_t b, int64_t e) {
        // Chunks may run at the same time, so the vector needs the lock; they may also finish in
        // any order, hence the sort before comparing.
        std::lock_guard lock(m);
        ranges.emplace_back(b, e);
    });
    std::sort(ranges.begin(), ranges.end());
    // The bounds agree with i * 10 / 3 rounded down for i = 0 to 3, which gives 0, 3, 6 and 10, so
    // the last chunk takes the extra index.
    const std::vector<std::pair<int64_t, int64_t>> want { { 0, 3 }, { 3, 6 }, { 6, 10 } };
    EXPECT_EQ(ranges, want);
}

TEST(ThreadPool, ConcurrentCallersAreSerialised)
{
    ThreadPool pool(2);
    std::atomic<int64_t> total { 0 };
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int j = 0; j < 500; ++j)
                pool.parallelFor(16, [&](int64_t b, int64_t e) { total.fetch_add(e - b); });
        });
    for (auto& t : callers)
        t.join();
    // Three callers with 500 jobs of 16 indices make 24000; jobs that overwrote each other's state
    // would miss or repeat some.
    EXPECT_EQ(total.load(), 3 * 500 * 16);
}

TEST(ThreadPool, IdleWorkersWakeUpForALaterJob)
{
    ThreadPool pool(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the spin: workers sleep
    std::atomic<int> n { 0 };
    pool.parallelFor(2, [&](int64_t b, int64_t e) { n.fetch_add(static_cast<int>(e - b)); });
    EXPECT_EQ(n.load(), 2);
}

} // namespace
