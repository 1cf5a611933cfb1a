// The runner against a scripted yt-dlp: the command line, secrets kept out of argv and the log,
// the retry chain, start failures, and pause and removal through the manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/manager/manager.h"
#include "core/settings/runtime_flags.h"
#include "core/tools/run_log.h"
#include "core/video/cookie_files.h"
#include "core/video/info_json_cache.h"
#include "core/video/link_rules.h"
#include "core/video/ytdlp_errors.h"
#include "core/video/ytdlp_probe.h"
#include "core/video/ytdlp_runner.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

using namespace std::chrono_literals;
using test::FakeYtdlp;
using test::UpdateRecorder;
using V = std::vector<std::string>;

// Writes the file the template names (extension mp4) and prints its path the way yt-dlp does.
std::string const kWriteOutput = R"sh(f=$(printf '%s' "$out" | sed 's/%(ext)s/mp4/; s/%%/%/g')
mkdir -p "$(dirname "$f")"
echo data > "$f"
[ -n "$printed" ] && printf '%s\n' "$f" >> "$printed"
)sh";
std::string const kProgressAndMerge = R"(printf '[download] Destination: /somewhere/else/x.f1.mp4\n'
printf '[download]  50.0%% of 2.00KiB at 1.00KiB/s ETA 00:01\r[download] 100.0%% of 2.00KiB at 2.00KiB/s ETA 00:00\n'
echo '[Merger] Merging formats into "/somewhere/else/y.mp4"'
)";
std::string const kBot = "echo \"ERROR: [youtube] x: Sign in to confirm you're not a bot\" >&2; exit 1\n";
std::string const kReload = "echo 'ERROR: [youtube] x: The page needs to be reloaded' >&2; exit 1\n";
std::string const kYt = "https://www.youtube.com/watch?v=x";

std::optional<std::string> arg_after(V const& args, std::string const& a) {
    auto it = std::find(args.begin(), args.end(), a);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}
bool has(V const& args, std::string const& a) { return std::find(args.begin(), args.end(), a) != args.end(); }

class RunnerFake : public test::SandboxTest {
protected:
    void TearDown() override {
        engine::global_rate_limiter().set_rate(0);
        settings::set_cookie_browser_setting("");
    }
    YtdlpTaskPtr make_task(std::string url, std::optional<std::string> name = std::nullopt,
                           net::HeaderList headers = {}, std::optional<std::string> cookie_file = std::nullopt,
                           std::uint64_t id = 7) {
        auto t = std::make_shared<YtdlpTask>(id, std::move(url), out_dir().string(), std::move(name), "bv+ba/b",
                                             std::move(headers), std::move(cookie_file));
        t->status.store(TaskStatus::Connecting);
        return t;
    }
    void run(YtdlpTaskPtr const& t, std::optional<std::string> proxy = std::nullopt) {
        run_ytdlp_task(sink, t, std::move(proxy), sandbox.data_dir());
    }
    std::filesystem::path out_dir() const { return sandbox.root() / "out 100%"; }
    std::string log() const { return sandbox.read(tools::run_log_path(sandbox.data_dir())); }

    std::shared_ptr<UpdateRecorder> sink = std::make_shared<UpdateRecorder>();
};

