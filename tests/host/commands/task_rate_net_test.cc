// A running task's own rate limit set from a page: it takes hold mid-download, lifts when set to 0,
// and stays with the task through a pause and a restart of the program.
#include <chrono>
#include <thread>

#include "core/engine/rate_limiter.h"
#include "tests/host/commands/command_fixture.h"
#include "tests/support/fixture_server.h"

namespace vld::test {
namespace {

class TaskRateTest : public CommandTest {
protected:
    std::uint64_t downloaded(std::uint64_t id) { return mgr->snapshot(id)->value("downloaded", 0ull); }
    std::string status(std::uint64_t id) { return mgr->snapshot(id)->value("status", ""); }
    json row(std::uint64_t id) {
        for (auto const& r : tasks_rows())
            if (r.value("id", 0ull) == id) return r;
        return nullptr;
    }
    // Bytes per second between the first and the last change of the task's byte count over `span`;
    // the count moves in whole write batches, so only the instants of its changes are exact.
    double measured_rate(std::uint64_t id, std::chrono::milliseconds span) {
        using clock = std::chrono::steady_clock;
        auto end = clock::now() + span;
        std::uint64_t last = downloaded(id), first_bytes = 0, last_bytes = 0;
        clock::time_point first_at{}, last_at{};
        bool seen = false;
        while (clock::now() < end) {
            auto now_bytes = downloaded(id);
            if (now_bytes != last) {
                auto at = clock::now();
                if (!seen) {
                    first_at = at;
                    first_bytes = now_bytes;
                    seen = true;
                }
                last_at = at;
                last_bytes = now_bytes;
                last = now_bytes;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        double secs = std::chrono::duration<double>(last_at - first_at).count();
        return secs > 0 ? static_cast<double>(last_bytes - first_bytes) / secs : 0;
    }
};

TEST_F(TaskRateTest, LimitTakesHoldWhileRunningAndLiftsAtZero) {
    connect_app();
    FixtureServer server;
    Resource r;
    r.body = std::string(24 << 20, 'v');
    r.rate = 2'000'000;  // the server's own pace: "full speed" here
    server.add("/slow.bin", std::move(r));
    auto id = ok("tasks_add", R"({"opts": {"url": ")" + server.url("/slow.bin") + R"(", "dir": ")" +
                                  sandbox.downloads().string() + R"(", "connections": 1}})")
                  .get<std::uint64_t>();
    ASSERT_TRUE(wait_until([&] { return downloaded(id) > 0; }, std::chrono::seconds(20)));

    EXPECT_EQ(ok("download_set_rate", R"({"id": )" + std::to_string(id) + R"(, "maxRate": 400000})"), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the burst left from full speed
    double limited = measured_rate(id, std::chrono::seconds(4));
    EXPECT_NEAR(limited, 400'000, 400'000 * 0.1);
    EXPECT_EQ(row(id).value("maxRate", 0ull), 400'000u);

    EXPECT_EQ(ok("download_set_rate", R"({"id": )" + std::to_string(id) + R"(, "maxRate": 0})"), nullptr);
    double lifted = measured_rate(id, std::chrono::seconds(2));
    EXPECT_GT(lifted, 1'000'000) << "the limit was not lifted";
    EXPECT_EQ(row(id).value("maxRate", 1ull), 0u);
    ok("download_remove", R"({"id": )" + std::to_string(id) + R"(, "deleteFile": true})");
}

TEST_F(TaskRateTest, LimitSurvivesPauseAndRestart) {
    auto id =
        ok("tasks_add", R"({"opts": {"url": "http://127.0.0.1:9/r.bin", "startPaused": true}})").get<std::uint64_t>();
    ok("download_set_rate", R"({"id": )" + std::to_string(id) + R"(, "maxRate": 204800})");
    ok("download_resume", R"({"id": )" + std::to_string(id) + "}");
    ok("download_pause", R"({"id": )" + std::to_string(id) + "}");
    EXPECT_EQ(mgr->http_task(id)->limiter->rate(), 204800u);
    EXPECT_EQ(row(id).value("maxRate", 0ull), 204800u);

    auto again = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    again->restore_tasks();
    ASSERT_TRUE(again->http_task(id));
    EXPECT_EQ(again->http_task(id)->limiter->rate(), 204800u);
}

TEST_F(TaskRateTest, ArgumentsAreStrictAndUnknownIdsChangeNothing) {
    EXPECT_EQ(ok("download_set_rate", R"({"id": 999, "maxRate": 1024})"), nullptr);
    for (auto args :
         {R"({"id": 1})", R"({"id": 1, "maxRate": -5})", R"({"id": 1, "maxRate": "1024"})", R"({"maxRate": 1024})"}) {
        SCOPED_TRACE(args);
        rejected("download_set_rate", args);
    }
}

}  // namespace
}  // namespace vld::test
