// A process started while a report is posted, the way the web view starts its own (every descriptor
// that is not close-on-exec goes with it), must hold nothing the post opened.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/stats/api_routes.h"
#include "tests/support/fixture_server.h"
#include "tests/support/inheriting_child.h"

namespace vld::host::stats {
namespace {

TEST(ApiPost, AChildStartedDuringThePostHoldsNoneOfItsDescriptors) {
    test::FixtureServer api;
    ApiClient client(std::nullopt, ApiTimings{});
    // What this process held before the post came from whoever started the test.
    auto const before = test::descriptors_of("self");
    std::map<int, std::string> inherited;
    bool started = false;
    api.handle("/api/stats.php", [&](test::Request const&, test::Response& res) {
        // The post's connection and its transfer are open while the server answers.
        test::InheritingChild child;
        started = child.pid() > 0;
        if (started) inherited = child.descriptors();
        res.send("ok");
    });
    auto status = client.post_form(api.url("/api/stats.php"), "ev=launch");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 200);
    ASSERT_TRUE(started);
    for (auto const& [fd, d] : inherited) {
        SCOPED_TRACE(std::to_string(fd) + " " + d);
        auto had = before.find(fd);
        EXPECT_TRUE(had != before.end() && had->second == d) << "opened by the post";
    }
}

}  // namespace
}  // namespace vld::host::stats
