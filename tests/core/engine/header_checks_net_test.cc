// Request headers that are not valid HTTP never reach a server; valid ones arrive as given.
#include "tests/core/engine/engine_fixture.h"

namespace vld::engine {
namespace {

class HeaderChecksTest : public test::EngineNetTest {};

// One bad header fails the whole task, even after good ones; it is not dropped from the request.
// Bytes above 0x7F are refused in a name but pass in a value.
TEST_F(HeaderChecksTest, NamesAreTokensAndValuesHoldNoControlsButTab) {
    server.add("/h.bin", test::random_body(1000, 41));
    struct Row {
        std::string name;
        net::HeaderList headers;
        bool sent;
    };
    Row const rows[] = {
        {"parentheses in the name", {{"X(Bad)", "1"}}, false},
        {"a letter beyond ASCII in the name", {{"Caf\xc3\xa9", "1"}}, false},
        {"a slash in the name", {{"X/Y", "1"}}, false},
        {"0x01 in the value", {{"X-A", "a\x01"}}, false},
        {"DEL in the value", {{"X-A", "a\x7f"}}, false},
        {"a bad header after good ones", {{"X-Ok", "1"}, {"X-A", "\x1b[0m"}}, false},
        {"tab, obs-text and every token sign",
         {{"X-A", "a\tb"}, {"X-B", "caf\xc3\xa9"}, {"!#$%&'*+-.^_`|~", "v"}},
         true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row uses the same path, so without this the counts below would include requests of
        // earlier rows.
        server.clear_log();
        auto s = finish(add("/h.bin", 1, {}, r.headers), std::chrono::seconds(10));
        if (!r.sent) {
            EXPECT_EQ(s["status"], "error");
            EXPECT_NE(s["error"].get<std::string>().find("invalid HTTP header"), std::string::npos) << s["error"];
            // The error alone could also follow an answer; the zero count shows that the check
            // came before any request.
            EXPECT_EQ(server.count("/h.bin"), 0u);
            continue;
        }
        EXPECT_EQ(s["status"], "done") << s["error"];
        auto log = server.requests_for("/h.bin");
        // An empty log would let the loop below pass without checking anything.
        ASSERT_FALSE(log.empty());
        // Each logged request must carry the headers, not just the first.
        for (auto const& q : log) {
            EXPECT_EQ(q.header("x-a"), "a\tb");
            EXPECT_EQ(q.header("x-b"), "caf\xc3\xa9");
            EXPECT_EQ(q.header("!#$%&'*+-.^_`|~"), "v");
        }
    }
}

}  // namespace
}  // namespace vld::engine
