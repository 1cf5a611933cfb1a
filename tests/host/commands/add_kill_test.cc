// Adds answered by a host that is killed right after its last answer: a process of its own runs the
// real command table, and the test kills it the moment the answers are in.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/manager/manager.h"
#include "core/settings/app_settings.h"
#include "host/commands/dispatcher.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/sandbox.h"

namespace vld::test {
namespace {

constexpr int kAdds = 200;

// The host's side: every add goes in at once, as a page's bursts do, and each answer's id goes down
// the pipe as it arrives. Never returns.
[[noreturn]] void host_adds(std::filesystem::path const& data_dir, int answers) {
    auto app = std::make_shared<FakeAppHandle>();
    auto runtime = std::make_shared<host::Runtime>(2, 8);
    auto mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), data_dir);
    host::HostState state;
    state.mgr = mgr;
    state.settings = std::make_shared<host::SettingsCell>();
    state.settings->value.default_dir = "/srv/dl";
    state.prefills = std::make_shared<host::PrefillStore>();
    state.app = app;
    state.runtime = runtime;
    state.data_dir = data_dir;
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int i = c; i < kAdds; i += 4) {
                auto n = std::to_string(i);
                host::Invocation inv;
                if (i % 2 == 0) {
                    inv.command = "download_add";
                    inv.args = {{"url", "http://127.0.0.1:9/d" + n}, {"dir", "/tmp"}};
                } else {
                    inv.command = "tasks_add";
                    inv.args = {{"opts", {{"url", "http://127.0.0.1:9/t" + n}, {"startPaused", true}}}};
                }
                inv.window_label = "main";
                inv.responder = host::Responder([answers](bool ok, json const& v) {
                    std::uint64_t id = ok && v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
                    (void)!::write(answers, &id, sizeof id);
                });
                host::invoke_dispatcher(state, std::move(inv));
            }
        });
    }
    for (auto& t : callers) t.join();
    for (;;) ::pause();
}

TEST_F(SandboxTest, AddsAnsweredBeforeAKillAreAllInTheTaskFile) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Forked before this process starts any thread of its own.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe[0]);
        host_adds(sandbox.data_dir(), pipe[1]);
    }
    ::close(pipe[1]);
    std::set<std::uint64_t> answered;
    int failed = 0;
    for (int i = 0; i < kAdds; ++i) {
        std::uint64_t id = 0;
        if (::read(pipe[0], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) break;
        if (id == 0) {
            ++failed;
        } else {
            answered.insert(id);
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe[0]);
    EXPECT_EQ(failed, 0);
    ASSERT_EQ(answered.size(), static_cast<std::size_t>(kAdds));
    auto doc = read_json(sandbox.read(sandbox.data_dir() / "tasks.json"));
    ASSERT_TRUE(doc && doc->value.is_array());
    std::set<std::uint64_t> saved;
    for (auto const& r : doc->value) saved.insert(manager::task_id_of(r));
    int missing = 0;
    for (auto id : answered) missing += !saved.count(id);
    EXPECT_EQ(missing, 0) << "of " << kAdds << " answered adds";
}

}  // namespace
}  // namespace vld::test
