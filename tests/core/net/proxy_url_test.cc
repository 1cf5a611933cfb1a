#include <gtest/gtest.h>

#include "core/net/http_client.h"

namespace vld::net {
namespace {

TEST(ProxyUrlProblem, SchemesHostsAndPortsAProxyUrlMayHave) {
    struct Row {
        char const* url;
        bool usable;
    };
    Row const rows[] = {
        {"http://p.example:3128", true},
        {"https://p.example:8443", true},
        {"socks4://p.example:1080", true},
        {"socks4a://p.example:1080", true},
        {"socks5://p.example:1080", true},
        {"socks5h://p.example:1080", true},
        {"http://p.example", true},  // libcurl's default port
        {"http://user:pa%40ss@p.example:3128", true},
        {"http://[::1]:3128", true},
        {"http://127.0.0.1:3128/", true},
        {"socks://p.example:1080", false},
        {"ftp://p.example:21", false},
        {"p.example:3128", false},
        {"http://", false},
        {"http://:3128", false},
        {"http://p.example:65536", false},
        {"http://p example:1", false},
        {"http://[::1:3128", false},
        {"", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url);
        auto problem = proxy_url_problem(r.url);
        EXPECT_EQ(!problem, r.usable) << problem.value_or("");
    }
}

}  // namespace
}  // namespace vld::net
