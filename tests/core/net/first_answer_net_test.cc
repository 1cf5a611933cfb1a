// Requests that take the first answer as it comes (no redirect followed, the head before the body),
// and clients that send every request through the proxy one URL names (Debian's tinyproxy, started
// here on a free loopback port).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/net/http_client.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/fixture_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tls_nginx.h"

namespace vld::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

HttpRequest first_answer(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.follow_redirects = false;
    // A head that waited for its body would come only with this stall.
    r.stall_timeout = 10s;
    return r;
}

// The status and headers of the head, the body refused.
struct HeadOnly {
    std::optional<HttpResponse> head;
    Transfer transfer() {
        Transfer t;
        t.on_head = [this](HttpResponse const& r) {
            head = r;
            return false;
        };
        return t;
    }
};

TEST(FirstAnswer, ARedirectIsTheAnswerAndAHeadComesBeforeItsBody) {
    test::FixtureServer server, other;
    other.add("/f", "far");
    server.redirect("/go", other.url("/f"));
    std::atomic<bool> taken{false};
    server.handle("/slow", [&](test::Request const&, test::Response& res) {
        res.status(200);
        res.header("X-Head", "in");
        res.write("");  // the head alone
        // The body waits until the client has had the head.
        while (!taken && res.sleep_for(20ms)) {
        }
        res.write("late");
    });
    auto client = build_http_client(std::nullopt);

    auto moved = client->fetch(first_answer(server.url("/go")));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->first.status, 302);
    EXPECT_EQ(other.requests().size(), 0u);

    HeadOnly h;
    auto r = client->perform(first_answer(server.url("/slow")), h.transfer());
    taken = true;
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->aborted);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(h.head);
    EXPECT_EQ(h.head->header("x-head"), "in");
}

class ProxyUrlTest : public ::testing::Test {
protected:
    ProxyUrlTest() {
        for (char const* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(v);
        // Hosts of the no-proxy list go through the proxy all the same.
        env.set("no_proxy", "127.0.0.1,localhost");
        env.set("NO_PROXY", "127.0.0.1,localhost");
        server.add("/hello.txt", "hello through", "text/plain");
        auto conf = sandbox.root() / "tinyproxy.conf";
        proxy = std::make_unique<test::ProxyProcess>(
            "/usr/bin/tinyproxy",
            [&](std::uint16_t port) {
                sandbox.write(conf, "Port " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n");
                return std::vector<std::string>{"-d", "-c", conf.string()};
            },
            sandbox.root() / "tinyproxy.log");
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy->port()); }

    test::Sandbox sandbox;
    test::ScopedEnv env;
    test::FixtureServer server;
    std::unique_ptr<test::ProxyProcess> proxy;
};

TEST_F(ProxyUrlTest, EveryRequestGoesThroughTheProxy) {
    ASSERT_TRUE(proxy->running()) << sandbox.read(sandbox.root() / "tinyproxy.log");
    HttpRequest req;
    req.url = server.url("/hello.txt");
    req.user_agent = "agent/1";
    auto r = build_http_client_via(proxy_url())->fetch(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->second, "hello through");
    auto log = server.requests_for("/hello.txt");
    ASSERT_EQ(log.size(), 1u);
    auto via = log[0].header("via");
    ASSERT_TRUE(via);
    EXPECT_NE(via->find("tinyproxy"), std::string::npos) << *via;
    EXPECT_EQ(log[0].header("user-agent"), "agent/1");

    // A URL that cannot be used fails the request instead of letting it go direct.
    for (auto url : {"ftp://127.0.0.1:" + std::to_string(proxy->port()), std::string("http://")}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(build_http_client_via(url)->fetch(req));
    }
    EXPECT_EQ(server.requests_for("/hello.txt").size(), 1u);
}

// Through a tunnel the proxy answers CONNECT first; its answer is not the server's.
TEST_F(ProxyUrlTest, TheAnswerToConnectIsNotTheFirstAnswer) {
#ifndef VLD_TEST_HOOKS
    GTEST_SKIP() << "a build without test hooks trusts only the system's authorities";
#endif
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
    ASSERT_TRUE(proxy->running()) << sandbox.read(sandbox.root() / "tinyproxy.log");
    auto root = sandbox.make_dir("www");
    sandbox.write(root / "file.bin", "tls body");
    test::TlsNginx nginx(sandbox.make_dir("nginx"), root,
                         test::TlsNginxOptions{.redirects = {{"/moved", "/file.bin"}}});
    ASSERT_TRUE(nginx.running()) << sandbox.read(sandbox.root() / "nginx" / "nginx.out");
    env.set("VELODRA_TEST_CA_FILE", nginx.ca_file().string());
    auto client = build_http_client_via(proxy_url());
    HeadOnly h;
    auto r = client->perform(first_answer(nginx.url("/moved")), h.transfer());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    ASSERT_TRUE(h.head);
    EXPECT_TRUE(h.head->header("location"));
}

}  // namespace
}  // namespace vld::net
