// The sealing key kept by a real Secret Service: gnome-keyring in a private D-Bus session whose
// folders all lie in the test's sandbox, so the user's own keyring is never reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/files.h"
#include "platform/paths.h"
#include "platform/secret_store.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace vld::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This executable run again inside the session, in one of two roles, before any test starts.
// Exit code 0: the role held.
int run_role(std::string_view role, fs::path const& out) {
    auto key_file = user_data_dir() / "velodra" / "secret.key";
    if (role == "seal") {
        auto sealed = seal_secret("kept in the keyring");
        if (!is_sealed(sealed)) return 2;
        if (fs::exists(key_file)) return 3;  // the service held the key: nothing on disk
        return files::write_file_atomic(out, sealed) ? 0 : 4;
    }
    if (role == "open") {
        auto sealed = files::read_file(out);
        if (!sealed) return 5;
        return read_secret(*sealed) == "kept in the keyring" && !fs::exists(key_file) ? 0 : 6;
    }
    return 7;
}

// Runs the role once every static object exists (the store's own tables included), before any test.
class RoleRun : public ::testing::Environment {
public:
    RoleRun(std::string role, fs::path out) : role_(std::move(role)), out_(std::move(out)) {}
    void SetUp() override { std::_Exit(run_role(role_, out_)); }

private:
    std::string role_;
    fs::path out_;
};

[[maybe_unused]] auto* const kRole = [] {
    char const* role = std::getenv("VLD_TEST_KEYRING_ROLE");
    char const* out = std::getenv("VLD_TEST_KEYRING_OUT");
    return role && out ? ::testing::AddGlobalTestEnvironment(new RoleRun(role, out)) : nullptr;
}();

// The session's daemons outlive its leader; as the subreaper of this process they come back to us,
// and those are ended by their PIDs and reaped.
void end_orphans() {
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> kids;
        for (auto const& e : fs::directory_iterator("/proc")) {
            auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto stat = files::read_file(e.path() / "stat");
            if (!stat) continue;
            auto close = stat->rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
                kids.push_back(std::stoi(name));
        }
        if (kids.empty()) return;
        for (auto k : kids) ::kill(k, SIGTERM);
        std::this_thread::sleep_for(20ms);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

bool have(char const* program) { return ::access(program, X_OK) == 0; }

TEST(SecretService, HoldsTheKeyAcrossProcesses) {
    ASSERT_TRUE(have("/usr/bin/dbus-run-session") && have("/usr/bin/gnome-keyring-daemon"))
        << "needs dbus-run-session and gnome-keyring (scripts/install-deps)";
    test::Sandbox sandbox;
    test::ScopedEnv env;
    env.unset("VELODRA_NO_SECRET_SERVICE");
    env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("VLD_TEST_KEYRING_OUT", (sandbox.root() / "sealed.txt").string());
    auto self = program_path();
    ASSERT_TRUE(self);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    // An unlocked login keyring of the sandbox, then two processes: one seals, the other opens.
    std::string script =
        "echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 10\n"
        "VLD_TEST_KEYRING_ROLE=seal \"$0\" || exit $?\n"
        "VLD_TEST_KEYRING_ROLE=open \"$0\" || exit $?\n";
    std::string prog = "/usr/bin/dbus-run-session";
    std::vector<std::string> args = {prog, "--", "/bin/sh", "-c", script, self->string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto log = sandbox.root() / "session.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);

    int status = 0;
    bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    end_orphans();
    ASSERT_TRUE(ended) << sandbox.read(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status) << "\n"
                                                               << sandbox.read(log);
    EXPECT_TRUE(fs::exists(sandbox.root() / "sealed.txt"));
}

}  // namespace
}  // namespace vld::platform
