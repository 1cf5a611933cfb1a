// The probe against a scripted yt-dlp: the error texts and retry chains a real one cannot be made
// to print, and the prefetch hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/video/info_json_cache.h"
#include "core/video/link_rules.h"
#include "core/video/probe_prefetch.h"
#include "core/video/ytdlp_errors.h"
#include "core/video/ytdlp_probe.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

using namespace std::chrono_literals;
using test::FakeYtdlp;

std::string const kBot = "echo \"ERROR: [youtube] abc: Sign in to confirm you're not a bot\" >&2; exit 1\n";
std::string const kReload = "echo 'ERROR: [youtube] abc: The page needs to be reloaded.' >&2; exit 1\n";
std::string const kJson = "echo '{\"title\":\"T\",\"formats\":[{\"format_id\":\"1\",\"height\":360,\"width\":640}]}'\n";
std::string const kYt = "https://www.youtube.com/watch?v=abc";

bool has(std::vector<std::string> const& args, std::string const& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
}

class ProbeFake : public test::SandboxTest {
protected:
    Result<VideoInfo> probe(std::string url, net::HeaderList headers = {}) {
        return probe_video(ProbeInput{std::move(url), std::move(headers), std::nullopt, std::nullopt},
                           sandbox.data_dir());
    }
};

TEST_F(ProbeFake, ToolsMissingRunsNothing) {
    auto r = probe("https://vimeo.com/1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "需要先升级解析内核（yt-dlp / ffmpeg）");
}

TEST_F(ProbeFake, RetryChains) {
    struct Row {
        std::string name;
        std::string url;
        net::HeaderList headers;
        std::vector<std::string> replies;
        std::string error;  // "" when the probe succeeds
        std::size_t calls;
    };
    // The advice quotes the whole error text of the last run.
    std::string const bot_tail =
        "\n\n（原始错误：解析失败（1）：ERROR: [youtube] abc: Sign in to confirm you're not a bot）";
    Row const rows[] = {
        {"not YouTube: never retried, plain text",
         "https://vimeo.com/1",
         {},
         {kBot},
         "解析失败（1）：ERROR: [youtube] abc: Sign in to confirm you're not a bot",
         1},
        {"YouTube bot check twice: advice", kYt, {}, {kBot, kBot}, bot_check_advice() + bot_tail, 2},
        {"no login source: no mode 2",
         kYt,
         {},
         {kBot, kReload},
         reload_advice() + "\n\n（原始错误：解析失败（1）：ERROR: [youtube] abc: The page needs to be reloaded.）",
         2},
        {"login and reload: mode 2 without cookies",
         kYt,
         {{"Cookie", "SID=1"}},
         {kBot, kReload, "echo 'ERROR: gone' >&2; exit 1\n"},
         "解析失败（1）：ERROR: gone",
         3},
        {"mode 1 succeeds", kYt, {}, {kBot, kJson}, "", 2},
        {"not a retryable error",
         kYt,
         {},
         {"echo 'ERROR: HTTP Error 404' >&2; exit 2\n"},
         "解析失败（2）：ERROR: HTTP Error 404",
         1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        test::Sandbox box;
        FakeYtdlp fake(box.data_dir(), r.replies);
        auto result = probe_video(ProbeInput{r.url, r.headers, std::nullopt, std::nullopt}, box.data_dir());
        if (r.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->title, "T");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), r.error);
        }
        auto calls = fake.calls();
        ASSERT_EQ(calls.size(), r.calls);
        EXPECT_FALSE(has(calls[0], "--force-ipv4"));
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_TRUE(has(calls[i], "--force-ipv4"));
        for (auto const& c : calls) EXPECT_EQ(c.back(), normalize_video_url(r.url));
        if (r.calls == 3) {
            EXPECT_NE(fake.config_of(2).find("Cookie:SID=1"), std::string::npos);
            EXPECT_EQ(fake.config_of(3), "") << "mode 2 drops the login cookies";
        }
    }
}

