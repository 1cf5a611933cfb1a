// The loopback fixture server, exercised through the program's own HTTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/net/http_client.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"

namespace vld::test {
namespace {

using namespace std::chrono_literals;

// Since 7 and 26 share no factor, each block of 26 bytes holds every letter once, and i / 26 moves
// the next block on by one: byte 0 is 'a', byte 1 'h', byte 26 'b'. The text repeats after 26 * 26
// = 676 bytes, so a body cut or joined at the wrong place shows up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Either error is set and the rest keeps its defaults, with status 0, or error is empty and the
// other fields come from the response.
struct Got {
    long status = 0;
    std::string body;
    net::HttpResponse head;
    std::string error;
};

// Does one fetch and flattens its result, so a test can check a field without unwrapping. An HTTP
// refusal such as 403 or 416 is a normal result with that status; error is for transfers that
// failed. The stall limit is 5 s unless a test shortens or extends it.
Got get(net::HttpClient const& c, std::string url, net::HeaderList headers = {}, std::string method = "GET",
        std::chrono::milliseconds stall = 5s) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.stall_timeout = stall;
    Got g;
    auto r = c.fetch(req);
    if (!r) {
        g.error = r.error();
        return g;
    }
    g.head = r->first;
    g.status = r->first.status;
    g.body = r->second;
    return g;
}

class FixtureServerTest : public ::testing::Test {
protected:
    // Declared before the client and therefore destroyed after it.
    FixtureServer server;
    net::ClientHandle client = net::build_http_client(std::nullopt);
};

TEST_F(FixtureServerTest, ServesRangesAndHead) {
    std::string body = pattern(1000);
    server.add("/f.bin", body);
    struct Row {
        std::string range;
        long status;
        std::size_t from, len;
        std::string content_range;
    };
    // Range ends are inclusive, so 0-0 is one byte. An end past the body is clipped: 990-5000 of
    // 1000 bytes gives 990-999, ten bytes. The suffix form -5 means the last five, 995-999.
    Row const rows[] = {
        {"", 200, 0, 1000, ""},
        {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
        {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.range);
        net::HeaderList h;
        if (!r.range.empty()) h.emplace_back("Range", r.range);
        // The resource was added without a query, so this also checks that the query plays no part
        // in finding it.
        auto g = get(*client, server.url("/f.bin?x=1"), h);
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(g.status, r.status);
        EXPECT_EQ(g.body, body.substr(r.from, r.len));
        EXPECT_EQ(g.head.header("content-range").value_or(""), r.content_range);
        EXPECT_EQ(g.head.header("accept-ranges").value_or(""), "bytes");
    }
    auto h = get(*client, server.url("/f.bin"), {}, "HEAD");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.head.header("content-length").value_or(""), "1000");
    EXPECT_EQ(h.body, "");

    // Every request above is in the log.
    auto log = server.requests_for("/f.bin");
    // Six rows and the HEAD make seven entries. The requests ran one after another, so log[2]
    // belongs to the third row, bytes=10-19.
    ASSERT_EQ(log.size(), std::size(rows) + 1);
    EXPECT_EQ(log[2].target, "/f.bin?x=1");
    EXPECT_EQ(log[2].query_param("x").value_or(""), "1");
    ASSERT_TRUE(log[2].range.has_value());
    EXPECT_EQ(log[2].range->first, 10u);
    EXPECT_EQ(log[2].range->last, 19u);
    EXPECT_EQ(log[2].header("range").value_or(""), "bytes=10-19");
    EXPECT_EQ(log.back().method, "HEAD");
    server.clear_log();
    EXPECT_EQ(server.count("/f.bin"), 0u);
}

TEST_F(FixtureServerTest, UnsatisfiableRangeAndServersWithoutRanges) {
    server.add("/f", pattern(1000));
    // Offset 1000 is one past the last byte, 999, so nothing can be served and the answer carries
    // the full size alone.
    auto g = get(*client, server.url("/f"), {{"Range", "bytes=1000-"}});
    EXPECT_EQ(g.status, 416);
    EXPECT_EQ(g.head.header("content-range").value_or(""), "bytes */1000");

    Resource plain;
    plain.body = pattern(300);
    // With ranges off the Range header is ignored: the client gets status 200 and all 300 bytes,
    // not the 200 it asked for.
    plain.ranges = false;
    plain.accept_ranges = false;
    server.add("/plain", plain);
    g = get(*client, server.url("/plain"), {{"Range", "bytes=100-"}});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, plain.body);
    EXPECT_FALSE(g.head.header("accept-ranges").has_value());

    Resource open_end;
    open_end.body = pattern(5000);
    // Without a length the client cannot check the size up front, yet it must still return the
    // body in full.
    open_end.content_length = false;
    server.add("/noclen", open_end);
    g = get(*client, server.url("/noclen"));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, open_end.body);
    EXPECT_FALSE(g.head.header("content-length").has_value());
}

