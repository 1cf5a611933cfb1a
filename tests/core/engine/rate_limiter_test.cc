/*
 * Checks the byte-rate limiter shared by download workers. take charges the bytes at once and
 * returns the time to wait without sleeping; acquire_while_downloading does the waiting and
 * returns false once the status leaves Downloading. The tests use the real clock, hence the
 * tolerances.
 */
#include "core/engine/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/segment_worker.h"
#include "core/engine/task.h"

namespace vld::engine {
namespace {

using namespace std::chrono;

double secs(nanoseconds d) { return duration<double>(d).count(); }

TEST(RateLimiter, UnlimitedNeverWaits) {
    RateLimiter l(0);
    EXPECT_EQ(l.take(1ull << 40).count(), 0);
}

TEST(RateLimiter, DebtIsPaidAtTheRate) {
    RateLimiter l(100'000);
    // A new bucket is empty: 50,000 bytes cost half a second.
    EXPECT_NEAR(secs(l.take(50'000)), 0.5, 0.02);
    // The debt carries: the next bytes wait for it as well.
    EXPECT_NEAR(secs(l.take(10'000)), 0.6, 0.02);
}

TEST(RateLimiter, BurstAfterIdleIsAQuarterSecond) {
    RateLimiter l(100'000);
    // 400 ms would earn 40'000 bytes, but credit stops at 25'000. Without that cap the second take
    // would cost nothing.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(l.take(25'000).count(), 0);  // the full quarter second
    EXPECT_NEAR(secs(l.take(10'000)), 0.1, 0.02);
}

TEST(RateLimiter, ARateChangeHoldsAtTheNextRequest) {
    RateLimiter l(1'000);
    l.set_rate(1'000'000);
    EXPECT_NEAR(secs(l.take(100'000)), 0.1, 0.02);
    l.set_rate(0);
    // Rate 0 lifts the limit, and the debt from the take before no longer delays anything.
    EXPECT_EQ(l.take(100'000'000).count(), 0);
}

// Four workers sharing one limiter get the limit together.
TEST(RateLimiter, SharedThroughputSettlesAtTheRate) {
    RateLimiter l(400'000);
    StatusCell status(TaskStatus::Downloading);
    std::atomic<std::uint64_t> moved{0};
    auto start = steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
        ts.emplace_back([&] {
            while (steady_clock::now() - start < milliseconds(1000)) {
                if (!acquire_while_downloading(l, 16'384, status)) return;
                moved += 16'384;
            }
        });
    }
    for (auto& t : ts) t.join();
    // Divides by the time really elapsed, as a worker's last wait may end after the 1000 ms.
    double rate = static_cast<double>(moved.load()) / secs(steady_clock::now() - start);
    EXPECT_NEAR(rate, 400'000, 400'000 * 0.05);
}

TEST(RateLimiter, AWaitEndsWhenTheTaskStops) {
    RateLimiter l(1'000);
    StatusCell status(TaskStatus::Downloading);
    std::thread pauser([&] {
        std::this_thread::sleep_for(milliseconds(50));
        status.store(TaskStatus::Paused);
    });
    auto t0 = steady_clock::now();
    EXPECT_FALSE(acquire_while_downloading(l, 1'000'000, status));  // a 1000 s debt
    EXPECT_LT(steady_clock::now() - t0, milliseconds(500));
    pauser.join();
}

}  // namespace
}  // namespace vld::engine
