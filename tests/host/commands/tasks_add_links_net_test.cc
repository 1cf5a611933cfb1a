// Links as users paste them, added the way the new-download page adds them, against loopback servers.
#include <cstdlib>
#include <filesystem>

#include "core/base/codec.h"
#include "tests/host/commands/command_fixture.h"
#include "tests/support/fixture_server.h"

namespace vld::test {
namespace {

class TasksAddLinksTest : public CommandTest {
protected:
    std::uint64_t add_link(std::string const& url) {
        return ok("tasks_add", json{{"opts", {{"url", url}}}}.dump()).get<std::uint64_t>();
    }
    json finished(std::uint64_t id) {
        auto end = app->wait_event("task:update", [id](json const& s) {
            auto status = s.value("status", "");
            return s.value("id", 0ull) == id && (status == "done" || status == "error");
        });
        EXPECT_TRUE(end) << "task " << id << " did not end";
        EXPECT_TRUE(mgr->wait_idle(std::chrono::seconds(10)));
        return end ? end->payload : json();
    }
    FixtureServer server;
};

TEST_F(TasksAddLinksTest, LinksWithSpacesAndCjkDownloadUnderTheirOwnNames) {
    struct Row {
        std::string typed;   // the path as the user pasted it
        std::string target;  // the path the server is asked for
        std::string name;    // the file on disk
    };
    Row const rows[] = {
        {"/docs/报告 2024.pdf", "/docs/%E6%8A%A5%E5%91%8A%202024.pdf", "报告 2024.pdf"},
        {"/docs/报告.pdf", "/docs/%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
        {"/mixed/a%20b c.bin", "/mixed/a%20b%20c.bin", "a b c.bin"},
        {"/q/数据 集.zip?名=值 x#片段", "/q/%E6%95%B0%E6%8D%AE%20%E9%9B%86.zip", "数据 集.zip"},
    };
    auto dir = sandbox.make_dir("out");
    settings_value().default_dir = dir.string();
    connect_app();
    std::uint32_t seed = 1;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.typed);
        auto body = codec::random_bytes(200'000 + seed++);
        server.add(r.target, body, "application/octet-stream");
        auto id = add_link(server.url(r.typed));
        auto end = finished(id);
        EXPECT_EQ(end.value("status", ""), "done") << end.dump();
        EXPECT_EQ(end.value("filename", ""), r.name);
        EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / r.name)), codec::sha256_hex(body));
        auto asked = server.requests_for(r.target);
        ASSERT_FALSE(asked.empty());
        for (auto const& q : asked)
            for (char c : q.target) EXPECT_TRUE(c > 0x20 && c < 0x7F) << q.target;
    }
    // The query was sent encoded as well.
    auto q = server.requests_for("/q/%E6%95%B0%E6%8D%AE%20%E9%9B%86.zip");
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.front().query, "%E5%90%8D=%E5%80%BC%20x");
}

TEST_F(TasksAddLinksTest, TheTokenGoesOnlyToTheHostTheTransferReaches) {
    // Every request goes out through a loopback stand-in for the network, so none leaves the
    // machine and its log shows where each one was meant to go.
    FixtureServer way_out;
    // libcurl reads these itself; none may send a request around the stand-in.
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    mgr->set_client(
        net::build_http_client(net::ProxyConfig{"http", "127.0.0.1", std::to_string(way_out.port()), "", ""}));
    settings_value().hf_token = "hf_secret";
    settings_value().default_dir = sandbox.make_dir("out").string();
    connect_app();
    auto port = std::to_string(server.port());
    struct Row {
        std::string url;
        std::string normal;
    };
    Row const rows[] = {
        {"http://huggingface.co\\@127.0.0.1:" + port + "/w.bin", "http://huggingface.co/@127.0.0.1:" + port + "/w.bin"},
        {"http://127.0.0.1:" + port + "\\@huggingface.co/w.bin", "http://127.0.0.1:" + port + "/@huggingface.co/w.bin"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url);
        auto id = add_link(r.url);
        EXPECT_EQ(mgr->snapshot(id)->at("url"), r.normal);
        finished(id);
    }

    std::vector<Request> all = server.requests();
    for (auto const& q : way_out.requests()) all.push_back(q);
    ASSERT_FALSE(all.empty());
    bool token_sent = false;
    for (auto const& q : all) {
        auto auth = q.header("authorization");
        if (!auth) continue;
        EXPECT_EQ(q.header("host"), "huggingface.co") << q.target;
        for (auto const& [name, value] : q.headers) {
            if (name == "authorization") {
                EXPECT_EQ(value, "Bearer hf_secret") << q.target;
            }
        }
        token_sent = true;
    }
    EXPECT_TRUE(token_sent);
    for (auto const& q : server.requests()) EXPECT_FALSE(q.header("authorization")) << q.target;
}

}  // namespace
}  // namespace vld::test
