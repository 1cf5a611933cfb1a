#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net/curl_session.h"
#include "tests/support/sandbox.h"

namespace vld::net {
namespace {

using namespace std::chrono_literals;

// Every session holds the share, as do the pool and the test: its count tells how many sessions
// are alive.
long sessions_alive(std::shared_ptr<CurlShare> const& share) { return share.use_count() - 2; }

std::vector<std::unique_ptr<CurlSession>> take(SessionPool& pool, std::string const& key, int n) {
    std::vector<std::unique_ptr<CurlSession>> out;
    for (int i = 0; i < n; ++i) out.push_back(pool.acquire(key));
    return out;
}

// A host keeps its eight most recent sessions and the pool 32 in all, the oldest closed first; a
// session comes back to the host it was filed under.
TEST(SessionPool, KeepsTheNewestSessionsPerHostAndInAll) {
    auto share = std::make_shared<CurlShare>();
    {
        SessionPool pool(share);
        auto a = take(pool, "http://a:80", 10);
        std::set<CURL*> newest;
        for (int i = 0; i < 10; ++i) {
            if (i >= 2) newest.insert(a[i]->easy);
            pool.release(std::move(a[i]), "http://a:80");
        }
        EXPECT_EQ(sessions_alive(share), 8);
        auto again = take(pool, "http://a:80", 8);
        for (auto const& s : again) EXPECT_TRUE(newest.count(s->easy));
        EXPECT_EQ(sessions_alive(share), 8);
        EXPECT_NE(pool.acquire("http://b:80"), nullptr);  // a new one, closed at once
        EXPECT_EQ(sessions_alive(share), 8);
        for (auto& s : again) pool.release(std::move(s), "http://a:80");

        for (char host = 'b'; host <= 'e'; ++host) {
            std::string key = std::string("http://") + host + ":80";
            for (auto& s : take(pool, key, 8)) pool.release(std::move(s), key);
        }
        // 40 released, 32 kept: the eight of a, released first, are the ones closed.
        EXPECT_EQ(sessions_alive(share), 32);
        auto from_a = pool.acquire("http://a:80");
        EXPECT_EQ(sessions_alive(share), 33);
    }
    EXPECT_EQ(share.use_count(), 1);
}

// An idle session is closed once its idle time is up, by the pool's own thread, also when it came
// back while that thread was waiting with nothing to watch.
TEST(SessionPool, ClosesSessionsIdleTooLong) {
    auto share = std::make_shared<CurlShare>();
    SessionPool pool(share, 400ms);
    pool.release(pool.acquire("http://a:80"), "http://a:80");
    ASSERT_TRUE(test::wait_until([&] { return sessions_alive(share) == 0; }));
    std::this_thread::sleep_for(50ms);
    auto two = take(pool, "http://a:80", 2);
    for (auto& s : two) pool.release(std::move(s), "http://a:80");
    EXPECT_EQ(sessions_alive(share), 2);
    ASSERT_TRUE(test::wait_until([&] { return sessions_alive(share) == 0; }));
}

}  // namespace
}  // namespace vld::net
