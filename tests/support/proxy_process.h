/*
 * Runs a server program as a child process on a loopback port and ends it when the owning object
 * goes away. The constructor gets a number from free_port, passes it to the caller's args function
 * and spawns the program, then polls accepts and alive until the attempt is settled. The methods
 * share pid_: spawn sets it, stop resets it to -1, and running reports whether it is above 0.
 */
#pragma once
// Proxy programs of Debian (tinyproxy, microsocks) started by a test on a free loopback port and
// ended by their PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

extern char** environ;

namespace vld::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds port 0 so that the kernel picks an unused port, then reads the number back with
// getsockname. Returns 0 when either call fails.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One proxy program of ours, listening on 127.0.0.1; ended by its PID.
class ProxyProcess {
public:
    using Args = std::function<std::vector<std::string>(std::uint16_t port)>;

    // Calls args once per attempt, so args may also write a config file for that port. A child
    // that dies early ends its attempt, and stop clears pid_ so that the loop goes on. Five failed
    // attempts do not throw: callers check running().
    ProxyProcess(fs::path program, Args args, fs::path log) {
        // The port is free when asked for but may be taken before the proxy binds it: try again.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            if (!spawn(program, args(port_), log)) continue;
            if (wait_until([&] { return accepts(port_) || !alive(); }, 5s) && alive()) return;
            stop();
        }
    }
    ~ProxyProcess() { stop(); }
    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

    // Polls for three seconds after SIGTERM, then kills and reaps with a blocking wait. With pid_
    // at -1 a second call, such as the destructor's, does nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

private:
    bool spawn(fs::path const& program, std::vector<std::string> const& args, fs::path const& log) {
        std::vector<char*> argv;
        std::string prog = program.string();
        argv.push_back(prog.data());
        // argv points into these strings, so copy must not change before the spawn.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Has to follow the open of 1, so that stderr goes to the log as well.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        pid_ = pid;
        return true;
    }
    // waitpid gives 0 while the child runs. Once it has exited, this call reaps it and later ones
    // give -1; both count as not alive.
    bool alive() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vld::test
