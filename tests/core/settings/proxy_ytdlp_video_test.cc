// Debian's real yt-dlp through real proxies with credentials that hold URL delimiters: the download
// goes through, yt-dlp's argv never holds them and "ytdlp.log" masks the whole user information.
#include <gtest/gtest.h>

#include <csignal>

#include "core/base/files.h"
#include "core/engine/rate_limiter.h"
#include "core/manager/apply_settings.h"
#include "core/manager/manager.h"
#include "core/tools/run_log.h"
#include "core/video/link_rules.h"
#include "core/video/ytdlp_runner.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/fixture_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/proxy_process.h"
#include "tests/support/sandbox.h"

namespace vld::settings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test drives a Manager over a sandbox data folder and a loopback server that holds one short
// clip. proxied() builds the settings, download() hands their proxy text to the manager, adds a
// yt-dlp task and follows it to its end. The tests then compare the saved file, the captured argv,
// the run log and the server's own request log.
class ProxiedYtdlp : public test::SandboxTest {
protected:
    void SetUp() override {
        for (char const* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            env.unset(v);
        test::install_debian_tools(sandbox.data_dir());
        test::make_mp4(sandbox.root() / "media" / "clip.mp4", 4);
        // Kept in memory as the reference that a finished download is compared with.
        bytes = sandbox.read(sandbox.root() / "media" / "clip.mp4");
        server.serve_dir("/files/", sandbox.root() / "media");
        manager = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        manager->set_ytdlp_runner(manager::refusing_unusable_proxy(video::ytdlp_runner(sandbox.data_dir())));
        manager->set_app(std::make_shared<test::UpdateRecorder>());
    }
    void TearDown() override {
        // The manager goes while the server and the sandbox it works with still exist.
        manager.reset();
        // The limiter is shared by the whole process, so a rate set by a test that stopped at a
        // failed ASSERT would slow the next one.
        engine::global_rate_limiter().set_rate(0);
    }

    // User and password go in raw, without any escaping, so that making them fit for a proxy URL
    // is left to the code under test.
    AppSettings proxied(std::string type, std::uint16_t port, std::string user, std::string pass) {
        AppSettings s;
        s.proxy_enabled = true;
        s.proxy_type = std::move(type);
        s.proxy_host = "127.0.0.1";
        s.proxy_port = std::to_string(port);
        s.proxy_user = std::move(user);
        s.proxy_pass = std::move(pass);
        return s;
    }

    // The task's row once it is done or has failed (or after 30 s).
    json ended(std::uint64_t id) {
        // The result of the wait is ignored: after a timeout the caller gets the row as it stands,
        // and its check of the status fails instead of the test hanging.
        test::wait_until(
            [&] {
                auto st = (*manager->snapshot(id))["status"];
                return st == "done" || st == "error";
            },
            30s);
        return *manager->snapshot(id);
    }

    struct Outcome {
        std::string status;
        std::string argv;  // the running yt-dlp's command line as the system shows it
        // Taken from the task's row, so the tests open the file under the name the manager settled
        // on; empty when the row holds no string.
        std::string filename;
    };
    Outcome download(AppSettings const& s, std::string const& name) {
        // Set before the task is added, so that it cannot start with the proxy of an earlier call.
        manager->set_proxy(manager::ytdlp_proxy_text(s));
        manager::AddYtdlpOptions o;
        o.url = server.url("/files/clip.mp4");
        o.dir = (sandbox.root() / "videos").string();
        o.filename = name;
        o.format_selector = std::string(video::kDefaultFormatSelector);
        auto id = manager->add_ytdlp(o);
        auto task = manager->ytdlp_task(id);
        Outcome out;
        test::wait_until(
            [&] {
                // The pointer is null until yt-dlp has been started. The lock is held over both
                // the null check and the read of the pid.
                std::lock_guard lock(task->process_m);
                if (!task->process) return false;
                // The kernel gives the arguments with NUL bytes between them, which std::string
                // keeps, so find() still works inside an argument. A process that has already
                // exited reads as empty; the poll then goes on, and argv stays empty if no read
                // succeeds within 20 s.
                auto cmdline = files::read_file("/proc/" + std::to_string(task->process->pid()) + "/cmdline");
                if (cmdline && !cmdline->empty()) out.argv = *cmdline;
                return !out.argv.empty();
            },
            20s);
        auto snap = ended(id);
        out.status = snap["status"].get<std::string>();
        if (snap["filename"].is_string()) out.filename = snap["filename"].get<std::string>();
        return out;
    }

    test::ScopedEnv env;
    test::FixtureServer server;
    std::string bytes;
    std::shared_ptr<manager::Manager> manager;
};

// A proxy that is on but cannot be used (a settings file from before the checks) fails the video
// with the reason before yt-dlp starts, and never lets it fetch the video directly.
TEST_F(ProxiedYtdlp, AProxyThatCannotBeUsedNeverLetsTheVideoGoDirect) {
    struct Row {
        char const* host;
        char const* port;
        // The start of the expected message; the text after it is not compared.
        char const* why;
    };
    Row const rows[] = {
        {"127.0.0.1", "", "代理不可用：代理端口必须是"},
        {"127.0.0.1 x", "8080", "代理不可用：代理地址不能包含空格"},
        {"127.0.0.1", "0", "代理不可用：代理端口必须是"},
        {"", "8080", "代理不可用：请填写代理地址"},
        {"127.0.0.1:8080", "8080", "代理不可用：代理地址不要带端口"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.host) + " / " + row.port);
        // Port 1 is a placeholder: host and port are both replaced from the row.
        auto s = proxied("http", 1, "", "");
        s.proxy_host = row.host;
        s.proxy_port = row.port;
        // The settings take the full route through apply_settings here, while download() passes
        // just the proxy text.
        apply_settings(*manager, s);
        manager::AddYtdlpOptions o;
        o.url = server.url("/files/clip.mp4");
        o.dir = (sandbox.root() / "videos").string();
        o.format_selector = std::string(video::kDefaultFormatSelector);
        auto id = manager->add_ytdlp(o);
        auto snap = ended(id);
        EXPECT_EQ(snap["status"], "error");
        EXPECT_TRUE(snap["error"].is_string() && snap["error"].get<std::string>().starts_with(row.why))
            << snap["error"];
        // The log is shared by the rows, so the search includes the task's id. Without it, a start
        // line of another task would count against this one.
        auto log = sandbox.read(tools::run_log_path(sandbox.data_dir()));
        EXPECT_EQ(log.find("[#" + std::to_string(id) + "] 开始"), std::string::npos) << "yt-dlp was started";
    }
    // Checked at the server as well: after five failed tasks not one request for the clip has
    // arrived.
    EXPECT_EQ(server.count("/files/clip.mp4"), 0u);
}

