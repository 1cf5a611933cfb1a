#include "core/engine/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/sandbox.h"

namespace vld::engine {
namespace {

using namespace std::chrono_literals;

// Jobs of several runs share the one thread, each at its own pace; a stop that lands while its job
// is running returns only after that call, and the job is never called again.
TEST(Ticker, JobsKeepTheirPaceAndAStopWaitsForTheCallInProgress) {
    Ticker ticker("test-ticker");
    std::atomic<int> fast{0}, slow{0};
    std::atomic<bool> inside{false};
    auto a = ticker.add(5ms, [&] { ++fast; });
    auto b = ticker.add(5ms, [&] {
        inside = true;
        std::this_thread::sleep_for(50ms);
        ++slow;
        inside = false;
    });
    ASSERT_TRUE(test::wait_until([&] { return inside.load(); }));
    b.stop();
    EXPECT_FALSE(inside.load());
    int calls = slow.load();
    EXPECT_GE(calls, 1);
    ASSERT_TRUE(test::wait_until([&] { return fast.load() >= 5; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slow.load(), calls);
    a.stop();
    int after = fast.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fast.load(), after);
}

}  // namespace
}  // namespace vld::engine
