// The shared HTTP client through real proxies (Debian's tinyproxy and microsocks, each started here on
// a free loopback port with a private configuration) and with the proxy off.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "core/base/codec.h"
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

// A listener on loopback that keeps the first bytes one client sends and then hangs up: what a
// client opens a proxy conversation with tells which protocol it speaks.
class FirstBytes {
public:
    FirstBytes() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            // Until the client waits for an answer that never comes.
            while (bytes_.size() < 4096 && ::poll(&q, 1, 300) == 1) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                bytes_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(c);
        });
    }
    ~FirstBytes() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // What the client sent; waits for the one connection to end.
    std::string const& bytes() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string bytes_;
};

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
        return net::build_http_client(manager::proxy_config(s))->fetch(req);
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
    for (auto type : {"http", "HTTP", " socks5", "socks4a"}) {  // a type of no other protocol is HTTP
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

TEST_F(ProxyTest, EachTypeSpeaksItsOwnProtocol) {
    struct Row {
        char const* type;
        std::function<bool(std::string const&)> opens;
    };
    Row const rows[] = {
        {"http", [](std::string const& b) { return b.starts_with("GET http://localhost:"); }},
        // A TLS handshake record: the proxy itself is spoken to over TLS.
        {"https", [](std::string const& b) { return b.size() > 5 && b[0] == 0x16 && b[1] == 0x03; }},
        {"socks", [](std::string const& b) { return !b.empty() && b[0] == 0x05; }},
        {"socks5", [](std::string const& b) { return !b.empty() && b[0] == 0x05; }},
        // SOCKS4a: version 4, CONNECT, the address 0.0.0.x, then the name for the proxy to resolve.
        {"socks4",
         [](std::string const& b) {
             return b.size() > 9 && b[0] == 0x04 && b[1] == 0x01 && b.substr(4, 3) == std::string(3, '\0') &&
                    b[7] != 0 && b.find(std::string("localhost") + '\0') != std::string::npos;
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.type);
        FirstBytes proxy;
        ASSERT_NE(proxy.port(), 0);
        net::HttpRequest req;
        req.url = "http://localhost:" + std::to_string(server.port()) + "/hello.txt";
        EXPECT_FALSE(net::build_http_client(manager::proxy_config(proxied(row.type, proxy.port())))->fetch(req).ok());
        auto const& b = proxy.bytes();
        EXPECT_TRUE(row.opens(b)) << testing::PrintToString(b.substr(0, 64));
    }
    EXPECT_EQ(server.count("/hello.txt"), 0u);
}

// Escapes in a user name or password are the user's own characters: "%41" stays three characters.
TEST_F(ProxyTest, CredentialsGoAsTyped) {
    FirstBytes http_proxy;
    ASSERT_NE(http_proxy.port(), 0);
    net::HttpRequest req;
    req.url = server.url("/hello.txt");
    (void)net::build_http_client(manager::proxy_config(proxied("http", http_proxy.port(), "u%41", "%41:b")))
        ->fetch(req);
    auto const& b = http_proxy.bytes();
    auto at = b.find("Proxy-Authorization: Basic ");
    ASSERT_NE(at, std::string::npos) << b;
    at += std::string_view("Proxy-Authorization: Basic ").size();
    EXPECT_EQ(codec::base64_decode(b.substr(at, b.find("\r\n", at) - at)), "u%41:%41:b");

    auto socks = start_microsocks("u%41", "%41");
    ASSERT_TRUE(socks->running()) << sandbox.read(sandbox.root() / "microsocks.log");
    auto r = get(proxied("socks5", socks->port(), "u%41", "%41"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->second, "hello through");
    EXPECT_FALSE(get(proxied("socks5", socks->port(), "uA", "A")).ok());
}

// While the proxy is on, nothing goes direct: a proxy that cannot be used fails every request and
// says why.
TEST_F(ProxyTest, AProxyThatCannotBeUsedFailsInsteadOfGoingDirect) {
    struct Row {
        char const* host;
        char const* port;
        char const* why;
    };
    Row const rows[] = {
        {"127.0.0.1 x", "8080", "空格"},
        {"127.0.0.1\t", "8080", "空格"},
        {"127.0.0.1\u3000", "8080", "空格"},
        {"127.0.0.1\u00a0x", "8080", "空格"},
        {"127.0.0.1/", "8080", "“/”"},
        {"http://127.0.0.1", "8080", "前缀"},
        {"127.0.0.1", "", "端口"},
        {"127.0.0.1", "0", "端口"},
        {"127.0.0.1", "65536", "端口"},
        {"127.0.0.1", "80a", "端口"},
        {"127.0.0.1", " 8080", "端口"},
        {"127.0.0.1", "-1", "端口"},
        {"a@b", "8080", "无效"},
        {"", "8080", "请填写代理地址"},
        {"", "", "请填写代理地址"},
        {"127.0.0.1:8080", "8080", "不要带端口"},
        {"socks5:h", "8080", "无效：socks5:h"},
        {"[::1", "8080", "无效：[::1"},
        {"::1]", "8080", "无效"},
        {"1:2:3", "8080", "无效"},
        {"[::1]x", "8080", "无效"},
        {"[proxy.lan]", "8080", "无效"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " / " + row.port);
        auto s = proxied("http", 1);
        s.proxy_host = row.host;
        s.proxy_port = row.port;
        auto r = get(s);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("代理不可用：")) << r.error();
        EXPECT_NE(r.error().find(row.why), std::string::npos) << r.error();
        // yt-dlp is handed the proxy as it is, so it cannot go direct either.
        EXPECT_TRUE(manager::ytdlp_proxy_text(s));
    }
    EXPECT_EQ(server.count("/hello.txt"), 0u);
    for (auto port : {"1", "08080", "65535"}) EXPECT_FALSE(net::proxy_problem("127.0.0.1", port)) << port;
    for (auto host : {"proxy.lan", "::1", "[::1]", "fe80::1", "::ffff:127.0.0.1", "10.0.0.1", "代理.example"})
        EXPECT_FALSE(net::proxy_problem(host, "1080")) << host;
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
    EXPECT_EQ(manager::ytdlp_proxy_text(s),
              "socks5://sock_user:p%40ss%3Aword@127.0.0.1:" + std::to_string(proxy->port()));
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

    // The control: libcurl left to itself takes the variables above in this process.
    {
        CURL* h = curl_easy_init();
        ASSERT_TRUE(h);
        auto url = server.url("/hello.txt");
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
        EXPECT_NE(curl_easy_perform(h), CURLE_OK);
        curl_easy_cleanup(h);
        EXPECT_EQ(server.count("/hello.txt"), 0u);
    }

    struct Row {
        char const* name;
        AppSettings s;
    };
    AppSettings off_with_host = proxied("http", 3128);
    off_with_host.proxy_enabled = false;
    Row const rows[] = {
        {"defaults", AppSettings{}},
        {"off with a host", off_with_host},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(manager::ytdlp_proxy_text(row.s));
        auto r = get(row.s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->second, "hello through");
        EXPECT_FALSE(via_of_last_request());
    }
}

}  // namespace
}  // namespace vld::settings
