// Streaming a tool file from a loopback server: checks, limits, progress and placement.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/tools/kernel_state.h"
#include "core/tools/tool_download.h"
#include "core/tools/tool_sources.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using namespace std::chrono_literals;
using test::Member;
using Steady = std::chrono::steady_clock;

// Deterministic filler, so a test can call it twice and hash the same bytes. 7 and 26 share no
// factor, so each full run of 26 bytes holds the whole alphabet, and i / 26 shifts the next run by
// one letter: byte 0 is 'a', byte 1 is 'h', byte 26 is 'b'. The text repeats after 26 * 26 = 676
// bytes.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// The download tests put a body on server, fetch it through a KernelJob and then look at up to
// three places: the returned status, the tools folder and the events that reached sink.
class ToolDownload : public test::SandboxTest {
protected:
    // bin_listing() walks this folder, and directory_iterator throws when it does not exist, so it
    // has to be there even for tests in which nothing gets installed.
    void SetUp() override { fs::create_directories(bin()); }
    fs::path bin() const { return bin_dir(sandbox.data_dir()); }
    KernelJob job() { return KernelJob(test::test_env(sandbox.data_dir(), sink), client); }
    std::vector<std::string> bin_listing() const {
        std::vector<std::string> out;
        for (auto const& e : fs::directory_iterator(bin())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::FixtureServer server;
    net::ClientHandle client = net::build_http_client(std::nullopt);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

TEST_F(ToolDownload, PlainFileWithKnownSize) {
    std::string body = pattern(300000);
    server.add("/deno", body);
    auto j = job();
    auto st = download_component_file(j, kDeno, server.url("/deno"), test::sha256_of(body), "GitHub 官方源", true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "deno"), body);
    EXPECT_EQ(fs::status(bin() / "deno").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(bin_listing(), std::vector<std::string>{"deno"}) << "no temporary file stays";

    // Fast body: only the event at the exact end, at base + span * 0.95.
    auto events = sink->progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, 98.0);  // 87 + 12 * 0.95 = 98.4
    // Sizes count 1024 bytes to the KB: 300000 / 1024 = 292.97, shown as 293.0KB.
    EXPECT_EQ(events.back().second, "正在下载 运行组件 Deno（GitHub 官方源）  293.0KB / 293.0KB");
    auto log = test::log_lines_with(sandbox.data_dir(), "安装完成");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "[内核] 运行组件 Deno 安装完成：" + server.url("/deno") + "（sha256=" + test::sha256_of(body) + "）");
}

TEST_F(ToolDownload, NoContentLengthShowsTheRunningSizeAtTheBase) {
    test::Resource r;
    r.body = pattern(240000);
    r.content_length = false;
    // 240000 bytes at 200000 a second take about 1.2 s, room for some four events 300 ms apart.
    // The upper limit of 5 below would fail if every chunk raised an event.
    r.rate = 200000;
    server.add("/deno", r);
    auto j = job();
    auto st =
        download_component_file(j, kDeno, server.url("/deno"), test::sha256_of(r.body), "加速节点 127.0.0.1", false);
    ASSERT_TRUE(st.ok()) << st.error();
    auto events = sink->progress();
    ASSERT_GE(events.size(), 2u) << "about a second of transfer gives events every 300 ms";
    EXPECT_LE(events.size(), 5u);
    for (auto const& [pct, msg] : events) {
        // Without a total there is no fraction to work out, so the percentage stays at the base of
        // 87 and only the size in the text moves.
        EXPECT_EQ(pct, 87.0);
        EXPECT_TRUE(msg.starts_with("正在下载 运行组件 Deno（加速节点 127.0.0.1）  ")) << msg;
        EXPECT_EQ(msg.find(" / "), std::string::npos) << msg;
    }
}

TEST_F(ToolDownload, RejectedBodiesInstallNothing) {
    std::string body = pattern(50000);
    std::string sha = test::sha256_of(body);
    std::string upper = sha;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::Resource short_body;
    short_body.body = body;
    // The connection ends after 20000 of the 50000 bytes. The row below expects the length
    // message, so a short body is reported as such and not as a checksum mismatch.
    short_body.drop_after = 20000;
    server.add("/ok", body);
    server.add("/short", short_body);
    struct Row {
        std::string path;
        std::string expected;
        std::string error;
    };
    // The row with upper holds the right digest in capitals and still fails: the comparison is
    // exact, so expected values have to be in lower case.
    Row const rows[] = {
        {"/ok", std::string(64, '0'), "文件校验不通过（期望 " + std::string(64, '0') + " 实际 " + sha + "）"},
        {"/ok", upper, "文件校验不通过（期望 " + upper + " 实际 " + sha + "）"},
        {"/ok", "", "文件校验不通过（期望  实际 " + sha + "）"},
        {"/short", sha, "下载不完整（20000 / 50000）"},
        {"/nothing-here", sha, "HTTP 404"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.path + " " + r.expected);
        auto j = job();
        auto st = download_component_file(j, kDeno, server.url(r.path), r.expected, "GitHub 官方源", true);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), r.error);
        EXPECT_EQ(bin_listing(), std::vector<std::string>{});
    }
    EXPECT_TRUE(test::log_lines_with(sandbox.data_dir(), "安装完成").empty());
}