TEST_F(FixtureServerTest, FollowsRedirectChains) {
    // The space after \x04 matters: a hex escape takes in as many hex digits as follow, and the
    // "da" of "data" would be two of them.
    server.add("/final.zip", "PK\x03\x04 data", "application/zip");
    // The chain mixes relative and absolute targets and three redirect codes.
    server.redirect("/a", "/b", 301);
    server.redirect("/b", server.url("/c"), 307);
    server.redirect("/c", "/final.zip", 302);
    auto g = get(*client, server.url("/a"));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.head.final_url, server.url("/final.zip"));
    EXPECT_EQ(g.body, "PK\x03\x04 data");
    EXPECT_EQ(server.count("/a") + server.count("/b") + server.count("/c"), 3u);
}

TEST_F(FixtureServerTest, DropsAfterBytesForTheFirstRequests) {
    Resource r;
    r.body = pattern(10000);
    r.drop_after = 1000;
    // The first two requests break off after 1000 of 10000 bytes and the third is served whole.
    // The counts below hold only if one get() uses up one request, with no retry inside the
    // client.
    r.drop_times = 2;
    server.add("/drop", r);
    for (int i = 0; i < 2; ++i) {
        auto g = get(*client, server.url("/drop"));
        // A body cut short must come back as an error, not as a shorter success.
        EXPECT_NE(g.error, "") << "attempt " << i;
    }
    auto g = get(*client, server.url("/drop"));
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.body, r.body);
}