TEST_F(RunnerFake, CommandLineProgressAndTheFileThisRunPrinted) {
    FakeYtdlp fake(sandbox.data_dir(), {kProgressAndMerge + kWriteOutput});
    engine::global_rate_limiter().set_rate(123456);
    auto task = make_task("https://cdn.example/a/b.m3u8?sig=1", "50% off.webm",
                          {{"Referer", "https://page/"},
                           {"Cookie", "SID=secret-cookie"},
                           {"Authorization", "Bearer secret-token"},
                           {"X-Bad", "a\r\nInjected: 1"}});
    run(task, "http://alice:secret-pass@127.0.0.1:3128");

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto const& a = calls[0];
    auto dir = out_dir().string();
    std::string escaped_dir = escape_template(dir);
    auto cfg = arg_after(a, "--config-locations");
    auto printed = arg_after(a, "after_move:filepath");
    ASSERT_TRUE(cfg && printed);
    V want = {"-f",
              "bv+ba/b",
              "--newline",
              "--no-playlist",
              "--no-warnings",
              "--merge-output-format",
              "mp4",
              "-o",
              escaped_dir + "/.velodra-7/50%% off.%(ext)s",
              "--print-to-file",
              "after_move:filepath",
              *printed,
              "--retries",
              "10",
              "--fragment-retries",
              "10",
              "--retry-sleep",
              "exp=1:30",
              "--concurrent-fragments",
              "4",
              "--abort-on-unavailable-fragments",
              "--ffmpeg-location",
              (sandbox.data_dir() / "bin").string(),
              "--config-locations",
              *cfg,
              "--limit-rate",
              "123456",
              "--add-header",
              "Referer:https://page/",
              "--",
              "https://cdn.example/a/b.m3u8?sig=1"};
    EXPECT_EQ(a, want);
    for (auto const& arg : a) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
    EXPECT_EQ(fake.config_of(1),
              "'--proxy' 'http://alice:secret-pass@127.0.0.1:3128'\n'--add-header' 'Cookie:SID=secret-cookie'\n"
              "'--add-header' 'Authorization:Bearer secret-token'\n");
    EXPECT_FALSE(std::filesystem::exists(*cfg)) << "the config file goes with the run";

    // The file is the one this run printed, whatever the requested extension said.
    EXPECT_EQ(task->get_filename(), "50% off.mp4");
    EXPECT_TRUE(std::filesystem::exists(out_dir() / "50% off.mp4"));
    auto snap = ytdlp_task_to_json(*task);
    EXPECT_EQ(snap["status"], "done");
    EXPECT_EQ(snap["progress"], 1.0);
    EXPECT_EQ(snap["speed"], 0);
    EXPECT_EQ(snap["total"], std::filesystem::file_size(out_dir() / "50% off.mp4")) << "what is on disk";
    EXPECT_EQ(snap["filepath"], (out_dir() / "50% off.mp4").string());
    EXPECT_EQ(sink->statuses(7), (V{"connecting", "downloading", "merging", "done"}));

    EXPECT_FALSE(std::filesystem::exists(out_dir() / ".velodra-7")) << "the work folder goes with a finished run";

    auto text = log();
    EXPECT_NE(text.find("========== [#7] 开始 https://cdn.example/a/b.m3u8?sig=1\n"), std::string::npos);
    EXPECT_NE(text.find("[#7] OUT: [Merger] Merging formats into"), std::string::npos);
    EXPECT_EQ(text.find("50.0%"), std::string::npos) << "progress lines are not logged";
    EXPECT_NE(text.find("[#7] 退出码：0\n"), std::string::npos);
    EXPECT_NE(text.find("[#7] CMD: \"" + (sandbox.data_dir() / "bin/yt-dlp/yt-dlp_linux").string() + "\" \"-f\""),
              std::string::npos);
    EXPECT_NE(text.find("\"--proxy\" \"http://***@127.0.0.1:3128\""), std::string::npos);
    EXPECT_NE(text.find("\"--add-header\" \"Cookie:***\""), std::string::npos);
    EXPECT_NE(text.find("\"--add-header\" \"Authorization:***\""), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(RunnerFake, RequestedNameIsOneSafeComponent) {
    FakeYtdlp fake(sandbox.data_dir(), {kWriteOutput});
    auto task = make_task("https://vimeo.com/1", "../../%(id)s evil.mp4");
    run(task);
    auto out = arg_after(fake.calls().at(0), "-o");
    ASSERT_TRUE(out);
    std::string tail = out->substr(escape_template((out_dir() / ".velodra-7").string()).size());
    EXPECT_EQ(tail.find("/", 1), std::string::npos) << *out;
    EXPECT_NE(tail.find("%%(id)s"), std::string::npos) << *out;
    // With every doubled % taken away, the only template field left is the extension.
    std::string fields;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (tail.compare(i, 2, "%%") == 0) {
            ++i;
            continue;
        }
        fields += tail[i];
    }
    EXPECT_EQ(fields.find("%("), fields.size() - std::string("%(ext)s").size()) << *out;
    EXPECT_EQ(ytdlp_task_to_json(*task)["status"], "done");
    auto name = task->get_filename();
    ASSERT_TRUE(name);
    EXPECT_TRUE(std::filesystem::exists(out_dir() / *name)) << *name;
}

TEST_F(RunnerFake, CookieChoices) {
    auto cookies = sandbox.root() / "ck.txt";
    sandbox.write(cookies, "# Netscape HTTP Cookie File\n");
    {
        // The task's own file: --cookies, and its Cookie header is not passed.
        FakeYtdlp fake(sandbox.data_dir(), {kWriteOutput});
        run(make_task(kYt, "a.mp4", {{"cookie", "SID=1"}}, cookies.string()));
        auto a = fake.calls().at(0);
        EXPECT_EQ(arg_after(a, "--cookies"), cookies.string());
        EXPECT_FALSE(has(a, "--config-locations"));
        EXPECT_TRUE(has(a, "--extractor-args"));
    }
    {
        // Its file is gone: the browser lookup instead, and the Cookie header goes through the config file.
        test::Sandbox box;
        FakeYtdlp fake(box.data_dir(), {kWriteOutput});
        settings::set_cookie_browser_setting("firefox");
        auto t =
            make_task(kYt, "a.mp4", {{"cookie", "SID=1"}, {"Cookie", "B=2"}}, (sandbox.root() / "gone.txt").string());
        run_ytdlp_task(sink, t, std::nullopt, box.data_dir());
        auto a = fake.calls().at(0);
        EXPECT_FALSE(has(a, "--cookies"));
        EXPECT_EQ(arg_after(a, "--cookies-from-browser"), "firefox");
        EXPECT_EQ(fake.config_of(1), "'--add-header' 'Cookie:SID=1'\n'--add-header' 'Cookie:B=2'\n");
    }
    {
        // A link's file went to the task planned from that link: no run of another task of the video
        // takes it. The extension's file serves every run of its page.
        FakeYtdlp fake(sandbox.data_dir(), {kWriteOutput, kWriteOutput, kWriteOutput});
        struct Row {
            std::string url;
            bool from_link;
        };
        Row const rows[] = {{"https://vimeo.com/brought", true},
                            {"https://www.youtube.com/watch?v=brought", true},
                            {"https://vimeo.com/captured", false}};
        int n = 0;
        for (auto const& row : rows) {
            SCOPED_TRACE(row.url);
            auto file = sandbox.root() / ("sniffed-" + std::to_string(n) + ".txt");
            sandbox.write(file, "# Netscape HTTP Cookie File\n");
            sniffed_cookie_files().put(normalize_video_url(row.url), file.string(), SniffedCookieFiles::Clock::now(),
                                       row.from_link);
            run(make_task(row.url, "a.mp4", {}, std::nullopt, 20 + n));
            auto a = fake.calls().back();
            ++n;
            EXPECT_EQ(arg_after(a, "--cookies"), row.from_link ? std::nullopt : std::optional(file.string()));
        }
    }
}

TEST_F(RunnerFake, FailuresAndRetries) {
    struct Row {
        std::string name;
        std::string url;
        net::HeaderList headers;
        V replies;
        std::string error;
        std::size_t calls;
    };
    auto spaced = [](std::string s) {
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    Row const rows[] = {
        {"not YouTube: never retried",
         "https://vimeo.com/1",
         {},
         {"echo 'noise' >&2; echo 'ERROR: boom' >&2; exit 2\n"},
         "解析失败（2）：ERROR: boom",
         1},
        {"an empty ERROR line: the reason is the line after it",
         "https://vimeo.com/1",
         {},
         {"printf 'ERROR: \\nGot error: Remote end closed connection without response\\n' >&2; exit 1\n"},
         "解析失败（1）：ERROR: Got error: Remote end closed connection without response",
         1},
        {"no ERROR line: the last 300 characters",
         "https://vimeo.com/1",
         {},
         {"printf '%0400d\\n' 0 >&2; exit 5\n"},
         "解析失败（5）：" + std::string(299, '0'),
         1},
        {"bot check twice: advice on one line", kYt, {}, {kBot, kBot}, spaced(bot_check_advice()), 2},
        {"no login: reload ends in mode 1", kYt, {}, {kBot, kReload}, spaced(reload_advice()), 2},
        {"login and reload: mode 2, which never retries",
         kYt,
         {{"Cookie", "SID=1"}},
         {kBot, kReload, kBot},
         spaced(bot_check_advice()),
         3},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        test::Sandbox box;
        FakeYtdlp fake(box.data_dir(), r.replies);
        auto t = make_task(r.url, std::nullopt, r.headers);
        t->speed.store(99);
        run_ytdlp_task(sink, t, std::nullopt, box.data_dir());
        auto snap = ytdlp_task_to_json(*t);
        EXPECT_EQ(snap["status"], "error");
        EXPECT_EQ(snap["error"], r.error);
        EXPECT_EQ(snap["speed"], 99) << "the speed keeps its last value";
        auto calls = fake.calls();
        ASSERT_EQ(calls.size(), r.calls);
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(has(calls[i], "--force-ipv4"), i > 0);
        std::string text = box.read(tools::run_log_path(box.data_dir()));
        EXPECT_EQ(text.find("[#7] YouTube 解析被拒，换客户端重试") != std::string::npos, r.calls >= 2);
        EXPECT_EQ(text.find("[#7] 仍被拒，去掉登录 cookies 重试") != std::string::npos, r.calls == 3);
        if (r.calls == 3) {
            EXPECT_NE(fake.config_of(2), "");
            EXPECT_EQ(fake.config_of(3), "") << "mode 2 runs without login cookies";
        }
        EXPECT_NE(text.find("[#7] ERR: "), std::string::npos);
    }
}

TEST_F(RunnerFake, StartFailure) {
    FakeYtdlp fake(sandbox.data_dir(), {kWriteOutput});
    std::filesystem::permissions(fake.dir() / "yt-dlp_linux", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    auto t = make_task("https://vimeo.com/1");
    run(t);
    auto snap = ytdlp_task_to_json(*t);
    EXPECT_EQ(snap["status"], "error");
    EXPECT_EQ(snap["error"], "无法启动 yt-dlp：Permission denied");
    EXPECT_NE(log().find("[#7] 启动失败：Permission denied\n"), std::string::npos);
}

TEST_F(RunnerFake, UnnamedWithoutAnyFileIsDoneWithoutAName) {
    FakeYtdlp fake(sandbox.data_dir(),
                   {"echo '[download] Destination: " + (out_dir() / "never-written.mp4").string() + "'\n"});
    auto t = make_task("https://vimeo.com/1", "video");
    run(t);
    auto snap = ytdlp_task_to_json(*t);
    EXPECT_EQ(snap["status"], "done");
    EXPECT_TRUE(snap["filename"].is_null());
    EXPECT_TRUE(snap["filepath"].is_null());
    EXPECT_EQ(arg_after(fake.calls().at(0), "-o"),
              escape_template(out_dir().string()) + "/.velodra-7/%(title).191B.%(ext)s");
}

TEST_F(RunnerFake, TheSpeedAfterAResumeIsWhatArrivesNotWhatWasKept) {
    // yt-dlp reports a resumed run's streams from what is on disk: 50 MiB whole, 50 MiB of the next.
    std::string const resumed = R"(printf '[info] x: Downloading 1 format(s): 0+1\n'
printf '[download] /w/x.f0.mp4 has already been downloaded\n[download] 100%% of   50.00MiB\n'
printf '[download] Destination: /w/x.f1.m4a\n'
printf '[download]  50.0%% of ~ 100.00MiB at 9.00MiB/s ETA 00:05 (frag 5/10)\n'
sleep 0.6
printf '[download]  50.1%% of ~ 100.00MiB at 9.00MiB/s ETA 00:05 (frag 5/10)\n'
sleep 0.4
)";
    FakeYtdlp fake(sandbox.data_dir(), {resumed + kWriteOutput});
    auto t = make_task("https://vimeo.com/1", "clip.mp4");
    VideoRunOptions options;
    options.speed_interval = 50ms;
    run_ytdlp_task(sink, t, std::nullopt, sandbox.data_dir(), options);
    ASSERT_EQ(ytdlp_task_to_json(*t)["status"], "done");
    std::uint64_t top = 0;
    for (auto const& u : sink->updates()) top = std::max(top, u["speed"].get<std::uint64_t>());
    // About 100 KiB arrived within a second.
    EXPECT_GT(top, 0u);
    EXPECT_LT(top, 1024u * 1024u) << "the kept bytes counted as received";
}

TEST_F(RunnerFake, APrintedPathOutsideTheFolderIsNotTaken) {
    // A path that is not in the task's folder is never the task's file; the name seen in the
    // output is the fallback for a requested name.
    sandbox.write(sandbox.root() / "elsewhere.mp4", "x");
    FakeYtdlp fake(sandbox.data_dir(),
                   {"printf '%s\\n' '" + (sandbox.root() / "elsewhere.mp4").string() + "' >> \"$printed\"\n"});
    auto t = make_task("https://vimeo.com/1", "mine.mp4");
    run(t);
    EXPECT_EQ(t->get_filename(), "mine.mp4");
}

TEST_F(RunnerFake, EveryTaskGetsAFreeNameAndOnlyItsOwnParts) {
    // Whatever the link, yt-dlp writes into the task's own work folder; the finished file takes a
    // name no file of the folder and no other live task has, and nobody else's file is ever touched.
    struct Row {
        std::string name;
        std::string url;
        std::vector<std::string> files;
        bool held_by_other;
        std::optional<std::string> requested;
        std::string want;
    };
    std::string const stream = "http://127.0.0.1:1/hls/master.m3u8";
    std::string const page = "https://vimeo.com/1";
    Row const rows[] = {
        {"free", page, {}, false, "video.mp4", "video.mp4"},
        {"finished file of another task", page, {"video.mp4"}, false, "video.mp4", "video (1).mp4"},
        {"finished file of another task, stream", stream, {"video.mp4"}, false, "video.mp4", "video (1).mp4"},
        {"someone's partial file is not ours",
         page,
         {"video.mp4.part", "video.mp4.ytdl"},
         false,
         "video.mp4",
         "video.mp4"},
        {"finished and numbered", page, {"video.mp4", "video (1).mp4"}, false, "video.mp4", "video (2).mp4"},
        {"held by a live task", page, {}, true, "video.mp4", "video (1).mp4"},
        {"automatic stream: from the link", stream, {"master.mp4"}, false, std::nullopt, "master (1).mp4"},
    };
    std::uint64_t id = 100;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        test::Sandbox box;
        FakeYtdlp fake(box.data_dir(), {kWriteOutput});
        std::filesystem::remove_all(out_dir());
        std::filesystem::create_directories(out_dir());
        for (auto const& f : r.files) sandbox.write(out_dir() / f, "old");
        ++id;
        if (r.held_by_other) {
            ASSERT_TRUE(engine::name_reservations().reserve(out_dir(), "video.mp4", 5000 + id));
        }
        auto t = make_task(r.url, r.requested, {}, std::nullopt, id);
        run_ytdlp_task(sink, t, std::nullopt, box.data_dir());
        EXPECT_EQ(ytdlp_task_to_json(*t)["status"], "done");
        EXPECT_EQ(t->get_filename(), r.want);
        EXPECT_EQ(sandbox.read(out_dir() / r.want), "data\n");
        auto stem = r.requested ? std::string("video") : std::string("master");
        EXPECT_EQ(arg_after(fake.calls().at(0), "-o"),
                  escape_template(out_dir().string()) + "/.velodra-" + std::to_string(id) + "/" + stem + ".%(ext)s");
        for (auto const& f : r.files) EXPECT_EQ(sandbox.read(out_dir() / f), "old") << f;
        engine::name_reservations().release(5000 + id);
    }
}

TEST_F(RunnerFake, ItsOwnPartsResumeInItsWorkFolder) {
    // The run finds the parts an earlier run of this task left, and only those.
    std::string const reply = R"(f=$(printf '%s' "$out" | sed 's/%(ext)s/mp4/; s/%%/%/g')
w=$(dirname "$f")
cat "$w/clip.mp4.part" > "$D/resumed" 2>/dev/null
mv "$w/clip.mp4.part" "$f" && printf '%s\n' "$f" >> "$printed"
)";
    FakeYtdlp fake(sandbox.data_dir(), {reply});
    std::filesystem::create_directories(out_dir());
    sandbox.write(out_dir() / "clip.mp4.part", "someone else's");
    auto t = make_task("https://vimeo.com/1", "clip.mp4");
    sandbox.write(t->work_dir() / "clip.mp4.part", "mine");
    run(t);
    EXPECT_EQ(sandbox.read(fake.dir() / "resumed"), "mine");
    EXPECT_EQ(t->get_filename(), "clip.mp4");
    EXPECT_EQ(sandbox.read(out_dir() / "clip.mp4"), "mine");
    EXPECT_EQ(sandbox.read(out_dir() / "clip.mp4.part"), "someone else's");
}

