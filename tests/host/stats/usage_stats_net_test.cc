// Usage reports over loopback routes: which route is tried, when a report stops, and what it sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <set>
#include <thread>

#include "host/stats/startup_job.h"
#include "host/stats/usage_stats.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"

namespace vld::host::stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// kForm spells out this id, so the two change together.
constexpr char kIid[] = "0123456789abcdef0123456789abcdef";
constexpr char kForm[] = "iid=0123456789abcdef0123456789abcdef&ev=launch&v=5.0.2";

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
    // The port in addr stays 0, so bind picks a free one and getsockname reads it back. listen is
    // never called, so a connection to that port is refused at once instead of running into a
    // timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

std::string closed_base() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// The lambda takes the place of the machine's own proxy settings, so by default a test has direct
// routes only, wherever it runs.
ApiConfig config(std::vector<std::string> bases, std::optional<std::string> system_proxy = std::nullopt) {
    ApiConfig c;
    c.bases = std::move(bases);
    c.timings.request = 2000ms;
    c.timings.connect = 1000ms;
    // The value is copied into the lambda, which stays in the returned config after the parameter
    // is gone.
    c.system_proxy = [system_proxy] { return system_proxy; };
    return c;
}

// The body is compared as text, so the order of the fields matters as well. The version in the
// user agent is the same one that ends the form.
void expect_report(test::Request const& r, std::string const& form = kForm) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, form);
    EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Velodra/5.0.2");
}

TEST(PostUsageEvent, ARefusedConnectionMovesOnToTheNextRoute) {
    test::FixtureServer api;
    api.add("/api/stats.php", "ok", "text/plain");
    // The result is the index of the route that answered: the closed port is route 0 and the
    // fixture route 1.
    EXPECT_EQ(post_usage_event(config({closed_base(), api.url()}), kIid, "launch"), 1u);
    auto reqs = api.requests_for("/api/stats.php");
    ASSERT_EQ(reqs.size(), 1u);
    expect_report(reqs[0]);
}

