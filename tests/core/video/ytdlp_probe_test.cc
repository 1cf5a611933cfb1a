#include "core/video/ytdlp_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/codec.h"
#include "core/settings/runtime_flags.h"
#include "core/video/info_json_cache.h"
#include "core/video/probe_prefetch.h"
#include "core/video/ytdlp_errors.h"
#include "core/video/ytdlp_runner.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

using namespace std::chrono_literals;

TEST(VideoInfo, BuiltFromTheAnswer) {
    auto answer = json::parse(R"({
        "title": "Clip", "ext": "webm", "thumbnail": {"url": "t"}, "duration": 12.5, "uploader": null,
        "is_live": true, "extra": 1,
        "formats": [
            {"format_id": "137", "ext": "mp4", "height": 720, "width": 0, "fps": 30, "vcodec": "avc1",
             "acodec": "none", "filesize": null, "filesize_approx": 99, "tbr": 1.5, "format_note": "720p"},
            {"format_id": "140", "height": 0, "acodec": "mp4a", "filesize_approx": 1234},
            {"height": 720, "width": 1280, "resolution": "hd"},
            {"height": 720, "width": 1280},
            {"height": 720.0, "width": "1280"},
            "not an object"
        ]})");
    auto v = to_json(video_info_from(answer, "https://canon/"));
    EXPECT_EQ(v["title"], "Clip");
    EXPECT_EQ(v["ext"], "webm");
    EXPECT_EQ(v["thumbnail"], json({{"url", "t"}}));
    EXPECT_EQ(v["duration"], 12.5);
    EXPECT_TRUE(v["uploader"].is_null());
    EXPECT_EQ(v["webpage_url"], "https://canon/");
    EXPECT_EQ(v["isLive"], true);
    EXPECT_FALSE(v.contains("extra"));
    auto const& f = v["formats"];
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], json::parse(R"({"acodec":"none","ext":"mp4","filesize":null,"format_id":"137","fps":30,
        "hasAudio":false,"hasVideo":true,"height":720,"note":"720p","resolution":"720p","tbr":1.5,"vcodec":"avc1"})"));
    EXPECT_EQ(f[1]["resolution"], "audio");
    EXPECT_EQ(f[1]["filesize"], 1234) << "no filesize: filesize_approx";
    EXPECT_EQ(f[1]["hasAudio"], true);
    EXPECT_EQ(f[1]["vcodec"], "none");
    EXPECT_EQ(f[2]["resolution"], "hd");
    EXPECT_EQ(f[3]["resolution"], "1280x720");
    EXPECT_EQ(f[4]["height"], 0) << "a height that is not an integer counts as 0";
    EXPECT_EQ(f[4]["resolution"], "audio");
    EXPECT_EQ(f[5], json::parse(R"({"acodec":"none","ext":"","filesize":null,"format_id":"","fps":null,
        "hasAudio":false,"hasVideo":false,"height":0,"note":"","resolution":"audio","tbr":null,"vcodec":"none"})"));

    auto bare = to_json(video_info_from(json::array(), "https://c/"));
    EXPECT_EQ(bare, json::parse(R"({"duration":null,"ext":"mp4","formats":[],"isLive":false,"thumbnail":null,
        "title":"video","uploader":null,"webpage_url":"https://c/"})"));
}

TEST(ErrorTests, PhrasesAndAdvice) {
    EXPECT_TRUE(is_bot_check_error("ERROR: Sign in to confirm you're NOT A BOT"));
    EXPECT_TRUE(is_bot_check_error("use --cookies-from-browser or --cookies for the authentication"));
    EXPECT_TRUE(is_reload_error("The page needs to be reloaded."));
    EXPECT_TRUE(is_reload_error("Playability status: UNPLAYABLE"));
    EXPECT_TRUE(is_stale_kernel_error("UnboundLocalError: cannot access local variable 'x'"));
    EXPECT_TRUE(is_stale_kernel_error("local variable 'x' referenced before assignment"));
    EXPECT_FALSE(is_retryable_youtube_error("HTTP Error 404: Not Found"));
    EXPECT_TRUE(is_retryable_youtube_error("x not associated with a value"));

    auto bot = probe_error_message("  ERROR: Sign in to confirm you're not a bot \n");
    EXPECT_TRUE(bot.starts_with("YouTube 拦截了当前网络"));
    EXPECT_TRUE(bot.ends_with("\n\n（原始错误：ERROR: Sign in to confirm you're not a bot）"));
    EXPECT_EQ(std::count(bot_check_advice().begin(), bot_check_advice().end(), '\n'), 4);
    auto reload = probe_error_message("The page needs to be reloaded");
    EXPECT_TRUE(reload.starts_with(reload_advice() + "\n\n（原始错误："));
    EXPECT_EQ(std::count(reload_advice().begin(), reload_advice().end(), '\n'), 3);
    EXPECT_EQ(probe_error_message("plain"), "plain");
}