TEST_F(ToolDownload, StallsAreCountedFromTheRequest) {
    test::Resource stalls;
    stalls.body = pattern(100000);
    stalls.stall_after = 30000;
    server.add("/stalls", stalls);
    // Never answers at all: the head itself does not come.
    server.handle("/silent", [](test::Request const&, test::Response& res) { res.sleep_for(60s); });
    for (std::string path : {"/stalls", "/silent"}) {
        SCOPED_TRACE(path);
        auto env = test::test_env(sandbox.data_dir(), sink);
        // Short enough for a test. The clock has to start with the request: /silent sends not even
        // a header, so a timer started by the first byte would not run out there.
        env.timings.stall_limit = 800ms;
        KernelJob j(env, client);
        auto t0 = Steady::now();
        auto st =
            download_component_file(j, kDeno, server.url(path), test::sha256_of(stalls.body), "GitHub 官方源", true);
        auto took = Steady::now() - t0;
        ASSERT_FALSE(st.ok());
        // The text is fixed: it says 30 seconds although the limit in this test is 800 ms.
        EXPECT_EQ(st.error(), "下载卡住超过 30 秒");
        EXPECT_LT(took, 5s);
        EXPECT_EQ(bin_listing(), std::vector<std::string>{});
    }
}

TEST_F(ToolDownload, SlowSpeedCheckOnlyWhenAsked) {
    test::Resource slow;
    slow.body = pattern(60000);
    slow.rate = 40000;
    server.add("/slow", slow);
    auto env = test::test_env(sandbox.data_dir(), sink);
    env.timings.slow_check_after = 400ms;
    // 1 MiB/s is about 26 times the rate of the server, so the check is bound to fail where it is
    // made.
    env.timings.slow_floor_bytes_per_s = 1 << 20;
    {
        KernelJob j(env, client);
        auto st =
            download_component_file(j, kDeno, server.url("/slow"), test::sha256_of(slow.body), "GitHub 官方源", true);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("速度过慢（")) << st.error();
        EXPECT_TRUE(st.error().ends_with("KB/s）")) << st.error();
    }
    {
        // Same body and same limits as above; apart from the source label only the last argument
        // differs, and the slow transfer may finish.
        KernelJob j(env, client);
        auto st =
            download_component_file(j, kDeno, server.url("/slow"), test::sha256_of(slow.body), "加速节点 h", false);
        ASSERT_TRUE(st.ok()) << st.error();
    }
}

