// A process started while a download runs, the way the web view starts its own (every descriptor
// that is not close-on-exec goes with it), must not keep the download's connections or files.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/core/engine/engine_fixture.h"

extern char** environ;

namespace vld::engine {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// What each descriptor of a process refers to ("socket:[123]", a path, ...), by number.
std::map<int, std::string> descriptors_of(std::string const& pid) {
    std::map<int, std::string> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec) out[std::stoi(e.path().filename().string())] = target.string();
    }
    return out;
}

// A child that inherits every inheritable descriptor and lives until it is ended by its PID.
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
    pid_t pid() const { return pid_; }

    std::map<int, std::string> descriptors() const { return descriptors_of(std::to_string(pid_)); }

private:
    pid_t pid_ = -1;
};

// "socket:[inode]" of every TCP socket on this host with port at either end.
std::set<std::string> tcp_sockets_of_port(std::uint16_t port) {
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

class InheritedDescriptorsTest : public test::EngineNetTest {};

TEST_F(InheritedDescriptorsTest, ChildHoldsNothingOfTheDownloadAndPauseClosesEveryConnection) {
    // What this process held before the engine was made came from whoever started the test.
    manager.reset();
    auto const before = descriptors_of("self");
    start();

    test::Resource r;
    r.body = test::random_body(4 << 20, 7);
    r.stall_after = 64 << 10;  // every answer then waits for its client to go
    server.add("/held.bin", r);
    auto id = add("/held.bin", 4);
    ASSERT_TRUE(test::wait_until([&] { return server.open_connections() == 4 && status(id) == "downloading"; }));

    InheritingChild child;
    ASSERT_GT(child.pid(), 0);
    auto sockets = tcp_sockets_of_port(server.port());
    ASSERT_FALSE(sockets.empty());
    auto target = fs::weakly_canonical(dir / "held.bin").string();
    for (auto const& [fd, d] : child.descriptors()) {
        SCOPED_TRACE(std::to_string(fd) + " " + d);
        EXPECT_FALSE(sockets.contains(d)) << "a connection of the download";
        EXPECT_FALSE(d.starts_with(target)) << "the download's file or its record";
        // Nor anything else the engine opened: its sockets among themselves included.
        auto had = before.find(fd);
        EXPECT_TRUE(had != before.end() && had->second == d) << "opened by the engine";
    }

    // The connections end for the server too, while the child still runs.
    manager->pause_task(id);
    EXPECT_TRUE(test::wait_until([&] { return server.open_connections() == 0; }, seconds(5)))
        << server.open_connections() << " connections still open";
}

}  // namespace
}  // namespace vld::engine