TEST_F(RunnerFake, TheStoredNameIsTheFileOnDisk) {
    // Names the safe-name rule changes (over 240 bytes, controls, no short extension) are the
    // names of the files in the folder, so open, reveal and removal find them.
    struct Row {
        std::string name;
        std::string produced;
        std::string want;
        bool printed;
    };
    std::string const long_stem(250, 'a');
    std::string const c1 =
        "a\xC2\x85"
        "b";
    Row const rows[] = {
        {"over 240 bytes, printed", long_stem + ".mp4", std::string(236, 'a') + ".mp4", true},
        {"over 240 bytes, found", long_stem + ".mp4", std::string(236, 'a') + ".mp4", false},
        {"C1 control, printed", c1 + ".mp4", "a_b.mp4", true},
        {"C1 control, found", c1 + ".webm", "a_b.webm", false},
        {"bidirectional control, printed", "\u202Ecod.exe.mp4", "_cod.exe.mp4", true},
        {"bidirectional control, found", "a\u2067b.webm", "a_b.webm", false},
        {"no short extension, last name seen", "clip", "clip.mp4", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        test::Sandbox box;
        std::string reply = "f=\"$(dirname \"$out\" | sed 's/%%/%/g')/" + r.produced +
                            "\"\nmkdir -p \"$(dirname \"$f\")\"\n"
                            "echo data > \"$f\"\necho \"[download] Destination: $f\"\n";
        if (r.printed) reply += "printf '%s\\n' \"$f\" >> \"$printed\"\n";
        FakeYtdlp fake(box.data_dir(), {reply});
        std::filesystem::remove_all(out_dir());
        auto t = make_task("https://vimeo.com/1");
        run_ytdlp_task(sink, t, std::nullopt, box.data_dir());
        EXPECT_EQ(ytdlp_task_to_json(*t)["status"], "done");
        EXPECT_EQ(t->get_filename(), r.want);
        EXPECT_EQ(sandbox.read(out_dir() / r.want), "data\n");
        EXPECT_EQ(std::filesystem::path(ytdlp_task_to_json(*t)["filepath"].get<std::string>()), out_dir() / r.want);
    }
}

class ManagedRuns : public RunnerFake {
protected:
    void SetUp() override {
        manager = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        manager->set_ytdlp_runner(ytdlp_runner(sandbox.data_dir()));
        manager->set_app(sink);
    }
    void TearDown() override {
        manager.reset();
        RunnerFake::TearDown();
    }
    std::uint64_t add(std::string url, bool paused = false) {
        manager::AddYtdlpOptions o;
        o.url = std::move(url);
        o.dir = out_dir().string();
        o.format_selector = "best";
        o.filename = "clip.mp4";
        o.start_paused = paused;
        return manager->add_ytdlp(o);
    }
    std::string status(std::uint64_t id) { return (*manager->snapshot(id))["status"].get<std::string>(); }
    int child_pid(std::uint64_t id) {
        auto t = manager->ytdlp_task(id);
        std::lock_guard lock(t->process_m);
        return t->process ? t->process->pid() : 0;
    }
    std::shared_ptr<manager::Manager> manager;
};

std::string const kSlow = "echo '[download]  10.0% of 1.00MiB at 1.00KiB/s ETA 10:00'; sleep 30\n";

TEST_F(ManagedRuns, PauseKillsTheChildAndResumeStartsAfresh) {
    FakeYtdlp fake(sandbox.data_dir(), {kSlow, kWriteOutput});
    auto id = add("https://vimeo.com/pause");
    ASSERT_TRUE(
        test::wait_until([&] { return child_pid(id) != 0 && manager->ytdlp_task(id)->total_known.load(); }, 10s));
    int pid = child_pid(id);
    auto started = std::chrono::steady_clock::now();
    manager->pause_task(id);
    ASSERT_TRUE(manager->wait_idle(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(::kill(pid, 0), 0) << "the child is gone";
    auto snap = manager->snapshot(id);
    EXPECT_EQ((*snap)["status"], "paused");
    EXPECT_EQ(sink->updates().back()["status"], "paused") << "nothing after the pause's own update";

    manager->resume_task(id);
    ASSERT_TRUE(test::wait_until([&] { return (*manager->snapshot(id))["status"] == "done"; }, 10s));
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(has(calls[1], "--force-ipv4"));
    EXPECT_TRUE(std::filesystem::exists(out_dir() / "clip.mp4"));
}

TEST_F(ManagedRuns, RemovalKillsTheChildAndSendsNoFurtherUpdate) {
    FakeYtdlp fake(sandbox.data_dir(),
                   {"echo '[download]  10.0% of 1.00MiB at 1.00KiB/s'; sleep 0.2; trap '' TERM; while :; do "
                    "echo '[download]  20.0% of 1.00MiB at 1.00KiB/s'; sleep 0.05; done\n"});
    auto id = add("https://vimeo.com/remove");
    ASSERT_TRUE(
        test::wait_until([&] { return child_pid(id) != 0 && manager->ytdlp_task(id)->total_known.load(); }, 10s));
    auto task = manager->ytdlp_task(id);
    int pid = child_pid(id);
    manager->remove_task(id, false);
    auto after = sink->count();
    ASSERT_TRUE(manager->wait_idle(5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->count(), after);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(task->get_error(), "cancelled");
    EXPECT_EQ(task->status.load(), TaskStatus::Error);
}

TEST_F(ManagedRuns, RemovalWithFilesTakesOnlyWhatTheTaskMade) {
    std::string const slow_part = R"sh(f=$(printf '%s' "$out" | sed 's/%(ext)s/mp4/; s/%%/%/g')
mkdir -p "$(dirname "$f")"; echo part > "$f.part"
echo '[download]  10.0% of 1.00MiB at 1.00KiB/s'; sleep 30
)sh";
    FakeYtdlp fake(sandbox.data_dir(), {kWriteOutput, kWriteOutput, slow_part});
    auto a = add("https://vimeo.com/a");
    ASSERT_TRUE(test::wait_until([&] { return status(a) == "done"; }, 10s));
    auto b = add("https://vimeo.com/b");
    ASSERT_TRUE(test::wait_until([&] { return status(b) == "done"; }, 10s));
    EXPECT_EQ((*manager->snapshot(b))["filename"], "clip (1).mp4");

    // A paused task asking for the same name made no file of the folder: its removal leaves them.
    auto p = add("https://vimeo.com/p", true);
    auto pt = manager->ytdlp_task(p);
    sandbox.write(pt->work_dir() / "clip.mp4.part", "parts");
    manager->remove_task(p, true);
    EXPECT_FALSE(std::filesystem::exists(pt->work_dir()));
    EXPECT_TRUE(std::filesystem::exists(out_dir() / "clip.mp4"));
    EXPECT_TRUE(std::filesystem::exists(out_dir() / "clip (1).mp4"));

    // Mid-run: the parts go once the child has ended.
    auto c = add("https://vimeo.com/c");
    auto ct = manager->ytdlp_task(c);
    ASSERT_TRUE(test::wait_until([&] { return ct->total_known.load(); }, 10s));
    ASSERT_TRUE(std::filesystem::exists(ct->work_dir() / "clip.mp4.part"));
    manager->remove_task(c, true);
    ASSERT_TRUE(manager->wait_idle(5s));
    EXPECT_FALSE(std::filesystem::exists(ct->work_dir()));

    manager->remove_task(b, true);
    EXPECT_FALSE(std::filesystem::exists(out_dir() / "clip (1).mp4"));
    EXPECT_EQ(sandbox.read(out_dir() / "clip.mp4"), "data\n");
}

TEST_F(ManagedRuns, APauseBetweenAFailedRunAndItsRetryHolds) {
    // The status turns paused while no process is in the slot (here: without a kill); the failed
    // run must then neither retry nor report.
    FakeYtdlp fake(sandbox.data_dir(), {"touch \"$D/started\"; sleep 0.5; " + kBot, kWriteOutput});
    auto id = add(kYt);
    auto task = manager->ytdlp_task(id);
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(fake.dir() / "started"); }, 10s));
    ASSERT_TRUE(task->status.transition(TaskStatus::Downloading, TaskStatus::Paused));
    auto after = sink->count();
    ASSERT_TRUE(manager->wait_idle(5s));
    EXPECT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(sink->count(), after);
    EXPECT_FALSE(task->get_error());
    EXPECT_EQ(task->status.load(), TaskStatus::Paused);
}

}  // namespace
}  // namespace vld::video