TEST_F(ProbeFake, ReportedErrorText) {
    std::string long_tail(700, 'x');
    {
        FakeYtdlp fake(sandbox.data_dir(), {"echo 'ERROR: first' >&2; echo 'ERROR: second " + long_tail +
                                            "' >&2; echo 'trailing noise' >&2; exit 3\n"});
        auto r = probe("https://a.example/v.m3u8");
        ASSERT_FALSE(r);
        std::string want_line = ("ERROR: second " + long_tail).substr(0, 600);
        EXPECT_EQ(r.error(), "解析失败（3）：" + want_line);
    }
    {
        // An ERROR line that says nothing: its reason is on the line after it.
        test::Sandbox box;
        FakeYtdlp fake(box.data_dir(), {"printf 'ERROR: \\r\\n\\nGot error: Remote end closed connection\\r\\n' >&2; "
                                        "exit 1\n"});
        auto r = probe_video(ProbeInput{"https://a.example/v.m3u8", {}, std::nullopt, std::nullopt}, box.data_dir());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "解析失败（1）：ERROR: Got error: Remote end closed connection");
    }
    test::Sandbox box;
    FakeYtdlp fake(box.data_dir(), {"printf '%0500d' 0 >&2; printf '视频尾巴\\n' >&2; exit 1\n"});
    auto r = probe_video(ProbeInput{"https://a.example/v.m3u8", {}, std::nullopt, std::nullopt}, box.data_dir());
    ASSERT_FALSE(r);
    // The last 400 characters (not bytes; the final line feed is one of them), trimmed.
    EXPECT_EQ(r.error(), "解析失败（1）：" + std::string(395, '0') + "视频尾巴");
}

TEST_F(ProbeFake, AnswerIsCachedPrivatelyEvenWhenItDoesNotParse) {
    std::string const link = "https://a.example/cache-" + std::to_string(::getpid()) + ".mpd";
    FakeYtdlp fake(sandbox.data_dir(), {kJson, "echo 'not json'\n"});
    ASSERT_TRUE(probe(link));
    auto entry = info_json_cache().take(link);
    ASSERT_TRUE(entry);
    std::filesystem::path p(entry->path);
    EXPECT_EQ(p.parent_path().filename(), "velodra-info");
    EXPECT_EQ(p.filename(), info_json_file_name(link));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(sandbox.read(p).find("\"title\":\"T\""), std::string::npos);

    auto bad = probe(link);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("解析输出失败：")) << bad.error();
    EXPECT_EQ(sandbox.read(p), "not json\n");
    EXPECT_TRUE(info_json_cache().take(link));
}

TEST_F(ProbeFake, CommandTakesAPendingPrefetch) {
    std::string const link = "https://vimeo.com/prefetch-" + std::to_string(::getpid());
    FakeYtdlp fake(sandbox.data_dir(), {"sleep 0.3\n" + kJson});
    auto sender = prefetched_probes().add_if_absent(normalize_video_url(link), PrefetchedProbes::Clock::now() - 30s);
    ASSERT_TRUE(sender);
    std::thread job([&] {
        start_probe_prefetch(*sender, ProbeInput{link, {}, std::nullopt, std::nullopt}, sandbox.data_dir());
    });
    auto r = ytdlp_probe(link, json{{"Referer", "x"}, {"n", 1}}, std::nullopt, sandbox.data_dir());
    job.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->title, "T");
    EXPECT_EQ(fake.calls().size(), 1u) << "the command ran no probe of its own";
    EXPECT_FALSE(prefetched_probes().take(normalize_video_url(link)));
}

TEST_F(ProbeFake, StaleOrEmptyPrefetchMeansAFreshProbe) {
    std::string const link = "https://vimeo.com/stale-" + std::to_string(::getpid());
    FakeYtdlp fake(sandbox.data_dir(), {kJson});
    ASSERT_TRUE(prefetched_probes().add_if_absent(normalize_video_url(link), PrefetchedProbes::Clock::now() - 130s));
    ASSERT_TRUE(ytdlp_probe(link, nullptr, std::nullopt, sandbox.data_dir()));
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_FALSE(prefetched_probes().take(normalize_video_url(link))) << "taken out in every case";

    // A prefetch that ended without a value: the command probes itself.
    auto sender = prefetched_probes().add_if_absent(normalize_video_url(link));
    ASSERT_TRUE(sender);
    sender->lock()->close();
    ASSERT_TRUE(ytdlp_probe(link, nullptr, std::nullopt, sandbox.data_dir()));
    EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(ProbeFake, FailedPrefetchHandsOverItsErrorUnchanged) {
    std::string const link = kYt + "-" + std::to_string(::getpid());
    FakeYtdlp fake(sandbox.data_dir(), {kBot, kBot});
    auto sender = prefetched_probes().add_if_absent(normalize_video_url(link));
    ASSERT_TRUE(sender);
    start_probe_prefetch(*sender, ProbeInput{link, {}, std::nullopt, std::nullopt}, sandbox.data_dir());
    auto r = ytdlp_probe(link, nullptr, std::nullopt, sandbox.data_dir());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(bot_check_advice())) << r.error();
    EXPECT_EQ(fake.calls().size(), 2u);
}

}  // namespace
}  // namespace vld::video
