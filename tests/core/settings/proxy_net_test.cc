// The shared HTTP client through real proxies (Debian's tinyproxy and microsocks, each started here on
// a free loopback port with a private configuration) and with the proxy off.
#include <gtest/gtest.h>

#include <chrono>

#include "core/manager/apply_settings.h"
#include "core/net/http_client.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/fixture_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/sandbox.h"

namespace vld::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::free_port;
using test::ProxyProcess;

class ProxyTest : public ::testing::Test {
protected:
    ProxyTest() {
        // Proxies of the environment must never decide these requests unless a test asks for it.
        for (char const* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            env.unset(v);
        server.add("/hello.txt", "hello through", "text/plain");
    }

    // tinyproxy with a private configuration, optionally asking for Basic credentials.
    std::unique_ptr<ProxyProcess> start_tinyproxy(std::string const& user = {}, std::string const& pass = {}) {
        auto conf = sandbox.root() / "tinyproxy.conf";
        return std::make_unique<ProxyProcess>(
            "/usr/bin/tinyproxy",
            [=, this](std::uint16_t port) {
                std::string text = "Port " + std::to_string(port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Info\n";
                if (!user.empty()) text += "BasicAuth " + user + " " + pass + "\n";
                sandbox.write(conf, text);
                return std::vector<std::string>{"-d", "-c", conf.string()};
            },
            sandbox.root() / "tinyproxy.log");
    }

    std::unique_ptr<ProxyProcess> start_microsocks(std::string const& user, std::string const& pass) {
        return std::make_unique<ProxyProcess>(
            "/usr/bin/microsocks",
            [=](std::uint16_t port) {
                return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass};
            },
            sandbox.root() / "microsocks.log");
    }

    AppSettings proxied(std::string type, std::uint16_t port, std::string user = {}, std::string pass = {}) {
        AppSettings s;
        s.proxy_enabled = true;
        s.proxy_type = std::move(type);
        s.proxy_host = "127.0.0.1";
        s.proxy_port = port ? std::to_string(port) : "";
        s.proxy_user = std::move(user);
        s.proxy_pass = std::move(pass);
        return s;
    }

    Result<std::pair<net::HttpResponse, std::string>> get(AppSettings const& s) {
        net::HttpRequest req;
        req.url = server.url("/hello.txt");
        return net::build_http_client(proxy_config(s))->fetch(req);
    }

    std::optional<std::string> via_of_last_request() {
        auto log = server.requests_for("/hello.txt");
        if (log.empty()) return std::nullopt;
        return log.back().header("via");
    }

    test::Sandbox sandbox;
    test::ScopedEnv env;
    test::FixtureServer server;
};

TEST_F(ProxyTest, HttpProxyCarriesEveryRequest) {
    auto proxy = start_tinyproxy();
    ASSERT_TRUE(proxy->running()) << sandbox.read(sandbox.root() / "tinyproxy.log");
    for (auto type : {"http", "https", "socks4", "HTTP"}) {  // anything but socks5/socks is an HTTP proxy
        SCOPED_TRACE(type);
        auto r = get(proxied(type, proxy->port()));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->first.status, 200);
        EXPECT_EQ(r->second, "hello through");
        auto via = via_of_last_request();
        ASSERT_TRUE(via);
        EXPECT_NE(via->find("tinyproxy"), std::string::npos) << *via;
    }
    // Once the proxy is gone, a proxied request fails instead of quietly going direct.
    proxy->stop();
    EXPECT_FALSE(get(proxied("http", proxy->port())).ok());
}

TEST_F(ProxyTest, HttpProxyWithBasicCredentials) {
    auto proxy = start_tinyproxy("velo_user", "s3cret.pw");
    ASSERT_TRUE(proxy->running()) << sandbox.read(sandbox.root() / "tinyproxy.log");
    struct Row {
        char const* user;
        char const* pass;
        bool admitted;
    };
    Row const rows[] = {
        {"velo_user", "s3cret.pw", true},
        {"velo_user", "wrong", false},
        {"", "s3cret.pw", false},  // no user name: no credentials at all
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.user) + ":" + row.pass);
        auto r = get(proxied("http", proxy->port(), row.user, row.pass));
        ASSERT_TRUE(r.ok()) << r.error();
        if (row.admitted)
            EXPECT_EQ(r->first.status, 200);
        else  // tinyproxy answers 407 without credentials and 401 for wrong ones
            EXPECT_TRUE(r->first.status == 407 || r->first.status == 401) << r->first.status;
    }
    EXPECT_EQ(server.count("/hello.txt"), 1u);
}

TEST_F(ProxyTest, Socks5WithUserAndPassword) {
    auto proxy = start_microsocks("sock_user", "p@ss:word");
    ASSERT_TRUE(proxy->running()) << sandbox.read(sandbox.root() / "microsocks.log");
    auto s = proxied("socks", proxy->port(), "sock_user", "p@ss:word");
    EXPECT_EQ(ytdlp_proxy_text(s), "socks5://sock_user:p%40ss%3Aword@127.0.0.1:" + std::to_string(proxy->port()));
    for (auto type : {"socks", "socks5"}) {
        SCOPED_TRACE(type);
        s.proxy_type = type;
        auto r = get(s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->first.status, 200);
        EXPECT_EQ(r->second, "hello through");
        EXPECT_FALSE(via_of_last_request());  // a SOCKS tunnel leaves the request as it was
    }
    // The proxy refuses what it cannot authenticate, so the good requests did go through it.
    EXPECT_FALSE(get(proxied("socks5", proxy->port(), "sock_user", "wrong")).ok());
    EXPECT_FALSE(get(proxied("socks5", proxy->port())).ok());
    EXPECT_EQ(server.count("/hello.txt"), 2u);
}

TEST_F(ProxyTest, ProxyOffIgnoresTheEnvironment) {
    auto dead = "http://127.0.0.1:" + std::to_string(free_port());
    for (char const* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(v, dead);

    // The control: a proxy address the client refuses leaves the environment's proxy in force, so
    // the variables above do reach the client in this process.
    auto refused = proxied("http", 8080);
    refused.proxy_host = "bad host";
    EXPECT_FALSE(get(refused).ok());

    struct Row {
        char const* name;
        AppSettings s;
    };
    AppSettings off_with_host = proxied("http", 3128);
    off_with_host.proxy_enabled = false;
    AppSettings empty_host = proxied("http", 3128);
    empty_host.proxy_host = "";
    Row const rows[] = {
        {"defaults", AppSettings{}},
        {"off with a host", off_with_host},
        {"on with an empty port", proxied("http", 0)},
        {"on with an empty host", empty_host},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(ytdlp_proxy_text(row.s));
        auto r = get(row.s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->second, "hello through");
        EXPECT_FALSE(via_of_last_request());
    }
}

}  // namespace
}  // namespace vld::settings
