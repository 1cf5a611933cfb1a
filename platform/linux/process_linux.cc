#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <string>

#include "core/base/fd.h"
#include "platform/process.h"

extern char** environ;

namespace vld::platform {
namespace {

// Group leaders of the children not reaped yet. A pid leaves before it is reaped, while the zombie
// still holds it, so a kill through this table never reaches a reused pid.
std::mutex& live_m() {
    static std::mutex m;
    return m;
}
std::set<pid_t>& live() {
    static std::set<pid_t> s;
    return s;
}

std::vector<std::string> build_env(std::vector<std::pair<std::string, std::string>> const& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        auto name = entry.substr(0, eq);
        bool replaced = false;
        for (auto const& [n, v] : extra) replaced = replaced || n == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (auto const& [n, v] : extra) env.push_back(n + "=" + v);
    return env;
}

class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t pid, files::UniqueFd out, files::UniqueFd err)
        : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

    ~LinuxChild() override {
        // A child that nobody pumped must not outlive its owner or stay a zombie.
        std::unique_lock lock(m_);
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            lock.unlock();
            out_.reset();
            err_.reset();
            reap_blocking();
        }
    }

    int pump(std::function<void(std::string_view)> on_stdout,
             std::function<void(std::string_view)> on_stderr) override {
        char buf[8192];
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    // End of stream, or a read error treated as one.
                    fds[i].fd = -1;
                    (i == 0 ? out_ : err_).reset();
                    continue;
                }
                auto const& cb = i == 0 ? on_stdout : on_stderr;
                if (cb) cb(std::string_view(buf, static_cast<std::size_t>(got)));
            }
        }
        out_.reset();
        err_.reset();
        return reap_blocking();
    }

    void kill() override {
        std::lock_guard lock(m_);
        // Until the leader is reaped its pid cannot be reused, so the group id still names our group.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }

    int pid() const override { return pid_; }

private:
    int reap_blocking() {
        {
            std::lock_guard lock(m_);
            if (reaped_) return code_;
        }
        // Wait without reaping, so that a kill() meanwhile still addresses a pid that is ours.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(m_);
        if (reaped_) return code_;
        {
            std::lock_guard live_lock(live_m());
            live().erase(pid_);
        }
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        if (r == pid_ && WIFEXITED(status))
            code_ = WEXITSTATUS(status);
        else
            code_ = -1;
        return code_;
    }

    pid_t const pid_;
    files::UniqueFd out_;
    files::UniqueFd err_;
    std::mutex m_;
    bool reaped_ = false;
    int code_ = -1;
};

}  // namespace

Result<std::shared_ptr<ChildProcess>> spawn_process(SpawnOptions const& options) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(files::errno_text(errno));
    files::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(files::errno_text(errno));
    files::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // Whatever other threads opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = options.program.string();
    std::vector<std::string> env_strings = build_env(options.extra_env);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return make_error(files::errno_text(rc));
    {
        std::lock_guard lock(live_m());
        live().insert(pid);
    }
    // Our copies of the write ends must go, or the reads would never see the end of the streams.
    out_w.reset();
    err_w.reset();
    return std::shared_ptr<ChildProcess>(std::make_shared<LinuxChild>(pid, std::move(out_r), std::move(err_r)));
}

void kill_all_children() {
    std::lock_guard lock(live_m());
    for (pid_t pid : live()) ::kill(-pid, SIGKILL);
}

Result<RunOutput> run_and_collect(SpawnOptions const& options) {
    auto child = spawn_process(options);
    if (!child) return make_error(child.error());
    RunOutput out;
    out.exit_code =
        (*child)->pump([&](std::string_view d) { out.out.append(d); }, [&](std::string_view d) { out.err.append(d); });
    return out;
}

}  // namespace vld::platform
