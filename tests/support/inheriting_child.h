#pragma once
// A process started the way the web view starts its own: every descriptor that is not close-on-exec
// goes with it. Ended by its PID.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

extern char** environ;

namespace vld::test {

// What each descriptor of a process refers to ("socket:[123]", a path, ...), by number; pid "self"
// for this one.
inline std::map<int, std::string> descriptors_of(std::string const& pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
    }
    return out;
}

// "socket:[inode]" of every TCP socket on this host with port at either end.
inline std::set<std::string> tcp_sockets_of_port(std::uint16_t port) {
    std::set<std::string> out;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (local.ends_with(hex) || remote.ends_with(hex)) out.insert("socket:[" + inode + "]");
    }
    return out;
}

class InheritingChild {
public:
    InheritingChild() {
        char prog[] = "/bin/sleep";
        char arg[] = "60";
        char* argv[] = {prog, arg, nullptr};
        if (::posix_spawn(&pid_, prog, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~InheritingChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    InheritingChild(InheritingChild const&) = delete;
    InheritingChild& operator=(InheritingChild const&) = delete;
    pid_t pid() const { return pid_; }
    std::map<int, std::string> descriptors() const { return descriptors_of(std::to_string(pid_)); }

private:
    pid_t pid_ = -1;
};

}  // namespace vld::test
