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
        // The thread lets go of its job just before it counts itself idle; a run handed in between
        // gets a thread of its own.
        std::this_thread::sleep_for(100ms);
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
        // Until its thread is asleep again, that thread could take the next run itself.
        std::this_thread::sleep_for(100ms);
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

// What a thread keeps for itself (a library's per-thread state) is let go after its last job has
// returned; a pool that has ended waits for that too, so that nothing of it is still running when
// the process tears its libraries down.
std::atomic<bool> kept_let_go{false};
struct KeptByTheThread {
    ~KeptByTheThread() {
        std::this_thread::sleep_for(200ms);
        kept_let_go = true;
    }
};

TEST(RunThreads, APoolEndsOnlyOnceItsThreadsHaveLeft) {
    for (auto keep : {std::chrono::milliseconds(0), std::chrono::milliseconds(30000)}) {
        SCOPED_TRACE(keep.count());
        kept_let_go = false;
        std::atomic<bool> ran{false};
        {
            RunThreads pool(keep);
            pool.run([&] {
                [[maybe_unused]] thread_local KeptByTheThread mine;
                ran = true;
            });
            ASSERT_TRUE(test::wait_until([&] { return ran.load(); }));
        }
        EXPECT_TRUE(kept_let_go.load());
    }
}

}  // namespace
}  // namespace vld::manager
