#include <gtest/gtest.h>

#include <string>

#include "core/net/http_client.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"

namespace vld::net {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

HttpRequest get(std::string url, HeaderList headers = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

// A reader that keeps what it is given.
struct Collect {
    std::string body;
    Transfer transfer() {
        Transfer t;
        t.on_data = [this](char const* p, std::size_t n) {
            body.append(p, n);
            return true;
        };
        return t;
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    FixtureServer server;
    ClientHandle client = build_http_client(std::nullopt);
};

// A warm connection serves the next request, which carries nothing of the last one: its headers
// (credentials, cookies, a range), its method and its body stay with it.
TEST_F(HttpClientTest, ANextRequestTakesTheConnectionAndNothingElse) {
    auto body = pattern(100'000);
    server.add("/a", body);
    server.add("/b", body);
    struct Row {
        char const* name;
        HttpRequest first;
    };
    HttpRequest head = get(server.url("/a"), {{"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}});
    head.method = "HEAD";
    HttpRequest post = get(server.url("/a"), {{"Range", "bytes=5-9"}, {"X-Custom", "yes"}});
    post.method = "POST";
    post.body = "field=1";
    Row const rows[] = {{"HEAD with credentials", head}, {"POST with a range", post}};
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        server.clear_log();
        auto before = server.connections_accepted();
        auto first = client->fetch(row.first);
        ASSERT_TRUE(first) << first.error();
        auto second = client->fetch(get(server.url("/b")));
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->first.status, 200);
        EXPECT_EQ(second->second, body);
        auto log = server.requests();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].connection, log[0].connection);
        EXPECT_LE(server.connections_accepted() - before, 1u);
        EXPECT_EQ(log[1].method, "GET");
        EXPECT_EQ(log[1].body, "");
        for (char const* h : {"authorization", "cookie", "range", "x-custom", "content-length", "content-type"})
            EXPECT_FALSE(log[1].header(h)) << h;
    }
}

// A transfer held after its head goes on for a next reader on the same request and connection; the
// bytes its first reader looked at reach the next one too, once.
TEST_F(HttpClientTest, AHeldTransferGoesOnWithTheSameRequest) {
    auto body = pattern(300'000);
    server.handle("/slow", [&](test::Request const&, test::Response& resp) {
        resp.header("Content-Length", std::to_string(body.size()));
        // Small first pieces, so the first reader sees more than one chunk.
        resp.write(std::string_view(body).substr(0, 30));
        resp.sleep_for(20ms);
        resp.write(std::string_view(body).substr(30, 30));
        resp.sleep_for(20ms);
        resp.write(std::string_view(body).substr(60));
    });
    server.add("/quick", body);
    struct Row {
        char const* path;
        std::size_t look;  // body bytes the first reader takes before it stops; 0: stops at the head
    };
    Row const rows[] = {{"/quick", 0}, {"/slow", 64}, {"/quick", 64}};
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.look));
        server.clear_log();
        HeldTransferPtr held;
        std::string seen;
        Transfer t;
        t.on_head = [&](HttpResponse const&) { return row.look > 0; };
        t.on_data = [&](char const* p, std::size_t n) {
            seen.append(p, n);
            return seen.size() < row.look;
        };
        t.hold = &held;
        auto r = client->perform(get(server.url(row.path)), t);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->response().status, 200);
        EXPECT_EQ(body.compare(0, seen.size(), seen), 0);

        Collect next;
        int heads = 0;
        auto nt = next.transfer();
        nt.on_head = [&](HttpResponse const& h) {
            ++heads;
            return h.status == 200;
        };
        auto r2 = client->resume(std::move(held), nt, 30s);
        ASSERT_TRUE(r2) << r2.error();
        EXPECT_FALSE(r2->aborted);
        EXPECT_EQ(heads, 1);
        EXPECT_TRUE(next.body == body) << next.body.size();
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Every transfer ended cleanly, so one connection served them all.
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// A held transfer nobody goes on with is closed, not read; the next request opens a new connection.
TEST_F(HttpClientTest, ADroppedHeldTransferClosesItsConnection) {
    auto body = pattern(4 << 20);
    server.add("/big", body);
    {
        HeldTransferPtr held;
        Transfer t;
        t.on_head = [](HttpResponse const&) { return false; };
        t.hold = &held;
        auto r = client->perform(get(server.url("/big")), t);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(held);
    }
    auto again = client->fetch(get(server.url("/big")));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->second == body);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].connection, log[0].connection);
}

// Credentials sent to one server are not sent on to another that it redirects to, also when the
// transfer is held and goes on; the other server's connection is kept for its next request.
TEST_F(HttpClientTest, ARedirectToAnotherServerCarriesNoCredentials) {
    FixtureServer other;
    auto body = pattern(50'000);
    other.add("/f.bin", body);
    server.redirect("/go", other.url("/f.bin"));
    HeldTransferPtr held;
    Transfer t;
    t.on_head = [](HttpResponse const&) { return false; };
    t.hold = &held;
    auto r = client->perform(get(server.url("/go"), {{"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}}), t);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->response().final_url, other.url("/f.bin"));
    Collect next;
    auto r2 = client->resume(std::move(held), next.transfer(), 30s);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_TRUE(next.body == body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer s3cret");
    auto got = client->fetch(get(other.url("/f.bin")));
    ASSERT_TRUE(got) << got.error();
    auto log = other.requests();
    ASSERT_EQ(log.size(), 2u);
    for (auto const& q : log) {
        EXPECT_FALSE(q.header("authorization"));
        EXPECT_FALSE(q.header("cookie"));
    }
    EXPECT_EQ(log[1].connection, log[0].connection);
}

}  // namespace
}  // namespace vld::net
