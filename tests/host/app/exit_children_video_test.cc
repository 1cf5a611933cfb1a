// At quit the host ends every yt-dlp child: real yt-dlp runs of video tasks, slowed by a rate limit.
#include <gtest/gtest.h>

#include <csignal>

#include "core/engine/rate_limiter.h"
#include "core/manager/manager.h"
#include "core/video/link_rules.h"
#include "core/video/ytdlp_runner.h"
#include "host/app/shell/app_support.h"
#include "tests/support/fixture_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"

namespace vld::host {
namespace {

using namespace std::chrono_literals;

// Holds the server that feeds the downloads and the manager that runs them.
class ExitChildren : public test::SandboxTest {
protected:
    void TearDown() override {
        // The manager goes first, while the server still exists. The rate limiter is shared by the
        // whole process, so the limit is lifted again for later tests.
        manager.reset();
        engine::global_rate_limiter().set_rate(0);
    }
    // Returns 0 while the task has no process yet, so callers can poll it. The lock is needed
    // because the run sets the process from another thread.
    int child_pid(std::uint64_t id) {
        auto t = manager->ytdlp_task(id);
        std::lock_guard lock(t->process_m);
        return t->process ? t->process->pid() : 0;
    }

    test::FixtureServer server;
    std::shared_ptr<manager::Manager> manager;
};

TEST_F(ExitChildren, QuitEndsEveryRunningYtdlp) {
    test::install_debian_tools(sandbox.data_dir());
    auto media = sandbox.make_dir("media");
    test::make_hls_ladder(media / "hls", 4);
    server.serve_dir("/hls/", media / "hls");
    // Set before the tasks are added, so both runs are still busy when the quit comes.
    engine::global_rate_limiter().set_rate(10000);
    manager = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    manager->set_ytdlp_runner(video::ytdlp_runner(sandbox.data_dir()));
    manager->set_app(std::make_shared<test::UpdateRecorder>());
    std::vector<std::uint64_t> ids;
    // Both tasks load the same playlist into the same folder; the separate names keep their output
    // apart.
    for (auto name : {"one.mp4", "two.mp4"}) {
        manager::AddYtdlpOptions o;
        o.url = server.url("/hls/master.m3u8");
        o.dir = (sandbox.root() / "videos").string();
        o.filename = name;
        o.format_selector = std::string(video::kDefaultFormatSelector);
        ids.push_back(manager->add_ytdlp(o));
    }
    ASSERT_TRUE(test::wait_until([&] { return child_pid(ids[0]) != 0 && child_pid(ids[1]) != 0; }, 20s));
    std::vector<int> pids = {child_pid(ids[0]), child_pid(ids[1])};
    // Signal 0 delivers nothing and only asks whether the process exists. Without this check,
    // children that had ended early would pass the test.
    for (int pid : pids) ASSERT_EQ(::kill(pid, 0), 0);

    end_ytdlp_children(*manager);
    // Waits before probing again, because a child that has ended but was not yet reaped still
    // answers signal 0.
    ASSERT_TRUE(manager->wait_idle(10s)) << "every run ended once its yt-dlp was gone";
    for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
}

}  // namespace
}  // namespace vld::host
