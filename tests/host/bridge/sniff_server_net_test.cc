/*
 * Runs a real server on a loopback port and checks its answers to hand-written HTTP bytes:
 * routing, Host and Origin checks, size limits, deadlines, the connection cap and binding. Where a
 * test serves, serve() blocks on a thread of its own while the test thread talks through
 * raw_request or a bare socket. Such a test ends with stop() and then join(), since the thread
 * finishes only when serve() returns. Servers first bind port 0 and the tests read the real number
 * back with port(), so no fixed port has to be free. Captured bodies are shared between the
 * handler and the test thread under a mutex.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "host/bridge/sniff_server.h"
#include "tests/host/bridge/raw_http.h"
#include "tests/support/sandbox.h"

namespace vld::host::bridge {
namespace {

// One split answer. The status stays 0 when the bytes held no complete header block, for example
// when the connection closed without an answer, so a comparison with a real status then fails.
struct Reply {
    int status = 0;
    std::string head;  // header block, lower-cased names kept as sent
    std::string body;
    // Finds the name in a lower-cased copy but cuts the value from head, so the value keeps its
    // case. The offsets fit both because lowering works byte by byte and keeps the length. A
    // missing header gives "", the same as one with an empty value.
    std::string header(std::string const& name) const {
        auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        auto h = lower(head);
        auto pos = h.find("\r\n" + lower(name) + ":");
        if (pos == std::string::npos) return "";
        // Skips the CRLF, the name and the colon: for "Content-Type" that is pos + 2 + 12 + 1. The
        // last header has no CRLF after it, since head stops before the blank line; end is then
        // npos and substr takes all that is left.
        auto start = pos + 2 + name.size() + 1;
        auto end = head.find("\r\n", start);
        auto v = head.substr(start, end - start);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
};

// Sends bytes exactly as given and splits the answer.
Reply raw_request(std::uint16_t port, std::string const& bytes) {
    std::string all = test::send_raw_request(port, bytes);
    Reply r;
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos) return r;
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the three digits sit at offsets 9 to 11, so a head of 12 characters or
    // fewer leaves the status at 0.
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// Gives each test a fresh server with a 2000 ms I/O limit and a handler that records every body it
// is given.
class SniffServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SniffServerOptions opts;
        // Port 0 lets the kernel pick a free port; host() builds the matching Host value from
        // port().
        opts.port = 0;
        opts.io_timeout_ms = 2000;
        auto s = SniffServer::bind(opts, [this](json const& body) {
            std::lock_guard lock(m_);
            captures_.push_back(body);
        });
        ASSERT_TRUE(s.ok()) << s.error();
        server_ = std::move(*s);
        thread_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        // The order matters: join() waits for serve() to return, and the thread must be done
        // before server_ is destroyed.
        server_->stop();
        thread_.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    // An empty host_value means the server's own address and port. Each line in extra_headers must
    // bring its own CRLF, because the next header or the blank line follows directly.
    std::string request(std::string const& method, std::string const& target, std::string const& extra_headers,
                        std::string const& body, std::string const& host_value = "") const {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + (host_value.empty() ? host() : host_value) +
                        "\r\n" + extra_headers;
        // A POST with an empty body still announces Content-Length: 0; other methods carry the
        // header only when there is a body.
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        return r;
    }
    std::size_t captures() {
        std::lock_guard lock(m_);
        return captures_.size();
    }

    std::unique_ptr<SniffServer> server_;
    std::thread thread_;
    std::mutex m_;
    std::vector<json> captures_;
};

TEST_F(SniffServerTest, RoutesOnExactMethodAndRawTarget) {
    // Compared as text, so key order and spacing count as well as the values.
    std::string const version = R"({"app":"Velodra","build":"official","ok":true,"version":"5.0.2"})";
    // An empty host sends the right Host value. captured is how many bodies the handler must gain
    // from this one request, not a running total.
    struct Row {
        std::string method, target, headers, body, host;
        int status;
        std::string reply, type;
        std::size_t captured;
    };
    // Well-formed JSON, 200 arrays deep. The row expects 400 while the flat "[]" gets 200, so it
    // tests nesting and not syntax.
    std::string const deep = std::string(200, '[') + std::string(200, ']');
    Row const rows[] = {
        {"POST", "/capture", "", R"({"url":"https://example.com/a.zip"})", "", 200, R"({"ok":true})",
         "application/json", 1},
        {"POST", "/capture", "", "[]", "", 200, R"({"ok":true})", "application/json", 1},
        {"POST", "/capture?x", "", "{}", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/Capture", "", "{}", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/%63apture", "", "{}", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"GET", "/capture", "", "", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/version", "", "", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"GET", "/version", "", "", "", 200, version, "application/json", 0},
        {"HEAD", "/version", "", "", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"PUT", "/capture", "", "{}", "", 404, "", "text/plain; charset=UTF-8", 0},
        {"OPTIONS", "/anything/at/all", "", "", "", 204, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/capture", "", "not json", "", 400, R"({"ok":false})", "application/json", 0},
        {"POST", "/capture", "", "\"\xff\xfe\"", "", 400, R"({"ok":false})", "application/json", 0},
        {"POST", "/capture", "", deep, "", 400, R"({"ok":false})", "application/json", 0},
        {"POST", "/capture", "Origin: https://evil.example\r\n", "{}", "", 403, "", "text/plain; charset=UTF-8", 0},
        {"OPTIONS", "/capture", "Origin: http://127.0.0.1:8000\r\n", "", "", 403, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/capture", "Origin: null\r\n", "{}", "", 403, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/capture", "", "{}", "evil.example:37651", 403, "", "text/plain; charset=UTF-8", 0},
        {"GET", "/version", "", "", "127.0.0.1", 403, "", "text/plain; charset=UTF-8", 0},
        {"POST", "/capture", "Origin: chrome-extension://abcdef\r\n", "{}", "", 200, R"({"ok":true})",
         "application/json", 1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target + " " + r.headers);
        // Counted around each request because the rows share one server. The second count follows
        // the full answer, so a capture has to reach the handler before the connection closes.
        auto before = captures();
        auto reply = raw_request(server_->port(), request(r.method, r.target, r.headers, r.body, r.host));
        EXPECT_EQ(reply.status, r.status);
        EXPECT_EQ(reply.body, r.reply);
        EXPECT_EQ(reply.header("Content-Type"), r.type);
        EXPECT_EQ(captures() - before, r.captured);
        // The two CORS headers are expected on 400 and 404 answers too; the 403 rows are left out
        // of this check.
        if (r.status != 403) {
            EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type");
            EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        }
    }
}

TEST_F(SniffServerTest, EchoesAnExtensionOriginAndSendsNoWildcard) {
    auto reply =
        raw_request(server_->port(), request("OPTIONS", "/capture", "Origin: moz-extension://1234-abcd\r\n", ""));
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "moz-extension://1234-abcd");
    auto plain = raw_request(server_->port(), request("GET", "/version", "", ""));
    // With no Origin in the request the header must be absent, which header() reports as "".
    EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "");
    auto local = raw_request(server_->port(),
                             request("GET", "/version", "", "", "localhost:" + std::to_string(server_->port())));
    EXPECT_EQ(local.status, 200);
}

TEST_F(SniffServerTest, RefusesAnOversizedBodyAndKeepsServing) {
    // A body announced beyond the limit is refused as soon as the header arrives.
    std::string head = "POST /capture HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Length: " + std::to_string(17u << 20) + "\r\n\r\n[\"aaaa";
    // Announces 17 << 20 = 17825792 bytes but sends only six of them, so the answer has to come
    // without the rest of the body.
    auto reply = raw_request(server_->port(), head);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"ok":false})");
    EXPECT_EQ(raw_request(server_->port(), request("GET", "/version", "", "")).status, 200);
}

// The fixture's 2000 ms limit is well inside the client's 10 s read timeout, so this passes even
// if the idle client is waited out first. IdleClientsDoNotHoldUpTheNextRequest sets the tighter
// bound.
TEST_F(SniffServerTest, ASilentClientDoesNotHoldTheServerForever) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing sent on fd: the next client still gets its answer once the idle one times out.
    auto reply = raw_request(server_->port(), request("GET", "/version", "", ""));
    EXPECT_EQ(reply.status, 200);
    ::close(fd);
}

// The caller owns the returned descriptor and closes it. EXPECT is used because ASSERT cannot
// stand in a function that returns a value.
int connect_idle(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// True when the server closes the connection before the wait ends (reads nothing, sends nothing).
bool closed_by_server(int fd, int wait_s) {
    timeval tv{wait_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // recv gives 0 only for an orderly close. A timeout or a reset gives -1 and counts as not
    // closed.
    return ::recv(fd, &c, 1, 0) == 0;
}

TEST_F(SniffServerTest, IdleClientsDoNotHoldUpTheNextRequest) {
    std::vector<int> idle;
    for (int i = 0; i < 6; ++i) idle.push_back(connect_idle(server_->port()));
    auto start = std::chrono::steady_clock::now();
    auto reply = raw_request(server_->port(), request("GET", "/version", "", ""));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200);
    // One second is below the 2000 ms I/O limit, so waiting out even one of the six idle clients
    // would fail here.
    EXPECT_LT(took, std::chrono::seconds(1));
    for (int fd : idle) ::close(fd);
}

TEST_F(SniffServerTest, AHeaderOverTheLimitGets431) {
    // The padding alone is 70 * 1024 = 71680 bytes, which puts the header block over the limit.
    std::string big =
        "GET /version HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    auto reply = raw_request(server_->port(), big);
    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(raw_request(server_->port(), request("GET", "/version", "", "")).status, 200);
}

// The handler sleeps 900 ms against a limit of 300 ms, so the 200 shows that handler time does not
// count towards the deadline.
TEST(SniffServerDeadline, TheDeadlineCoversReadingAndTheAnswerIsStillSent) {
    SniffServerOptions opts;
    opts.port = 0;
    opts.io_timeout_ms = 300;
    // A capture that takes longer than the reading deadline still gets its answer.
    auto s = SniffServer::bind(opts, [](json const&) { std::this_thread::sleep_for(std::chrono::milliseconds(900)); });
    ASSERT_TRUE(s.ok()) << s.error();
    auto& server = *s;
    std::thread serving([&] { server->serve(); });
    auto host = "127.0.0.1:" + std::to_string(server->port());
    auto reply =
        raw_request(server->port(), "POST /capture HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // A client that sends nothing is let go at the deadline.
    int idle = connect_idle(server->port());
    EXPECT_TRUE(closed_by_server(idle, 10));
    ::close(idle);
    server->stop();
    serving.join();
}

TEST(SniffServerDeadline, ConnectionsOverTheCapAreClosedAtOnce) {
    SniffServerOptions opts;
    opts.port = 0;
    // Long enough that neither idle client times out during the test, so a place comes free only
    // when the test closes one.
    opts.io_timeout_ms = 60000;
    opts.max_connections = 2;
    auto s = SniffServer::bind(opts, {});
    ASSERT_TRUE(s.ok()) << s.error();
    auto& server = *s;
    std::thread serving([&] { server->serve(); });
    auto host = "127.0.0.1:" + std::to_string(server->port());
    int a = connect_idle(server->port());
    int b = connect_idle(server->port());
    // Both idle ones hold their places until their deadline; the third is turned away, not queued.
    ASSERT_TRUE(test::wait_until([&] {
        int c = connect_idle(server->port());
        // A third client that did get a place would sit silent for these 10 s, far short of the 60
        // s limit, and so read as not turned away.
        bool turned_away = closed_by_server(c, 10);
        ::close(c);
        return turned_away;
    }));
    ::close(a);
    // With a place free again, a request is served.
    EXPECT_TRUE(test::wait_until([&] {
        // Retried because the server may notice the closed client a little later; a request turned
        // away until then has status 0.
        return raw_request(server->port(), "GET /version HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status == 200;
    }));
    ::close(b);
    server->stop();
    serving.join();
}

// The first server never serves; holding the bound port is enough to make the second bind fail.
TEST(SniffServerBind, ReportsAPortInUse) {
    SniffServerOptions opts;
    opts.port = 0;
    auto first = SniffServer::bind(opts, {});
    ASSERT_TRUE(first.ok());
    opts.port = (*first)->port();
    auto second = SniffServer::bind(opts, {});
    EXPECT_FALSE(second.ok());
}

TEST(SniffServerBind, ARestartBindsThePortItsClosedConnectionsLingerOn) {
    SniffServerOptions opts;
    opts.port = 0;
    auto first = SniffServer::bind(opts, {});
    ASSERT_TRUE(first.ok()) << first.error();
    opts.port = (*first)->port();
    std::thread serving([&] { (*first)->serve(); });
    // The server closes each answered connection first, so each leaves a TIME-WAIT socket on the port.
    for (int i = 0; i < 20; ++i) {
        // The Host value must include the port: the routing table expects 403 for a bare
        // 127.0.0.1.
        auto got = test::send_raw_request(
            opts.port, "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(opts.port) + "\r\n\r\n");
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    }
    (*first)->stop();
    serving.join();
    // Destroyed only after serve() has returned, and before the next bind, so that only the
    // lingering connections are left on the port.
    first->reset();
    auto again = SniffServer::bind(opts, {});
    EXPECT_TRUE(again.ok()) << again.error();
}

TEST(SniffServerBind, WaitsForAHeldPortTellingItOnce) {
    SniffServerOptions opts;
    opts.port = 0;
    auto holder = SniffServer::bind(opts, {});
    ASSERT_TRUE(holder.ok());
    opts.port = (*holder)->port();
    opts.bind_retry_ms = 20;
    auto addr = "127.0.0.1:" + std::to_string(opts.port);

    testing::internal::CaptureStderr();
    // Starts as an error and is written by the binding thread. The test reads it only after
    // join(); returned is atomic because it is read while that thread still runs.
    Result<std::unique_ptr<SniffServer>> bound = make_error("not yet");
    std::atomic<bool> returned{false};
    std::thread binding([&] {
        bound = bind_when_free(opts, {});
        returned = true;
    });
    // 300 ms at a 20 ms retry interval leaves room for around 15 attempts, enough for a message
    // repeated on each try to show up in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load()) << "gave up while the port was held";
    holder->reset();
    binding.join();
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bound.ok()) << bound.error();
    EXPECT_EQ((*bound)->port(), opts.port);

    auto count = [&](std::string const& needle) {
        std::size_t n = 0;
        for (auto pos = err.find(needle); pos != std::string::npos; pos = err.find(needle, pos + 1)) ++n;
        return n;
    };
    // The start and end of the failure line are counted apart, which leaves the reason between
    // them unchecked.
    EXPECT_EQ(count("[sniff] 绑定 " + addr + " 失败："), 1u) << err;
    EXPECT_EQ(count("（可能已有实例在运行）\n"), 1u) << err;
    EXPECT_EQ(count("[sniff] 本地服务已启动 " + addr + "\n"), 1u) << err;
}

}  // namespace
}  // namespace vld::host::bridge