TEST(BuildProbeArgs, CookiesHeadersModesAndTheLinkLast) {
    test::Sandbox sandbox;
    auto data = sandbox.data_dir();
    auto cookies = sandbox.root() / "c.txt";
    sandbox.write(cookies, "x");
    std::string const yt = "https://www.youtube.com/watch?v=1";
    net::HeaderList headers = {{"Referer", "r"}, {"COOKIE", "first=1"}, {"cookie", "second=2"}};
    std::string const ext = "youtube:player_client=default,-tv_downgraded;webpage_client=web_safari";
    std::string const retry = "youtube:player_client=tv_samsung,web_safari,web_embedded,mweb;webpage_client=web";
    using V = std::vector<std::string>;

    EXPECT_EQ(
        build_probe_args("https://vimeo.com/1", std::nullopt, std::nullopt, headers, AttemptMode::Normal, data)
            .logical_args(),
        (V{"-J", "--no-warnings", "--no-playlist", "--add-header", "Cookie:first=1", "--", "https://vimeo.com/1"}));
    EXPECT_EQ(
        build_probe_args(yt, "http://p:1", cookies.string(), headers, AttemptMode::OtherClients, data).logical_args(),
        (V{"-J", "--no-warnings", "--no-playlist", "--extractor-args", ext, "--force-ipv4", "--extractor-args", retry,
           "--proxy", "http://p:1", "--cookies", cookies.string(), "--", yt}));
    // A given cookie file that is gone: no cookies of any kind.
    settings::set_cookie_browser_setting("chrome");
    EXPECT_EQ(
        build_probe_args(yt, std::nullopt, (sandbox.root() / "gone.txt").string(), headers, AttemptMode::Normal, data)
            .logical_args(),
        (V{"-J", "--no-warnings", "--no-playlist", "--extractor-args", ext, "--", yt}));
    EXPECT_EQ(build_probe_args(yt, std::nullopt, std::nullopt, headers, AttemptMode::Normal, data).logical_args(),
              (V{"-J", "--no-warnings", "--no-playlist", "--extractor-args", ext, "--cookies-from-browser", "chrome",
                 "--add-header", "Cookie:first=1", "--", yt}));
    EXPECT_EQ(build_probe_args(yt, std::nullopt, cookies.string(), headers, AttemptMode::OtherClientsNoLogin, data)
                  .logical_args(),
              (V{"-J", "--no-warnings", "--no-playlist", "--extractor-args", ext, "--force-ipv4", "--extractor-args",
                 retry, "--", yt}));
    settings::set_cookie_browser_setting("");

    // deno, once installed, gives yt-dlp its script runtime.
    sandbox.write(data / "bin" / "deno", "");
    auto with_deno =
        build_probe_args("https://a/b.m3u8", std::nullopt, std::nullopt, {}, AttemptMode::Normal, data).logical_args();
    EXPECT_EQ(with_deno[3], "--js-runtimes");
    EXPECT_EQ(with_deno[4], "deno:" + (data / "bin" / "deno").string());
}

TEST(InfoJsonCache, KeepsTheNewestAndDropsOldEntries) {
    InfoJsonCache cache;
    auto now = InfoJsonCache::Clock::now();
    cache.put("a", "/a", now - 700s);
    cache.put("b", "/b", now - 100s);
    cache.put("b", "/b2", now);
    EXPECT_FALSE(cache.take("a")) << "older than 599 s: dropped by the later put";
    auto b = cache.take("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->path, "/b2");
    EXPECT_FALSE(cache.take("b")) << "taken out";
    auto name = info_json_file_name("https://x/");
    EXPECT_EQ(name, codec::sha256_hex("https://x/").substr(0, 24) + ".info.json");
    EXPECT_EQ(name.size(), 24u + 10u);
}

TEST(PrefetchedProbes, OneEntryPerLinkFor120Seconds) {
    PrefetchedProbes table;
    auto now = PrefetchedProbes::Clock::now();
    auto first = table.add_if_absent("k", now - 119s);
    ASSERT_TRUE(first);
    EXPECT_FALSE(table.add_if_absent("k", now)) << "a live entry stays, nothing new starts";
    EXPECT_TRUE(table.add_if_absent("k", now + 1s)) << "120 s old: dropped, a new one enters";
    EXPECT_TRUE(first->expired()) << "the dropped entry's receiver is gone";

    ProbeChannel ch;
    std::thread t([&] { ch.publish(make_error("boom")); });
    auto v = ch.wait();
    t.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->error(), "boom");
    ProbeChannel closed;
    closed.close();
    EXPECT_FALSE(closed.wait());
}

TEST(RunnerRules, NamesAndTemplates) {
    struct Row {
        std::optional<std::string> requested;
        bool automatic;
    };
    Row const rows[] = {
        {std::nullopt, true}, {"", true},           {"Video", true},  {"DOWNLOAD", true},   {"视频", true},
        {"clip", true},       {"clip.mpeg4", true}, {"clip.", true},  {"video.mp4", false}, {"clip.webm", false},
        {"a.b.mkv", false},   {"x.3gp", false},     {"x.mp_4", true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.requested.value_or("(none)"));
        EXPECT_EQ(wants_automatic_name(r.requested), r.automatic);
    }
    EXPECT_EQ(escape_template("100% %(title)s"), "100%% %%(title)s");
}

TEST(RunnerRules, FindOutputFile) {
    test::Sandbox sandbox;
    auto dir = sandbox.make_dir("out");
    auto start = std::chrono::system_clock::now();
    auto touch = [&](std::string const& name, std::chrono::seconds age) {
        sandbox.write(dir / name, "x");
        auto t = std::filesystem::file_time_type::clock::now() - age;
        std::filesystem::last_write_time(dir / name, t);
    };
    EXPECT_FALSE(find_output_file(dir, start));
    touch("old.mp4", 10s);
    touch("clip.f137.mp4", 0s);
    touch("clip.mp4.part", 0s);
    touch("notes.txt", 0s);
    EXPECT_FALSE(find_output_file(dir, start)) << "only finished media files written in this run count";
    touch("Clip.MKV", 1s);
    touch("newer.webm", 0s);
    EXPECT_EQ(find_output_file(dir, start), "newer.webm");
    EXPECT_EQ(find_output_file(dir, start, [](std::string const& n) { return n == "newer.webm"; }), "Clip.MKV");
    EXPECT_FALSE(find_output_file(sandbox.root() / "missing", start));
}

}  // namespace
}  // namespace vld::video