TEST_F(FixtureServerTest, StallsUntilTheClientGivesUp) {
    Resource r;
    r.body = pattern(10000);
    // The server sends 100 bytes and then goes quiet, so it is the client's stall limit that has
    // to end the transfer.
    r.stall_after = 100;
    server.add("/stall", r);
    auto t0 = std::chrono::steady_clock::now();
    auto g = get(*client, server.url("/stall"), {}, "GET", 300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_NE(g.error, "");
    // The lower bound leaves 50 ms of slack under the 300 ms limit. The upper one lies below the 5
    // s default, so it would catch a limit that was not passed on.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
}

TEST_F(FixtureServerTest, ThrottlesPerResponse) {
    Resource r;
    r.body = pattern(30000);
    r.rate = 100000;  // 0.3 s for the body
    server.add("/slow", r);
    auto t0 = std::chrono::steady_clock::now();
    auto g = get(*client, server.url("/slow"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(g.body, r.body);
    // Also 50 ms under the calculated time; the wide upper bound allows for a busy machine.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
}

TEST_F(FixtureServerTest, FaultyPartialResponses) {
    std::string body = pattern(1000);
    Resource shifted;
    shifted.body = body;
    // Moves the answer by 50 bytes: 100-199 is answered with 150-249. Header and body agree with
    // each other, and just the comparison with the request shows the fault.
    shifted.wrong_start = 50;
    server.add("/shift", shifted);
    auto g = get(*client, server.url("/shift"), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(g.status, 206);
    EXPECT_EQ(g.head.header("content-range").value_or(""), "bytes 150-249/1000");
    EXPECT_EQ(g.body, body.substr(150, 100));

    Resource longer;
    longer.body = body;
    longer.extra_body = 30;
    // The header keeps promising 100-199 while the body runs on for 30 bytes more, 130 in total.
    longer.extra_in_range_header = false;
    server.add("/long", longer);
    g = get(*client, server.url("/long"), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(g.head.header("content-range").value_or(""), "bytes 100-199/1000");
    EXPECT_EQ(g.body, body.substr(100, 130));
}

TEST_F(FixtureServerTest, SignedLinksExpire) {
    Resource r;
    r.body = "signed body";
    // The link is good for two requests and has no time limit, so the third one below gets 403.
    // The bare path without a signature is refused as well.
    server.add_signed("/s.bin", r, SignedPolicy{"token", 2, std::nullopt});
    auto link = server.sign("/s.bin");
    EXPECT_EQ(get(*client, server.url(link)).status, 200);
    EXPECT_EQ(get(*client, server.url(link)).status, 200);
    EXPECT_EQ(get(*client, server.url(link)).status, 403);
    EXPECT_EQ(get(*client, server.url("/s.bin")).status, 403);

    // Asking for /sign leads to a newly signed link. The old one is used up by now, so the success
    // and the different final URL both show that a fresh one was made.
    server.add_sign_route("/sign", "/s.bin");
    auto g = get(*client, server.url("/sign"));
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "signed body");
    EXPECT_NE(g.head.final_url, server.url(link));

    // Here the number of uses is left open and the age decides: the first fetch falls within the
    // 200 ms, the second comes after a sleep of 250 ms.
    server.add_signed("/t.bin", r, SignedPolicy{"sig", -1, 200ms});
    auto timed = server.sign("/t.bin");
    EXPECT_EQ(get(*client, server.url(timed)).status, 200);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(get(*client, server.url(timed)).status, 403);
}

TEST_F(FixtureServerTest, CustomHandlersAndFolders) {
    server.handle("/echo", [](Request const& rq, Response& resp) {
        resp.status(201);
        resp.header("X-Method", rq.method);
        resp.send(rq.body + "|" + rq.header("x-test").value_or(""));
    });
    server.handle_prefix("/stream/", [](Request const&, Response& resp) {
        resp.header("Content-Type", "text/plain");
        for (int i = 0; i < 3; ++i) {
            // A failed write ends the handler early, with no further pieces and no further sleeps.
            if (!resp.write("chunk" + std::to_string(i) + ";")) return;
            resp.sleep_for(10ms);
        }
    });
    net::HttpRequest post;
    post.method = "POST";
    post.url = server.url("/echo");
    post.body = "hello";
    post.headers = {{"X-Test", "v"}};
    auto r = client->fetch(post);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->first.status, 201);
    EXPECT_EQ(r->second, "hello|v");
    EXPECT_EQ(r->first.header("x-method").value_or(""), "POST");
    EXPECT_EQ(get(*client, server.url("/stream/x")).body, "chunk0;chunk1;chunk2;");

    Sandbox sb;
    sb.write(sb.root() / "media" / "index.m3u8", "#EXTM3U\n");
    sb.write(sb.root() / "media" / "seg" / "a.ts", "TS");
    // Lies beside the served folder, as the target for the request that tries to climb out of it.
    sb.write(sb.root() / "secret.txt", "no");
    server.serve_dir("/hls/", sb.root() / "media");
    auto m = get(*client, server.url("/hls/index.m3u8"));
    EXPECT_EQ(m.body, "#EXTM3U\n");
    EXPECT_EQ(m.head.header("content-type").value_or(""), "application/vnd.apple.mpegurl");
    EXPECT_EQ(get(*client, server.url("/hls/seg/a.ts")).head.header("content-type").value_or(""), "video/mp2t");
    // The dots are escaped because clients commonly fold a plain "/../" before sending, and the
    // server would then not see it. The answer must be 404, not the file.
    EXPECT_EQ(get(*client, server.url("/hls/%2e%2e/secret.txt")).status, 404);
    EXPECT_EQ(get(*client, server.url("/hls/nothing.ts")).status, 404);
    EXPECT_EQ(get(*client, server.url("/elsewhere")).status, 404);
    EXPECT_EQ(FixtureServer::content_type_for("x.mpd"), "application/dash+xml");
    EXPECT_EQ(FixtureServer::content_type_for("x.m4s"), "video/iso.segment");
    EXPECT_EQ(FixtureServer::content_type_for("x.mp4"), "video/mp4");
}

TEST_F(FixtureServerTest, AnswersManyConnectionsAtOnce) {
    Resource r;
    r.body = pattern(64 * 4096);
    r.rate = 8192;  // half a second per response, so they overlap
    server.add("/big", r);
    std::vector<std::thread> workers;
    // Sized before the threads start: each one writes its own element, so no lock is needed as
    // long as the vector does not grow.
    std::vector<std::string> parts(64);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The index is captured by value, since the loop changes i while the threads run.
        workers.emplace_back([&, i] {
            // Piece 1, for example, asks for bytes 4096-8191. The pattern repeats after 676 bytes
            // and 4096 leaves a remainder of 40, so neighbouring pieces differ and swapped answers
            // would spoil the joined text.
            auto range = "bytes=" + std::to_string(i * 4096) + "-" + std::to_string(i * 4096 + 4095);
            parts[i] = get(*client, server.url("/big"), {{"Range", range}}).body;
        });
    }
    for (auto& t : workers) t.join();
    std::string joined;
    for (auto const& p : parts) joined += p;
    EXPECT_EQ(joined, r.body);
    // Half of the 64 is enough, which leaves room for threads that start late.
    EXPECT_GE(server.peak_active(), 32u);
}

// Works without the fixture because the server has to be destroyed in the middle of the test,
// while four requests are still open.
TEST(FixtureServerStop, StopsQuicklyWhileConnectionsHang) {
    auto server = std::make_unique<FixtureServer>();
    Resource stall;
    stall.body = pattern(100000);
    stall.stall_after = 10;
    server->add("/stall", stall);
    Resource slow;
    slow.body = pattern(100000);
    // 100000 bytes at 1000 per second would take 100 s, far longer than the one second allowed for
    // stopping.
    slow.rate = 1000;
    server->add("/slow", slow);
    auto client = net::build_http_client(std::nullopt);
    std::vector<std::thread> clients;
    for (auto const* path : {"/stall", "/slow", "/stall", "/slow"})
        clients.emplace_back([&, url = server->url(path)] { get(*client, url, {}, "GET", 30s); });
    ASSERT_TRUE(wait_until([&] { return server->count("/stall") + server->count("/slow") == 4; }, 5s));
    // A request may be counted before its body is under way; the pause lets the four responses
    // reach their stalled or slow part.
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Joined after the time check, so that waiting for the clients does not count as stopping
    // time. The client object has to live until here.
    for (auto& t : clients) t.join();
}

}  // namespace
}  // namespace vld::test