TEST_F(ToolDownload, TrickleFailsWithinTheWindowWhateverTheSource) {
    // 40 bytes every 40 ms, about 1 KB/s: never silent long enough to count as a stall.
    std::string const trickled(8000, 'x');
    server.handle("/trickle", [](test::Request const&, test::Response& res) {
        res.status(200);
        res.header("Content-Length", "8000");
        // 200 rounds of 40 bytes make the announced 8000 and would take 8 s. The handler gives up
        // as soon as a write or a sleep returns false.
        for (int i = 0; i < 200; ++i)
            if (!res.write(std::string(40, 'x')) || !res.sleep_for(40ms)) return;
    });
    test::Resource brisk;
    brisk.body = pattern(60000);
    brisk.rate = 40000;
    server.add("/brisk", brisk);
    auto env = test::test_env(sandbox.data_dir(), sink);
    env.timings.trickle_window = 500ms;
    // Over a 500 ms window this floor asks for 2048 bytes. The trickle brings about 500 and fails;
    // /brisk brings about 20000 and passes.
    env.timings.trickle_floor_bytes_per_s = 4096;
    struct Row {
        std::string path;
        std::string sha;
        bool slow_check;
        bool ok;
    };
    // The trickle rows carry the true digest of the full body, so it is the speed that fails them
    // and not the checksum.
    Row const rows[] = {
        {"/trickle", test::sha256_of(trickled), false, false},
        {"/trickle", test::sha256_of(trickled), true, false},
        {"/brisk", test::sha256_of(brisk.body), false, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.path + (r.slow_check ? " with" : " without") + " the slow-speed check");
        KernelJob j(env, client);
        auto st = download_component_file(j, kDeno, server.url(r.path), r.sha, "加速节点 h", r.slow_check);
        if (r.ok) {
            ASSERT_TRUE(st.ok()) << st.error();
            fs::remove(bin() / "deno");
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with("速度过慢（")) << st.error();
        // Matches B/s and not KB/s as in the test above: about 1000 bytes a second is less than 1
        // KB/s and may be shown in plain bytes.
        EXPECT_TRUE(st.error().ends_with("B/s）")) << st.error();
        EXPECT_EQ(bin_listing(), std::vector<std::string>{});
    }
}

TEST_F(ToolDownload, BodiesPastTheCapStopThere) {
    // A constexpr local that is used just for its value needs no capture, which is why the handler
    // below can name it with an empty capture list.
    constexpr std::size_t cap = 64 << 10;
    // No length announced and more than the cap on its way; the handler itself stops at cap + 16 KiB.
    server.handle("/endless", [](test::Request const&, test::Response& res) {
        res.status(200);
        std::string const chunk(4096, 'z');
        for (std::size_t sent = 0; sent < cap + (16 << 10); sent += chunk.size())
            if (!res.write(chunk)) return;
    });
    // Everything /endless would send: 65536 + 16384 = 81920 bytes. With the digest of this text
    // the full body would pass the checksum, so the cap alone explains the failure.
    std::string const endless((cap + (16 << 10)), 'z');
    // One byte past the cap, and then exactly at it: a body that just reaches the limit is still
    // allowed.
    server.add("/announced", pattern(cap + 1));
    server.add("/exact", pattern(cap));
    auto env = test::test_env(sandbox.data_dir(), sink);
    env.timings.max_download_bytes = cap;
    struct Row {
        std::string path;
        std::string sha;
        bool ok;
    };
    Row const rows[] = {
        {"/endless", test::sha256_of(endless), false},
        {"/announced", test::sha256_of(pattern(cap + 1)), false},
        {"/exact", test::sha256_of(pattern(cap)), true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.path);
        KernelJob j(env, client);
        auto st = download_component_file(j, kDeno, server.url(r.path), r.sha, "加速节点 h", false);
        if (r.ok) {
            ASSERT_TRUE(st.ok()) << st.error();
            EXPECT_EQ(fs::file_size(bin() / "deno"), cap);
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "下载的文件超过上限（64.0KB），已停止下载");
        EXPECT_EQ(bin_listing(), std::vector<std::string>{});
    }
}

TEST_F(ToolDownload, ArchivesAreUnpackedWithTheirOwnEvent) {
    std::string yzip = test::make_zip({Member::f("yt-dlp_linux", "Y", 0755)});
    std::string ftar =
        test::make_tar_xz({Member::f("top/bin/ffmpeg", "F", 0755), Member::f("top/bin/ffprobe", "P", 0755)});
    server.add("/y.zip", yzip);
    server.add("/f.tar.xz", ftar);
    auto j = job();
    auto st = download_component_file(j, kYtdlp, server.url("/y.zip"), test::sha256_of(yzip), "GitHub 官方源", true);
    ASSERT_TRUE(st.ok()) << st.error();
    st = download_component_file(j, kFfmpeg, server.url("/f.tar.xz"), test::sha256_of(ftar), "GitHub 官方源", true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "Y");
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), "F");
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), "P");
    EXPECT_EQ(bin_listing(), (std::vector<std::string>{"ffmpeg", "ffprobe", "yt-dlp"}));
    auto events = sink->progress();
    auto has = [&](double pct, std::string const& msg) {
        return std::find(events.begin(), events.end(), std::pair{pct, msg}) != events.end();
    };
    // The sink gets whole percents: 30.13 arrives as 30 and 84.38 as 84, so has() can compare the
    // doubles exactly.
    EXPECT_TRUE(has(30, "正在安装 解析组件 yt-dlp…"));  // 2 + 29 * 0.97
    EXPECT_TRUE(has(84, "正在解压 媒体组件 ffmpeg…"));  // 32 + 54 * 0.97
}

