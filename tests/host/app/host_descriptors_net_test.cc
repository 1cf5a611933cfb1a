// The program's own descriptors outside the engine, the endpoint's sockets and the data folder's
// lock, stay out of a process the web view starts: a child holding the lock would refuse the next
// start, one holding the endpoint would keep the port after a quit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "host/app/shell/app_support.h"
#include "host/bridge/sniff_server.h"
#include "tests/support/inheriting_child.h"
#include "tests/support/sandbox.h"

namespace vld::host {
namespace {

class HostDescriptors : public test::SandboxTest {};

TEST_F(HostDescriptors, AChildHoldsNeitherTheEndpointNorTheLock) {
    auto const before = test::descriptors_of("self");
    ASSERT_TRUE(lock_data_folder(sandbox.data_dir()));
    auto server = bridge::SniffServer::bind({.port = 0}, [](json const&) {});
    ASSERT_TRUE(server.ok()) << server.error();
    std::thread serving([&] { (*server)->serve(); });
    auto port = (*server)->port();

    // A client that says nothing keeps its accepted connection open on the server's side.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The listening socket, the client and the accepted connection, all of this process.
    auto held = [&] {
        auto tcp = test::tcp_sockets_of_port(port);
        std::size_t n = 0;
        for (auto const& [fd, d] : test::descriptors_of("self")) n += tcp.contains(d);
        return n;
    };
    ASSERT_TRUE(test::wait_until([&] { return held() == 3; }));

    {
        test::InheritingChild child;
        ASSERT_GT(child.pid(), 0);
        for (auto const& [fd, d] : child.descriptors()) {
            SCOPED_TRACE(std::to_string(fd) + " " + d);
            auto had = before.find(fd);
            EXPECT_TRUE(had != before.end() && had->second == d) << "opened by the program";
        }
    }
    ::close(client);
    (*server)->stop();
    serving.join();
}

}  // namespace
}  // namespace vld::host
