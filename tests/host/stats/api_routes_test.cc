/*
 * Follows a proxy setting until it is a usable route: the settings text is reduced to one proxy
 * URL, the URL builds a client or none, and clients are paired with base URLs in a fixed order.
 * The SystemProxy tests start a step earlier and check the text made from environment variables or
 * GNOME's settings, which has the same list form the first test parses. Both sources are shared by
 * the whole process, so that fixture clears the variables and picks a settings store in memory
 * before a test reads anything.
 */
#include "host/stats/api_routes.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/system_proxy.h"
#include "tests/platform/scoped_env.h"

namespace vld::host::stats {
namespace {

TEST(ProxyUrlFromList, PicksTheEntryOfTheSystemSettings) {
    struct Row {
        char const* list;
        std::optional<std::string> want;
    };
    Row const rows[] = {
        {"proxy.example:3128", "http://proxy.example:3128"},
        {"  proxy.example:3128  ", "http://proxy.example:3128"},
        {"socks5://s.example:1080", "socks5://s.example:1080"},
        {"http=h.example:80;https=s.example:443", "http://s.example:443"},
        {"https=s.example:443;http=h.example:80", "http://s.example:443"},
        {"http=h.example:80;socks=k.example:1080", "http://h.example:80"},
        {"SOCKS=k.example:1080", "socks5://k.example:1080"},
        {" Https = s.example:443 ; ftp=f.example:21", "http://s.example:443"},
        {"https=https://s.example:443", "https://s.example:443"},
        {"http=a.example:1;http=b.example:2", "http://a.example:1"},
        {"https=;http=h.example:80", "http://h.example:80"},
        {"ftp=f.example:21;gopher=g.example:70", std::nullopt},
        {"https;http=", std::nullopt},
        {"https;http", "http://https;http"},
        {"https=;http= ", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.list);
        EXPECT_EQ(proxy_url_from_list(r.list), r.want);
    }
}

TEST(ApiClient, ProxyTextsThatCannotBeUsedBuildNoClient) {
    struct Row {
        char const* proxy;
        std::optional<std::string> used;  // none: no client
    };
    Row const rows[] = {
        {"http://p.example:3128", "http://p.example:3128"},
        {"socks5://p.example:1080", "socks5://p.example:1080"},
        {"p.example:3128", "http://p.example:3128"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"ftp://p.example:21", std::nullopt},
        {"http://", std::nullopt},
        {"p.example:99999", std::nullopt},
        {"p example:1", std::nullopt},
        {"[::1", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.proxy);
        auto c = api_client(std::string(r.proxy), {});
        // An unusable proxy is reported as a null client, so this has to hold before proxy() is
        // read.
        ASSERT_EQ(c != nullptr, r.used.has_value());
        if (c) {
            EXPECT_EQ(c->proxy(), r.used);
        }
    }
    // No proxy at all, unlike an empty text, builds a client that connects directly.
    auto direct = api_client(std::nullopt, {});
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->proxy());
}

TEST(ApiRoutes, DirectRoutesThenProxyRoutesInTheOrderOfTheBases) {
    ApiConfig cfg;
    cfg.bases = {"https://a.example", "https://b.example"};
    struct Row {
        std::optional<std::string> system;
        std::vector<std::pair<std::string, std::optional<std::string>>> want;  // base, proxy
    };
    // All bases are tried directly before the first proxy route. Two bases and a usable proxy give
    // four routes; a proxy that yields no client, or a list with no fitting entry, leaves the two
    // direct ones.
    Row const rows[] = {
        {std::nullopt, {{"https://a.example", std::nullopt}, {"https://b.example", std::nullopt}}},
        {"https=p.example:8080",
         {{"https://a.example", std::nullopt},
          {"https://b.example", std::nullopt},
          {"https://a.example", "http://p.example:8080"},
          {"https://b.example", "http://p.example:8080"}}},
        // The proxy cannot be used: its routes go.
        {"ftp://p.example:21", {{"https://a.example", std::nullopt}, {"https://b.example", std::nullopt}}},
        {"ftp=p.example:21", {{"https://a.example", std::nullopt}, {"https://b.example", std::nullopt}}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.system.value_or("(none)"));
        // The lambda refers to this row, so it is good only within this pass of the loop; the next
        // pass replaces it before api_routes is called again.
        cfg.system_proxy = [&] { return r.system; };
        auto routes = api_routes(cfg);
        std::vector<std::pair<std::string, std::optional<std::string>>> got;
        for (auto const& route : routes) {
            got.emplace_back(route.base_url, route.client->proxy());
            EXPECT_EQ(route.via_proxy, route.client->proxy().has_value());
        }
        EXPECT_EQ(got, r.want);
    }

    // Without base URLs there is nothing to reach, and the system settings are not even read.
    cfg.bases.clear();
    bool asked = false;
    // The proxy offered here would be usable, so the empty result comes from the missing bases
    // alone.
    cfg.system_proxy = [&] {
        asked = true;
        return std::optional<std::string>("p.example:1");
    };
    EXPECT_TRUE(api_routes(cfg).empty());
    EXPECT_FALSE(asked);
}

class SystemProxy : public ::testing::Test {
protected:
    // A variable left over from the user's shell would come before the settings a test makes. GIO
    // picks its default backend once per process, so GSETTINGS_BACKEND has to be set before the
    // first GSettings object is created.
    SystemProxy() {
        for (auto n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(n);
        // A private settings store in memory: the user's own desktop settings stay out of the test.
        env.set("GSETTINGS_BACKEND", "memory");
    }
    test::ScopedEnv env;
};

TEST_F(SystemProxy, EnvironmentVariablesInTheFormOfTheSettings) {
    struct Row {
        std::vector<std::pair<char const*, char const*>> vars;
        std::optional<std::string> want;
    };
    // https is listed before http, and all_proxy adds an http entry after the one from http_proxy.
    // Upper-case names count for HTTPS_PROXY and ALL_PROXY, but HTTP_PROXY alone gives nothing.
    // Values are trimmed and blank ones count as unset. A value with ";" in it is dropped, since
    // it would read as a second entry of the list.
    Row const rows[] = {
        {{{"https_proxy", "http://s.example:3128"}}, "https=http://s.example:3128"},
        {{{"HTTPS_PROXY", "s.example:3128"}}, "https=s.example:3128"},
        {{{"http_proxy", " h.example:80 "}, {"https_proxy", "s.example:443"}}, "https=s.example:443;http=h.example:80"},
        {{{"HTTP_PROXY", "h.example:80"}}, std::nullopt},
        {{{"all_proxy", "socks5://k.example:1080"}}, "http=socks5://k.example:1080"},
        {{{"ALL_PROXY", "k.example:1080"}, {"http_proxy", "h.example:80"}}, "http=h.example:80;http=k.example:1080"},
        {{{"http_proxy", ""}, {"https_proxy", "  "}}, std::nullopt},
        {{{"https_proxy", "a.example:1;http=evil.example:2"}}, std::nullopt},
    };
    for (auto const& r : rows) {
        // Lives for one row only. If http_proxy from the third row were still set, the fourth
        // could not expect an empty answer.
        test::ScopedEnv vars;
        std::string trace;
        for (auto [n, v] : r.vars) {
            vars.set(n, v);
            trace += std::string(n) + "=" + v + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(platform::system_proxy_server(), r.want);
    }
    // What the settings say becomes the route's proxy.
    test::ScopedEnv vars;
    vars.set("ALL_PROXY", "k.example:1080");
    vars.set("http_proxy", "h.example:80");
    // The text is "http=h.example:80;http=k.example:1080", and the first http entry wins, so
    // ALL_PROXY serves only as a fallback.
    EXPECT_EQ(proxy_url_from_list(*platform::system_proxy_server()), "http://h.example:80");
}

TEST_F(SystemProxy, GnomeManualProxySettings) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    // g_settings_new ends the process when a schema is not installed, so the schema is looked up
    // first. The source itself is null on a machine without any schemas.
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "GNOME's proxy schema is not installed";
    g_settings_schema_unref(schema);

    // Each object is dropped at once, but the value stays in the backend, where
    // system_proxy_server finds it through objects of its own.
    auto set = [](char const* id, char const* host, int port) {
        GSettings* s = g_settings_new(id);
        g_settings_set_string(s, "host", host);
        g_settings_set_int(s, "port", port);
        g_object_unref(s);
    };
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    EXPECT_EQ(platform::system_proxy_server(), std::nullopt);  // mode "none" by default

    set("org.gnome.system.proxy.http", "h.example", 8080);
    set("org.gnome.system.proxy.https", "", 8443);  // no host: no entry
    set("org.gnome.system.proxy.socks", "::1", 1080);
    // The hosts set above count only from here on. The IPv6 host ::1 comes out in brackets, which
    // keeps its colons apart from the port.
    g_settings_set_string(proxy, "mode", "manual");
    EXPECT_EQ(platform::system_proxy_server(), "http=h.example:8080;socks=[::1]:1080");
    set("org.gnome.system.proxy.https", "s.example", 8443);
    // The order of the list is fixed: https leads although its host was set last.
    EXPECT_EQ(platform::system_proxy_server(), "https=s.example:8443;http=h.example:8080;socks=[::1]:1080");

    // The environment comes first.
    {
        test::ScopedEnv vars;
        vars.set("https_proxy", "e.example:1");
        // The manual settings are still stored, yet none of them is mixed in: one variable
        // replaces the whole list.
        EXPECT_EQ(platform::system_proxy_server(), "https=e.example:1");
    }
    // An automatic configuration is a script that is not run here.
    g_settings_set_string(proxy, "mode", "auto");
    // The manual hosts are still stored here too, but they are not used as a fallback in this
    // mode.
    EXPECT_EQ(platform::system_proxy_server(), std::nullopt);
    g_object_unref(proxy);
}

}  // namespace
}  // namespace vld::host::stats
