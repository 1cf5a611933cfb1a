// A process started while a download runs, the way the web view starts its own (every descriptor
// that is not close-on-exec goes with it), must not keep the download's connections or files.
#include "tests/core/engine/engine_fixture.h"
#include "tests/support/inheriting_child.h"

namespace vld::engine {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using test::descriptors_of;
using test::InheritingChild;
using test::tcp_sockets_of_port;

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
