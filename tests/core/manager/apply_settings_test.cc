/*
 * Checks how user settings become engine values, first through the helper functions and then
 * through apply_settings() on a manager. The plain tests feed tables of inputs to the proxy,
 * concurrency and rate helpers and compare exact results. The fixture tests apply whole settings
 * objects and read the outcome back from the manager, the global rate limiter, the runtime flags
 * and the autostart entry on disk. Part of that state belongs to the process and not to the
 * manager, so it outlives a test unless it is reset.
 */
#include "core/manager/apply_settings.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/engine/rate_limiter.h"
#include "core/manager/manager.h"
#include "core/settings/runtime_flags.h"
#include "platform/paths.h"
#include "tests/core/engine/recording_sink.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/sandbox.h"

namespace vld::manager {
namespace {

namespace fs = std::filesystem;

// Leaving out user and pass gives empty strings, for which the text form has no credentials part
// at all; a user with an empty password still yields "u:@".
settings::AppSettings proxy_settings(bool on, std::string type, std::string host, std::string port,
                                     std::string user = {}, std::string pass = {}) {
    settings::AppSettings s;
    s.proxy_enabled = on;
    s.proxy_type = std::move(type);
    s.proxy_host = std::move(host);
    s.proxy_port = std::move(port);
    s.proxy_user = std::move(user);
    s.proxy_pass = std::move(pass);
    return s;
}

TEST(YtdlpProxyText, FollowsTheSchemeAndCredentialRules) {
    struct Row {
        settings::AppSettings s;
        std::optional<std::string> want;
    };
    // In these rows the scheme names match only in exact lower case, and unmatched ones such as
    // "Socks4" or " socks" fall back to http. Credentials count as raw text, so "u%41" becomes
    // "u%2541" and is not taken as already encoded. A host with colons gets brackets unless it has
    // them.
    Row const rows[] = {
        {proxy_settings(true, "socks", "proxy.lan", "1080"), "socks5://proxy.lan:1080"},
        {proxy_settings(true, "socks5", "h", "1"), "socks5://h:1"},
        {proxy_settings(true, "http", "h", "8080", "u", ""), "http://u:@h:8080"},
        // User and password are percent-encoded, so nothing in them can end the authority.
        {proxy_settings(true, "https", "h", "8080", "u", "p@:/"), "https://u:p%40%3A%2F@h:8080"},
        {proxy_settings(true, "http", "h", "8080", "u%41", "%41"), "http://u%2541:%2541@h:8080"},
        {proxy_settings(true, "socks", "h", "1", "a b/c", "x?y#z+%~._-"), "socks5://a%20b%2Fc:x%3Fy%23z%2B%25~._-@h:1"},
        {proxy_settings(true, "http", "h", "1", "用户", "p"), "http://%E7%94%A8%E6%88%B7:p@h:1"},
        {proxy_settings(true, "SOCKS5", "h", "1"), "http://h:1"},  // exact comparison
        {proxy_settings(true, "socks", "::1", "1080"), "socks5://[::1]:1080"},
        {proxy_settings(true, "socks", "[::1]", "1080"), "socks5://[::1]:1080"},
        {proxy_settings(true, " socks", "h", "1"), "http://h:1"},
        {proxy_settings(true, "socks4", "h", "1"), "socks4a://h:1"},
        {proxy_settings(true, "Socks4", "h", "1"), "http://h:1"},
        // Never none while the proxy is on: without "--proxy" yt-dlp would go direct.
        {proxy_settings(true, "http", "h", "", "u", "p"), "http://u:p@h:"},
        {proxy_settings(true, "http", "", "8080"), "http://:8080"},
        {proxy_settings(false, "http", "h", "8080"), std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.want.value_or("(none)"));
        EXPECT_EQ(ytdlp_proxy_text(r.s), r.want);
    }
}

TEST(ProxyConfigOf, PresentWhenOn) {
    // The config carries the fields as given: the type stays "socks" where the text form writes
    // "socks5". The switch alone decides whether there is a config, so an empty host or port still
    // gives one.
    auto c = proxy_config(proxy_settings(true, "socks", "h", "", "u", "p"));
    ASSERT_TRUE(c);  // the client itself fails every request without a port
    EXPECT_EQ(c->type, "socks");
    EXPECT_EQ(c->port, "");
    EXPECT_EQ(c->user, "u");
    EXPECT_EQ(c->pass, "p");
    EXPECT_TRUE(proxy_config(proxy_settings(true, "http", "", "1")));
    EXPECT_FALSE(proxy_config(proxy_settings(false, "http", "h", "1")));
}

TEST(ApplyLimits, ClampAndRate) {
    // Pairs of input and expected limit: the range is 1 to 32, and 0 is raised to 1 so that a
    // queue can still move.
    std::pair<std::uint32_t, std::uint32_t> const clamps[] = {
        {0, 1}, {1, 1}, {3, 3}, {32, 32}, {33, 32}, {100, 32}, {std::numeric_limits<std::uint32_t>::max(), 32}};
    for (auto [in, out] : clamps) EXPECT_EQ(clamp_concurrency(in), out) << in;
    EXPECT_EQ(global_rate_bytes(0), 0u);
    EXPECT_EQ(global_rate_bytes(512), 524288u);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest input that still fits: 2^54 - 1 KiB gives 2^64 - 1024 bytes. One more has to
    // stick at the maximum.
    EXPECT_EQ(global_rate_bytes(kMax / 1024), (kMax / 1024) * 1024);
    EXPECT_EQ(global_rate_bytes(kMax / 1024 + 1), kMax);  // 2^54 KiB would wrap to 0, "no limit"
    EXPECT_EQ(global_rate_bytes(kMax), kMax);
}

class ApplySettingsTest : public test::SandboxTest {
protected:
    // The limiter is shared by the whole process, so a rate left behind by a test that stopped at
    // an ASSERT would carry over into later ones.
    ~ApplySettingsTest() override { engine::global_rate_limiter().set_rate(0); }
    // Whether this file exists is how the test tells that autostart is on.
    fs::path autostart_entry() const { return sandbox.root() / "config" / "autostart" / "velodra.desktop"; }
    std::shared_ptr<manager::Manager> manager =
        std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
};

TEST_F(ApplySettingsTest, SetsEveryProcessWideValue) {
    settings::AppSettings s = proxy_settings(true, "socks", "127.0.0.1", "1080", "u", "");
    s.max_concurrent = 100;
    s.max_rate_kb = 512;
    // The blanks around the name include U+3000, the ideographic space, so trimming ASCII blanks
    // alone would not pass.
    s.cookie_browser = " \tfirefox\u3000\n";
    s.usage_stats = false;
    s.auto_launch = true;
    auto old_client = manager->client();

    apply_settings(*manager, s);
    EXPECT_EQ(manager->proxy(), "socks5://u:@127.0.0.1:1080");
    EXPECT_NE(manager->client(), old_client);  // replaced, never changed in place
    EXPECT_EQ(manager->max_concurrent(), 32u);
    EXPECT_EQ(engine::global_rate_limiter().rate(), 524288u);
    EXPECT_EQ(settings::cookie_browser_setting(), "firefox");
    EXPECT_FALSE(settings::usage_stats_enabled());
    auto exe = platform::program_path();
    ASSERT_TRUE(exe);
    // The path is quoted in the Exec line, so a program path with spaces stays one argument.
    EXPECT_NE(sandbox.read(autostart_entry()).find("Exec=\"" + exe->string() + "\" --hidden\n"), std::string::npos);

    // Apart from the limit these are default settings, and applying them has to undo each value
    // set above, not just leave it alone.
    settings::AppSettings off;
    off.max_concurrent = 0;
    for (int i = 0; i < 2; ++i) {  // turning autostart off twice is fine
        apply_settings(*manager, off);
        EXPECT_FALSE(fs::exists(autostart_entry()));
    }
    EXPECT_EQ(manager->proxy(), std::nullopt);
    EXPECT_EQ(manager->max_concurrent(), 1u);
    EXPECT_EQ(engine::global_rate_limiter().rate(), 0u);
    EXPECT_EQ(settings::cookie_browser_setting(), "");
    EXPECT_TRUE(settings::usage_stats_enabled());
}

TEST_F(ApplySettingsTest, RaisingTheLimitStartsQueuedTasksAtOnce) {
    using engine::TaskStatus;
    // Runs that hold their slot until they are paused, so only the limit decides how many run.
    manager->set_http_runner([](auto, engine::HttpTaskPtr t, auto, auto const&) {
        // A run keeps its slot while its task stays Connecting; the wait is cut into pieces of 20
        // ms and the status is read again after each.
        while (t->status.load() == TaskStatus::Connecting)
            t->status.sleep_while(TaskStatus::Connecting, std::chrono::milliseconds(20));
    });
    // Nothing starts without an app, so the sink has to be set before the limit can be seen at
    // work.
    manager->set_app(std::make_shared<test::RecordingSink>());
    auto running = [&] {
        int n = 0;
        for (std::uint64_t id = 1; id <= 4; ++id) n += manager->http_task(id)->status.load() == TaskStatus::Connecting;
        return n;
    };
    settings::AppSettings s;
    s.max_concurrent = 0;  // applied as 1
    apply_settings(*manager, s);
    // The first add takes the only slot, and the other three tasks stay Queued.
    for (int i = 0; i < 4; ++i)
        manager->add_http({.url = "http://127.0.0.1:9/f" + std::to_string(i), .dir = sandbox.root().string()});
    EXPECT_EQ(running(), 1);
    s.max_concurrent = 3;
    apply_settings(*manager, s);  // no tick runs here: only applying starts them
    // Counted without waiting, so the statuses must have changed before apply_settings() returned.
    // Task 1 keeps its slot and tasks 2 and 3 fill the new ones.
    EXPECT_EQ(running(), 3);
    EXPECT_EQ(manager->http_task(4)->status.load(), TaskStatus::Queued);
}

}  // namespace
}  // namespace vld::manager