TEST_F(ToolDownload, TemporaryFileIsNeverALinkWePlanted) {
    auto victim = sandbox.root() / "victim";
    sandbox.write(victim, "keep me");
    // A link already sits at deno.download. Opening that name for writing in the usual way would
    // follow it and overwrite victim, so the text of victim tells whether the link was followed.
    // The download itself still has to succeed.
    fs::create_symlink(victim, bin() / "deno.download");
    std::string body = pattern(1000);
    server.add("/deno", body);
    auto j = job();
    auto st = download_component_file(j, kDeno, server.url("/deno"), test::sha256_of(body), "GitHub 官方源", true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(victim), "keep me");
    EXPECT_EQ(sandbox.read(bin() / "deno"), body);
}

TEST_F(ToolDownload, FetchText) {
    // Two byte order marks in a row: both have to go, not just the first.
    server.add("/bom", "\xEF\xBB\xBF\xEF\xBB\xBFhello", "text/plain");
    server.add("/latin1", "caf\xE9", "text/plain; charset=ISO-8859-1");
    // The literal is split because a hex escape takes in every hex digit that follows: in one
    // piece, the b would become part of the escape.
    server.add("/bad-utf8",
               "a\xFF"
               "b",
               "text/plain");
    server.handle("/slow", [](test::Request const&, test::Response& res) {
        if (res.sleep_for(10s)) res.send("late");
    });
    EXPECT_EQ(*fetch_text(*client, server.url("/bom"), 2s), "hello");
    EXPECT_EQ(*fetch_text(*client, server.url("/latin1"), 2s), "café");
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it is kept:
    // one bad byte does not fail the fetch.
    EXPECT_EQ(*fetch_text(*client, server.url("/bad-utf8"), 2s),
              "a\xEF\xBF\xBD"
              "b");
    auto missing = fetch_text(*client, server.url("/none"), 2s);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "HTTP 404");
    auto t0 = Steady::now();
    auto slow = fetch_text(*client, server.url("/slow"), 700ms);
    EXPECT_FALSE(slow.ok());
    EXPECT_LT(Steady::now() - t0, 4s);
    EXPECT_FALSE(fetch_text(*client, test::dead_url("/x"), 2s).ok());
}

TEST_F(ToolDownload, ProbeRange) {
    server.add("/ranged", pattern(5000));
    test::Resource whole;
    whole.body = pattern(5000);
    // This resource does not honour ranges, and the probe still has to count it as reachable.
    whole.ranges = false;
    server.add("/whole", whole);
    server.handle("/late", [](test::Request const&, test::Response& res) {
        if (res.sleep_for(250ms)) res.send("x");
    });
    EXPECT_TRUE(probe_range(*client, server.url("/ranged"), 2s).reachable);
    EXPECT_TRUE(probe_range(*client, server.url("/whole"), 2s).reachable);
    EXPECT_FALSE(probe_range(*client, server.url("/none"), 2s).reachable);
    EXPECT_FALSE(probe_range(*client, test::dead_url("/x"), 2s).reachable);
    auto late = probe_range(*client, server.url("/late"), 2s);
    EXPECT_TRUE(late.reachable);
    // elapsed has to cover the wait for the answer, not just the time spent reading it.
    EXPECT_GE(late.elapsed, 250ms);
    auto reqs = server.requests_for("/ranged");
    ASSERT_EQ(reqs.size(), 1u);
    // Both ends of a byte range are inclusive, so 0-0 asks for a single byte. The probe sends one
    // request and does not try again.
    EXPECT_EQ(reqs[0].header("range"), "bytes=0-0");
}

}  // namespace
}  // namespace vld::tools
