// A real download started the way the new-download page starts one, against the loopback fixture
// server, followed through the events the desktop received.
#include <filesystem>

#include "core/base/codec.h"
#include "core/manager/apply_settings.h"
#include "tests/host/commands/command_fixture.h"
#include "tests/support/fixture_server.h"

namespace vld::test {
namespace {

class TasksAddNetTest : public CommandTest {
protected:
    FixtureServer server;
};

TEST_F(TasksAddNetTest, DownloadCompletesAndIsAnnounced) {
    auto body = codec::random_bytes(3 * 1024 * 1024 + 17);
    server.add("/files/data.bin", body);
    auto dir = sandbox.make_dir("out");
    settings_value().default_dir = dir.string();
    settings_value().default_connections = 4;
    connect_app();

    auto id = ok("tasks_add", R"({"opts": {"url": ")" + server.url("/files/data.bin") +
                                  R"(", "headers": {"X-Page": "newdownload"}, "openProgress": true}})")
                  .get<std::uint64_t>();
    auto done = app->wait_event(
        "task:update", [id](json const& s) { return s.value("id", 0ull) == id && s.value("status", "") == "done"; });
    ASSERT_TRUE(done) << "no done update; last: "
                      << (app->events().empty() ? std::string("none") : app->events().back().payload.dump());
    EXPECT_EQ(done->payload.at("downloaded"), body.size());
    EXPECT_EQ(done->payload.at("total"), body.size());
    EXPECT_EQ(done->payload.at("progress"), 1.0);
    EXPECT_EQ(done->payload.at("filename"), "data.bin");
    EXPECT_EQ(sandbox.read(dir / "data.bin"), body);
    EXPECT_FALSE(std::filesystem::exists(dir / "data.bin.vldpart"));

    // The first announcement is the queued task, and every update is about this task.
    auto updates = app->events_named("task:update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front().payload.at("status"), "queued");
    for (auto const& u : updates) EXPECT_EQ(u.payload.at("id"), id);

    // The page's header reached the server on every request.
    auto requests = server.requests_for("/files/data.bin");
    ASSERT_FALSE(requests.empty());
    for (auto const& r : requests) EXPECT_EQ(r.header("x-page"), "newdownload");

    EXPECT_EQ(ok("download_list")[0].at("status"), "done");
    EXPECT_EQ(ok("app_quit"), nullptr);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(tasks_rows()[0].at("status"), "done");
}

// A settings file from before the proxy checks may hold a proxy that is on and cannot be used; the
// download then fails and says why instead of going to the server directly.
TEST_F(TasksAddNetTest, AProxyThatCannotBeUsedFailsTheTaskInsteadOfGoingDirect) {
    server.add("/files/direct.bin", std::string(1000, 'x'));
    settings_value().default_dir = sandbox.make_dir("out").string();
    settings_value().proxy_enabled = true;
    settings_value().proxy_host = "127.0.0.1 ";
    settings_value().proxy_port = "8080";
    manager::apply_settings(*mgr, settings_value());
    connect_app();

    auto id =
        ok("tasks_add", R"({"opts": {"url": ")" + server.url("/files/direct.bin") + R"("}})").get<std::uint64_t>();
    auto failed = app->wait_event(
        "task:update", [id](json const& s) { return s.value("id", 0ull) == id && s.value("status", "") == "error"; });
    ASSERT_TRUE(failed) << "no error update; last: "
                        << (app->events().empty() ? std::string("none") : app->events().back().payload.dump());
    auto error = failed->payload.at("error").get<std::string>();
    EXPECT_NE(error.find("代理不可用：代理地址不能包含空格"), std::string::npos) << error;
    EXPECT_EQ(server.count("/files/direct.bin"), 0u);
}

}  // namespace
}  // namespace vld::test
