#include "core/manager/run_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace vld::manager {
namespace {

using namespace std::chrono_literals;

// A run that starts after another ended takes over its thread; runs at the same time each get one;
// what a job holds is let go when it ends; and a pool with idle threads ends at once, not after
// the keeping time.
TEST(RunThreads, EndedRunsLendTheirThreadAndThePoolEndsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    {
        RunThreads pool(std::chrono::seconds(30));
        std::mutex m;
        std::vector<std::thread::id> ids;
        std::atomic<int> done{0};
        auto record = [&] {
            std::lock_guard lock(m);
            ids.push_back(std::this_thread::get_id());
        };
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watch = held;
        pool.run([&, held] {
            record();
            ++done;
        });
        held.reset();
        ASSERT_TRUE(test::wait_until([&] { return done.load() == 1 && watch.expired(); }));
        pool.run([&] {
            record();
            ++done;
        });
        ASSERT_TRUE(test::wait_until([&] { return done.load() == 2; }));
        {
            std::lock_guard lock(m);
            EXPECT_EQ(ids[0], ids[1]);
        }

        std::atomic<int> inside{0};
        std::atomic<bool> go{false};
        for (int i = 0; i < 3; ++i) {
            pool.run([&] {
                ++inside;
                while (!go.load()) std::this_thread::sleep_for(1ms);
                record();
                ++done;
            });
        }
        // All three run at once, so none waits for another's thread.
        ASSERT_TRUE(test::wait_until([&] { return inside.load() == 3; }));
        go = true;
        ASSERT_TRUE(test::wait_until([&] { return done.load() == 5; }));
        std::lock_guard lock(m);
        EXPECT_EQ(std::set<std::thread::id>(ids.begin() + 2, ids.end()).size(), 3u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A job that says it is ending hands the run it starts to its own thread, even with another
// thread idle; a job that has not said so gets a thread of its own for it, so it may wait for it.
TEST(RunThreads, AnEndingJobPassesItsThreadOn) {
    RunThreads pool(std::chrono::seconds(30));
    std::atomic<int> done{0};
    std::atomic<bool> go{false};
    // Two threads, one of them left idle.
    pool.run([&] { ++done; });
    pool.run([&] {
        while (!go.load()) std::this_thread::sleep_for(1ms);
        ++done;
    });
    ASSERT_TRUE(test::wait_until([&] { return done.load() == 1; }));
    std::thread::id first, second;
    std::atomic<bool> nested_ran{false};
    pool.run([&] {
        first = std::this_thread::get_id();
        // Not ending: the nested job runs beside this one.
        pool.run([&] { nested_ran = true; });
        ASSERT_TRUE(test::wait_until([&] { return nested_ran.load(); }));
        pool.ending();
        pool.run([&] {
            second = std::this_thread::get_id();
            ++done;
        });
    });
    go = true;
    ASSERT_TRUE(test::wait_until([&] { return done.load() == 3; }));
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace vld::manager