TEST(PostUsageEvent, AnyAnswerEndsTheReport) {
    test::FixtureServer failing, second;
    test::Resource r;
    r.body = std::string(1 << 20, 'x');  // the body is never read
    r.status = 500;
    failing.add("/api/stats.php", r);
    second.add("/api/stats.php", "ok");
    // A status of 500 is an answer like any other, so route 0 is returned and the second server
    // sees no request. What moves on is a route without an answer, such as a refused connection or
    // a timeout.
    EXPECT_EQ(post_usage_event(config({failing.url(), second.url()}), kIid, "launch"), 0u);
    EXPECT_EQ(failing.count("/api/stats.php"), 1u);
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST(PostUsageEvent, ASilentServerTimesOutAndTheNextRouteIsTried) {
    test::FixtureServer silent, second;
    // The answer is held for 10 s, so the 5 s bound below can only be met if the client gives up
    // by itself after its 300 ms.
    silent.handle("/api/stats.php", [](test::Request const&, test::Response& res) { res.sleep_for(10s); });
    second.add("/api/stats.php", "ok");
    auto cfg = config({silent.url(), second.url()});
    cfg.timings.request = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(post_usage_event(cfg, kIid, "launch"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The silent server did receive the report before the client gave up, so a timeout can leave
    // the same report at two servers.
    EXPECT_EQ(silent.count("/api/stats.php"), 1u);
    EXPECT_EQ(second.count("/api/stats.php"), 1u);
}

TEST(PostUsageEvent, ProxyRoutesComeAfterTheDirectOnes) {
    // The fixture stands in for an HTTP proxy: it gets the absolute form of the report's URL.
    test::FixtureServer proxy;
    auto base = closed_base();
    auto cfg = config({base}, "http=127.0.0.1:" + std::to_string(proxy.port()));
    // One base and a proxy make two routes: 0 goes direct to the closed port and fails, 1 reaches
    // the same base through the proxy.
    EXPECT_EQ(post_usage_event(cfg, kIid, "launch"), 1u);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, base + "/api/stats.php");
    expect_report(reqs[0]);
}

TEST(PostUsageEvent, NoRouteAnswersAndTheReportIsLost) {
    // An empty optional stands both for routes that all failed and for having no route at all, so
    // it cannot be mistaken for route 0.
    EXPECT_EQ(post_usage_event(config({closed_base(), closed_base()}), kIid, "launch"), std::nullopt);
    EXPECT_EQ(post_usage_event(config({}), kIid, "launch"), std::nullopt);
}

class FixedClock : public Clock {
public:
    // 1700000000000 ms divided by 86400000 ms a day is 19675.9, and the whole part is the day.
    std::uint64_t unix_ms() const override { return 1700000000000; }  // day 19675
    // Only the date stands still; steady time is real, so timed waits still end.
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

class StartupStats : public test::SandboxTest {
protected:
    StartupStats() {
        runtime = std::make_shared<Runtime>(2, 4);
        state.runtime = runtime;
        state.data_dir = sandbox.data_dir();
        api.add("/api/stats.php", "ok");
    }
    // The body of a destructor runs before the members are destroyed, so the runtime is stopped
    // while state and api still exist.
    ~StartupStats() override { runtime->stop(); }

    // The job starts without delay and both tools callbacks do nothing, which leaves the
    // statistics as the only effect to observe.
    void run(bool stats_on) {
        StartupOptions o;
        o.delay = 0ms;
        o.api = config({api.url()});
        o.clock = std::make_shared<FixedClock>();
        o.stats_enabled = [stats_on] { return stats_on; };
        o.start_daily_check = [] {};
        o.start_offline_install = [] {};
        // use_future turns the end of the coroutine into something this thread can wait for. It
        // marks the end of the job, not the arrival of the reports, so the tests look at the
        // server's count separately.
        auto done = asio::co_spawn(runtime->io(), startup_job(state, std::move(o)), asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }

    // Reports go out on their own; a moment for any that should not have been sent.
    std::size_t reports_after_a_while() {
        std::this_thread::sleep_for(300ms);
        return api.count("/api/stats.php");
    }

    std::shared_ptr<Runtime> runtime;
    HostState state;
    test::FixtureServer api;
};

TEST_F(StartupStats, FirstStartSendsInstallAndLaunchThenASameDayRestartNothing) {
    run(true);
    ASSERT_TRUE(test::wait_until([&] { return api.count("/api/stats.php") == 2; }, 10s));
    auto path = stats_file_path(sandbox.data_dir());
    auto text = sandbox.read(path);
    auto doc = read_json(text);
    ASSERT_TRUE(doc.ok()) << text;
    auto iid = doc->value["iid"].get<std::string>();
    // The day is stored as a string, and the text is compact with its keys in ascending order.
    EXPECT_EQ(text, R"({"day":"19675","iid":")" + iid + R"("})");
    // A set, because the two reports may arrive in either order.
    std::set<std::string> bodies;
    for (auto const& r : api.requests_for("/api/stats.php")) bodies.insert(r.body);
    EXPECT_EQ(bodies, (std::set<std::string>{usage_form(iid, "install"), usage_form(iid, "launch")}));

    // The same clock and directory: the stored id is valid and the day is today's, so the count
    // stays at 2 and the file does not change by a byte.
    run(true);
    EXPECT_EQ(reports_after_a_while(), 2u);
    EXPECT_EQ(sandbox.read(path), text);
}

TEST_F(StartupStats, StatisticsOffReadAndWriteNothingAndSendNothing) {
    auto path = stats_file_path(sandbox.data_dir());
    // With statistics on, the short id would be replaced and the old day would cause a launch
    // report, so an unchanged file shows that it was left alone.
    std::string const old = R"({"day":"1","iid":"short"})";
    sandbox.write(path, old);
    run(false);
    EXPECT_EQ(reports_after_a_while(), 0u);
    EXPECT_EQ(sandbox.read(path), old);
}

}  // namespace
}  // namespace vld::host::stats