TEST_F(ProxiedYtdlp, Socks5CredentialsWithUrlDelimiters) {
    // In a URL "/", "?" and "#" end the host part, "@" and ":" split the user information and "%"
    // begins an escape. Unescaped, these values would be cut or read as something else.
    std::string const user = "velo/user?#";
    std::string const pass = "pa/ss?w#rd+@:%";
    // microsocks receives the raw credentials, so the login works only if what yt-dlp sends
    // decodes to exactly these bytes.
    test::ProxyProcess proxy(
        "/usr/bin/microsocks",
        [&](std::uint16_t port) {
            return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", pass};
        },
        sandbox.root() / "microsocks.log");
    ASSERT_TRUE(proxy.running()) << sandbox.read(sandbox.root() / "microsocks.log");
    engine::global_rate_limiter().set_rate(40000);  // long enough a run to read its argv

    auto ok = download(proxied("socks", proxy.port(), user, pass), "through.mp4");
    EXPECT_EQ(ok.status, "done");
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing the whole binary clip.
    EXPECT_TRUE(sandbox.read(sandbox.root() / "videos" / ok.filename) == bytes) << ok.filename;
    // On an empty argv the searches below would pass without having looked at anything.
    ASSERT_FALSE(ok.argv.empty());
    // Short pieces also find a partial leak, and the %2F forms find the escaped one: "pa/ss"
    // becomes "pa%2Fss".
    for (auto secret : {"pa/ss", "w#rd", "velo/user", "pa%2Fss", "velo%2Fuser"})
        EXPECT_EQ(ok.argv.find(secret), std::string::npos) << secret;

    // The proxy refuses other credentials: the download above did go through it.
    engine::global_rate_limiter().set_rate(0);
    // The wrong password is the right one without its tail "+@:%", so the first download must have
    // delivered that tail too.
    auto refused = download(proxied("socks", proxy.port(), user, "pa/ss?w#rd"), "refused.mp4");
    EXPECT_EQ(refused.status, "error");

    auto log = sandbox.read(tools::run_log_path(sandbox.data_dir()));
    EXPECT_NE(log.find("\"--proxy\" \"socks5://***@127.0.0.1:" + std::to_string(proxy.port()) + "\""),
              std::string::npos);
    for (auto secret : {"pa/ss", "w#rd", "velo/user", "pa%2Fss", "velo%2Fuser"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ProxiedYtdlp, HttpProxyWithBasicCredentials) {
    // tinyproxy's BasicAuth takes only letters, digits and "-._" in its configuration.
    std::string const user = "velo_user";
    std::string const pass = "pa.ss-w_rd";
    auto conf = sandbox.root() / "tinyproxy.conf";
    test::ProxyProcess proxy(
        "/usr/bin/tinyproxy",
        [&](std::uint16_t port) {
            // The configuration is written inside the callback because the port is not known
            // before it.
            sandbox.write(conf, "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\nLogLevel Info\n"
                                    "BasicAuth " +
                                    user + " " + pass + "\n");
            // With -d tinyproxy stays in the foreground, so the process that was started is the
            // proxy itself.
            return std::vector<std::string>{"-d", "-c", conf.string()};
        },
        sandbox.root() / "tinyproxy.log");
    ASSERT_TRUE(proxy.running()) << sandbox.read(sandbox.root() / "tinyproxy.log");
    engine::global_rate_limiter().set_rate(40000);

    auto ok = download(proxied("http", proxy.port(), user, pass), "through.mp4");
    EXPECT_EQ(ok.status, "done");
    EXPECT_TRUE(sandbox.read(sandbox.root() / "videos" / ok.filename) == bytes) << ok.filename;
    ASSERT_FALSE(ok.argv.empty());
    EXPECT_EQ(ok.argv.find(pass), std::string::npos);
    engine::global_rate_limiter().set_rate(0);
    // Read before the refused download, so that back() is a request of the successful one. The Via
    // header, which the proxy adds, proves the route.
    auto requests = server.requests_for("/files/clip.mp4");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().header("via").value_or("").find("tinyproxy"), std::string::npos);

    auto refused = download(proxied("http", proxy.port(), user, "wrong"), "refused.mp4");
    EXPECT_EQ(refused.status, "error");
    auto log = sandbox.read(tools::run_log_path(sandbox.data_dir()));
    EXPECT_NE(log.find("\"--proxy\" \"http://***@127.0.0.1:" + std::to_string(proxy.port()) + "\""), std::string::npos);
    EXPECT_EQ(log.find(pass), std::string::npos);
}

}  // namespace
}  // namespace vld::settings
