#include <string>
#include <vector>

#include "tests/core/engine/engine_fixture.h"

namespace vld::engine {
namespace {

class ConnectionReuseTest : public test::EngineNetTest {};

// A small file costs one request, the probe's, and eight tasks at a time share eight connections
// among all the files.
TEST_F(ConnectionReuseTest, SmallFilesTakeOneRequestEachOverAFewConnections) {
    constexpr int kFiles = 24;
    std::vector<std::string> bodies;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kFiles; ++i) {
        bodies.push_back(test::random_body(64 << 10, 100 + i));
        server.add("/small/" + std::to_string(i) + ".bin", bodies.back());
    }
    for (int i = 0; i < kFiles; ++i) ids.push_back(add("/small/" + std::to_string(i) + ".bin"));
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        auto s = finish(ids[i]);
        ASSERT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(sha(file(std::to_string(i) + ".bin")), sha(bodies[i]));
        EXPECT_EQ(server.count("/small/" + std::to_string(i) + ".bin"), 1u);
    }
    EXPECT_LE(server.connections_accepted(), 8u);
}

// The next task to the same server goes over the warm connection of the last one, and carries none
// of its headers.
TEST_F(ConnectionReuseTest, TheNextTaskTakesTheConnectionButNotTheHeaders) {
    auto body = test::random_body(100'000, 7);
    server.add("/one.bin", body);
    server.add("/two.bin", body);
    auto a = finish(add("/one.bin", 1, {}, {{"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}, {"X-A", "1"}}));
    ASSERT_EQ(a["status"], "done") << a.dump();
    auto b = finish(add("/two.bin", 1, {}, {{"X-B", "2"}}));
    ASSERT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(sha(file("two.bin")), sha(body));
    auto first = server.requests_for("/one.bin");
    auto second = server.requests_for("/two.bin");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].header("authorization"), "Bearer s3cret");
    EXPECT_EQ(second[0].connection, first[0].connection);
    EXPECT_EQ(second[0].header("x-b"), "2");
    for (char const* h : {"authorization", "cookie", "x-a"}) EXPECT_FALSE(second[0].header(h)) << h;
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// The probe's answer serves also when the probe read all of it (a body shorter than the bytes it
// looks at) or asked again without a range (an empty file answers 416 to "bytes=0-").
TEST_F(ConnectionReuseTest, TinyAndEmptyFilesTakeTheProbesAnswer) {
    struct Row {
        char const* path;
        std::string body;
        std::size_t requests;
    };
    Row const rows[] = {
        {"/t/ten", "0123456789", 1},
        {"/t/empty.bin", "", 2},
        {"/t/blob", test::random_body(1000, 3), 1},  // no extension: the probe looks at the first bytes
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        server.add(row.path, row.body);
        auto s = finish(add(row.path, 1));
        ASSERT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(file(s["filename"].get<std::string>()), row.body);
        EXPECT_EQ(server.count(row.path), row.requests);
    }
    EXPECT_EQ(server.connections_accepted(), 1u);
}

// A link that redirects to another server: every segment asks the second server directly, and none
// of them hands it the credentials given for the first; a redirect within the same server keeps them.
TEST_F(ConnectionReuseTest, SegmentsCarryCredentialsOnlyToTheServerTheyWereGivenFor) {
    test::FixtureServer other;
    auto body = test::random_body(2 << 20, 11);
    other.add("/far.bin", body);
    server.add("/near.bin", body);
    server.redirect("/go-far", other.url("/far.bin"));
    server.redirect("/go-near", server.url("/near.bin"));
    net::HeaderList const secret = {{"Authorization", "Bearer s3cret"}, {"Cookie", "sid=1"}, {"X-Keep", "1"}};
    auto far = finish(add("/go-far", 4, "far.bin", secret));
    ASSERT_EQ(far["status"], "done") << far.dump();
    EXPECT_EQ(sha(file("far.bin")), sha(body));
    auto far_requests = other.requests_for("/far.bin");
    ASSERT_GE(far_requests.size(), 2u);  // the probe's answer and at least one segment of its own
    for (auto const& q : far_requests) {
        EXPECT_FALSE(q.header("authorization"));
        EXPECT_FALSE(q.header("cookie"));
        EXPECT_EQ(q.header("x-keep"), "1");
    }
    auto near = finish(add("/go-near", 4, "near.bin", secret));
    ASSERT_EQ(near["status"], "done") << near.dump();
    auto near_requests = server.requests_for("/near.bin");
    ASSERT_GE(near_requests.size(), 2u);
    for (auto const& q : near_requests) EXPECT_EQ(q.header("authorization"), "Bearer s3cret");
}

}  // namespace
}  // namespace vld::engine
