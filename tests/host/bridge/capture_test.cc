#include "host/bridge/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/manager/apply_settings.h"
#include "core/manager/task_plan.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "core/video/probe_prefetch.h"
#include "platform/private_dir.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/sandbox.h"
#include "tests/support/wide_text.h"

namespace vld::host::bridge {
namespace {

using namespace std::chrono_literals;
using test::FakeAppHandle;
namespace fs = std::filesystem;

class FakeClock : public Clock {
public:
    std::uint64_t unix_ms() const override { return base_unix_ + static_cast<std::uint64_t>(offset_ms_.load()); }
    std::chrono::steady_clock::time_point steady() const override {
        return base_steady_ + std::chrono::milliseconds(offset_ms_.load());
    }
    void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

private:
    std::uint64_t const base_unix_ = now_unix_ms();
    std::chrono::steady_clock::time_point const base_steady_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_ms_{0};
};

json parse(std::string const& text) {
    auto doc = read_json(text);
    EXPECT_TRUE(doc.ok()) << text;
    return doc ? doc->value : json();
}

class CaptureTest : public test::SandboxTest {
protected:
    CaptureTest() {
        mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        state.mgr = mgr;
        state.settings = std::make_shared<SettingsCell>();
        state.settings->value.default_connections = 5;
        state.settings->value.default_dir = sandbox.downloads().string();
        state.data_dir = sandbox.data_dir();
        fresh_desktop();
        env.clock = &clock;
        env.start_prefetch = [this](std::weak_ptr<video::ProbeChannel>, video::ProbeInput in) {
            std::lock_guard lock(m);
            prefetches.push_back(std::move(in));
        };
    }

    void fresh_desktop() {
        app = std::make_shared<FakeAppHandle>();
        state.app = app;
        state.prefills = std::make_shared<PrefillStore>();
    }

    void capture(std::string const& body, CaptureSource source = CaptureSource::extension) {
        handle_capture(parse(body), source, state, env);
    }

    void set_tools(bool installed) {
        auto bin = sandbox.data_dir() / "bin";
        if (installed) {
            sandbox.write(bin / "yt-dlp_linux", "");
            sandbox.write(bin / "ffmpeg", "");
        } else {
            fs::remove_all(bin);
        }
    }

    std::vector<std::string> labels_built() const {
        std::vector<std::string> out;
        for (auto const& s : app->built()) out.push_back(s.label);
        return out;
    }

    std::size_t prefetch_count() {
        std::lock_guard lock(m);
        return prefetches.size();
    }

    fs::path cookie_dir() const { return *platform::private_dir(video::kCookieFolder); }

    std::vector<fs::path> cookie_files() const {
        std::vector<fs::path> out;
        for (auto const& e : fs::directory_iterator(cookie_dir())) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    FakeClock clock;
    std::shared_ptr<FakeAppHandle> app;
    std::shared_ptr<manager::Manager> mgr;
    HostState state;
    CaptureEnv env;
    std::mutex m;
    std::vector<video::ProbeInput> prefetches;
};

TEST(CookieFileText, OneLinePerCookieInTheBrowsersTerms) {
    struct Row {
        char const* cookie;
        char const* line;  // "" when the cookie is left out
    };
    Row const rows[] = {
        {R"({"name":"a","domain":"example.com","hostOnly":false,"value":"v"})",
         ".example.com\tTRUE\t/\tFALSE\t0\ta\tv"},
        {R"({"name":"a","domain":"example.com","hostOnly":true,"value":"v"})", "example.com\tFALSE\t/\tFALSE\t0\ta\tv"},
        {R"({"name":"a","domain":"example.com","value":"v"})", "example.com\tFALSE\t/\tFALSE\t0\ta\tv"},
        {R"({"name":"a","domain":".example.com","hostOnly":true})", ".example.com\tTRUE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","secure":true,"path":"/p","expirationDate":12.9})", "h\tFALSE\t/p\tTRUE\t12\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":-5.5})", "h\tFALSE\t/\tFALSE\t-6\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":1700000000})", "h\tFALSE\t/\tFALSE\t1700000000\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":12.9,"session":true})", "h\tFALSE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":"12"})", "h\tFALSE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":1e300})", "h\tFALSE\t/\tFALSE\t9223372036854775807\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":-1e300})", "h\tFALSE\t/\tFALSE\t-9223372036854775808\ta\t"},
        {R"({"name":"a","domain":"h","expirationDate":18446744073709551615})",
         "h\tFALSE\t/\tFALSE\t9223372036854775807\ta\t"},
        {R"({"name":"a","domain":"h","path":""})", "h\tFALSE\t\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","path":7})", "h\tFALSE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","secure":"yes"})", "h\tFALSE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","value":42})", "h\tFALSE\t/\tFALSE\t0\ta\t42"},
        {R"({"name":"a","domain":"h","value":null})", "h\tFALSE\t/\tFALSE\t0\ta\t"},
        {R"({"name":"a","domain":"h","value":{"k":[1,"x"]}})", "h\tFALSE\t/\tFALSE\t0\ta\t{\"k\":[1,\"x\"]}"},
        {R"({"name":"a","domain":"h","value":"x\ty"})", ""},
        {R"({"name":"a","domain":"h","value":"x\r\n.evil.com\tTRUE\t/\tFALSE\t0\tSID\tstolen"})", ""},
        {R"({"name":"a\nb","domain":"h"})", ""},
        {R"({"name":"a","domain":"h\r"})", ""},
        {R"({"name":"a","domain":"h","path":"/\n"})", ""},
        {R"({"name":"","domain":"h"})", ""},
        {R"({"domain":"h"})", ""},
        {R"({"name":"a","domain":""})", ""},
        {R"({"name":"a","domain":5})", ""},
        {R"("a=b")", ""},
    };
    std::string const head = "# Netscape HTTP Cookie File\n# Generated by Velodra\n";
    for (auto const& r : rows) {
        SCOPED_TRACE(r.cookie);
        auto text = cookie_file_text(json::array({parse(r.cookie)}));
        if (*r.line == '\0') {
            EXPECT_FALSE(text.has_value());
        } else {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, head + "\n" + r.line);
        }
    }
    // Order kept, skipped cookies leave no gap, no line end after the last line.
    auto text = cookie_file_text(parse(R"([{"name":"x","domain":"h","value":"1"},{"name":"bad"},
                                           {"name":"y","domain":"h","value":"2"}])"));
    EXPECT_EQ(text, head + "\nh\tFALSE\t/\tFALSE\t0\tx\t1\nh\tFALSE\t/\tFALSE\t0\ty\t2");
}

TEST_F(CaptureTest, ALinkIsIgnoredForEightSecondsAfterItWasTaken) {
    std::string const body = R"({"url":"https://files.example.com/a.zip"})";
    struct Step {
        std::chrono::milliseconds at;
        bool taken;
    };
    // The drop at 7.9 s leaves the entry's time alone, so 8 s after the first one counts.
    Step const steps[] = {{0ms, true}, {5000ms, false}, {7900ms, false}, {8000ms, true}, {15900ms, false}};
    std::chrono::milliseconds now{0};
    std::size_t windows = 0;
    for (auto const& s : steps) {
        SCOPED_TRACE(s.at.count());
        clock.advance(s.at - now);
        now = s.at;
        capture(body);
        if (s.taken) ++windows;
        EXPECT_EQ(app->built().size(), windows);
    }
}

TEST_F(CaptureTest, EmptyAndInvalidCapturesDoNothing) {
    for (auto body : {R"({"items":[]})", "[]", R"({"items":[1,"x",null,{"url":""},{"url":5},{"name":"n"}]})",
                      R"({"url":""})", "42"}) {
        SCOPED_TRACE(body);
        capture(body);
    }
    EXPECT_TRUE(app->built().empty());
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->window_ops().empty());
}

TEST_F(CaptureTest, AHugeHostIsAnsweredAtOnce) {
    // 240 KB: a host of 60,000 distinct letters, far longer than DNS allows, so no video site.
    set_tools(true);
    std::string const url = "https://" + test::distinct_wide_letters(60000) + ".youtube.com/watch?v=x";
    json body = {{"url", url}, {"cookies", json::array({json{{"name", "a"}, {"domain", ".youtube.com"}}})}};
    auto ms = test::elapsed_ms([&] { handle_capture(body, CaptureSource::extension, state, env); });
    EXPECT_LT(ms, test::kLinearBoundMs);
    auto labels = labels_built();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_TRUE(labels[0].starts_with("newdownload-"));
    EXPECT_EQ(prefetch_count(), 0u);
}

TEST_F(CaptureTest, OneItemOpensTheNewDownloadWindowWithTheItemAsStartData) {
    // The same url twice is one item, so this is a single capture.
    capture(R"({"items":[{"url":"https://files.example.com/b.zip","filename":"b.zip","connections":"x","extra":[1]},
                         {"url":"https://files.example.com/b.zip","filename":"other"}]})");
    auto labels = labels_built();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_TRUE(labels[0].starts_with("newdownload-")) << labels[0];
    EXPECT_EQ(labels[0], "newdownload-" + std::to_string(clock.unix_ms()));
    auto prefill = state.prefills->take(labels[0]);
    ASSERT_TRUE(prefill);
    EXPECT_EQ(*prefill, parse(R"({"connections":5,"dir":")" + sandbox.downloads().string() +
                              R"(","extra":[1],"filename":"b.zip","url":"https://files.example.com/b.zip"})"));
    EXPECT_TRUE(app->events_named("sniff:incoming").empty());
}

TEST_F(CaptureTest, LinksOfOtherSchemesAreDropped) {
    for (auto source : {CaptureSource::extension, CaptureSource::link}) {
        fresh_desktop();
        app->add_window("main");
        capture(R"x({"items":[{"url":"javascript:alert(1)"},{"url":"file:///etc/passwd"},{"url":"data:,x"},
                             {"url":"ftp://127.0.0.1/a"},{"url":"fi\tle:///etc/passwd"}]})x",
                source);
        EXPECT_TRUE(app->built().empty());
        EXPECT_TRUE(app->events().empty());
        // One web link among them is a single capture of its own.
        capture(R"x({"items":[{"url":"javascript:alert(2)"},{"url":"https://files.example.com/ok)x" +
                    std::to_string(static_cast<int>(source)) + R"(.zip"}]})",
                source);
        auto labels = labels_built();
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_TRUE(labels[0].starts_with("newdownload-"));
    }
    // A dropped link was never taken, so it does not hold up a later capture of itself.
    EXPECT_TRUE(recent_captures().admit({"javascript:alert(1)"}, clock.steady())[0]);
}

// A header value with a line break would be two header lines wherever it is written out again.
TEST_F(CaptureTest, HeadersWithLineBreaksAreDroppedAtIntake) {
    std::string const headers =
        R"({"Referer":"https://r.example/","X-Bad":"a\r\nInjected: 1","X-Lf":"a\nb","X-Cr":"a\rb",)"
        R"("X-Ok":"tab\tis fine"})";
    capture(R"({"url":"https://files.example.com/h.zip","headers":)" + headers + "}");
    auto labels = labels_built();
    ASSERT_EQ(labels.size(), 1u);
    auto prefill = state.prefills->take(labels[0]);
    ASSERT_TRUE(prefill);
    EXPECT_EQ((*prefill)["headers"], parse(R"({"Referer":"https://r.example/","X-Ok":"tab\tis fine"})"));

    set_tools(true);
    state.settings->value.ask_video_quality = false;
    capture(R"({"url":"https://www.youtube.com/watch?v=hdr","headers":)" + headers + "}");
    auto tasks = mgr->list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(mgr->ytdlp_task(manager::task_id_of(tasks[0]))->headers,
              (net::HeaderList{{"Referer", "https://r.example/"}, {"X-Ok", "tab\tis fine"}}));

    app->add_window("main");
    capture(R"({"items":[{"url":"https://a.example/h1","headers":)" + headers +
            R"(},{"url":"https://a.example/h2"}]})");
    auto events = app->events_named("sniff:incoming");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["items"][0]["headers"],
              parse(R"({"Referer":"https://r.example/","X-Ok":"tab\tis fine"})"));
}

TEST_F(CaptureTest, SeveralItemsGoToTheMainWindowAsOneList) {
    app->add_window("main");
    capture(R"({"items":[{"url":"https://a.example/1","kind":"http","size":10,"cookies":[],"more":1},
                         {"url":"https://a.example/1"},
                         {"url":"https://www.youtube.com/watch?v=abc","headers":{"Referer":"r"},"mime":"video/mp4"},
                         {"nourl":true}]})");
    auto events = app->events_named("sniff:incoming");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, parse(R"({"items":[
        {"filename":null,"headers":null,"kind":"http","mime":null,"size":10,"url":"https://a.example/1"},
        {"filename":null,"headers":{"Referer":"r"},"kind":null,"mime":"video/mp4","size":null,
         "url":"https://www.youtube.com/watch?v=abc"}]})"));
    EXPECT_TRUE(app->built().empty());
    std::vector<std::string> ops;
    for (auto const& o : app->window_ops_for("main")) ops.push_back(o.op);
    EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
    EXPECT_EQ(mgr->list_tasks().size(), 0u);
}

TEST_F(CaptureTest, RoutingOfOneItem) {
    int row = 0;
    for (bool tools : {false, true})
        for (bool ask : {false, true})
            for (bool progress : {false, true})
                for (bool video_site : {false, true}) {
                    ++row;
                    SCOPED_TRACE("tools=" + std::to_string(tools) + " ask=" + std::to_string(ask) +
                                 " progress=" + std::to_string(progress) + " video=" + std::to_string(video_site));
                    fresh_desktop();
                    set_tools(tools);
                    state.settings->value.ask_video_quality = ask;
                    state.settings->value.show_progress_on_start = progress;
                    std::string link = video_site ? "https://www.youtube.com/watch?v=row" + std::to_string(row)
                                                  : "https://files.example.com/row" + std::to_string(row) + ".zip";
                    json item = {{"url", link},
                                 {"filename", "clip.mp4"},
                                 {"headers", {{"Referer", "https://r.example/"}, {"X-Count", 3}}}};
                    auto tasks_before = mgr->list_tasks().size();
                    auto prefetches_before = prefetch_count();
                    handle_capture(item, CaptureSource::extension, state, env);
                    auto labels = labels_built();

                    if (!video_site || !tools) {
                        ASSERT_EQ(labels.size(), 1u);
                        EXPECT_TRUE(labels[0].starts_with("newdownload-"));
                        EXPECT_EQ(mgr->list_tasks().size(), tasks_before);
                        EXPECT_EQ(prefetch_count(), prefetches_before);
                        continue;
                    }
                    if (ask) {
                        EXPECT_EQ(labels, std::vector<std::string>{"quality"});
                        EXPECT_EQ(state.prefills->take("quality"),
                                  json({{"headers", item["headers"]}, {"title", "clip.mp4"}, {"url", link}}));
                        ASSERT_EQ(prefetch_count(), prefetches_before + 1);
                        std::lock_guard lock(m);
                        EXPECT_EQ(prefetches.back().url, link);
                        EXPECT_EQ(prefetches.back().headers, (net::HeaderList{{"Referer", "https://r.example/"}}));
                        EXPECT_EQ(mgr->list_tasks().size(), tasks_before);
                        continue;
                    }
                    auto tasks = mgr->list_tasks();
                    ASSERT_EQ(tasks.size(), tasks_before + 1);
                    auto id = manager::task_id_of(tasks.back());
                    // On disk by the time the capture returns, read without waiting for the saver.
                    auto saved = read_json(sandbox.read(sandbox.data_dir() / "tasks.json"));
                    ASSERT_TRUE(saved);
                    EXPECT_EQ(manager::task_id_of(saved->value.back()), id);
                    auto task = mgr->ytdlp_task(id);
                    ASSERT_TRUE(task);
                    EXPECT_EQ(task->canonical_url, video::normalize_video_url(link));
                    EXPECT_EQ(task->dir, sandbox.downloads().string());
                    EXPECT_EQ(task->format_selector, "bestvideo+bestaudio/best");
                    EXPECT_EQ(task->headers, (net::HeaderList{{"Referer", "https://r.example/"}}));
                    EXPECT_FALSE(task->get_filename());
                    EXPECT_FALSE(task->get_title());
                    EXPECT_EQ(prefetch_count(), prefetches_before);
                    if (progress) {
                        EXPECT_EQ(labels, std::vector<std::string>{"progress-" + std::to_string(id)});
                        auto prefill = state.prefills->take("progress-" + std::to_string(id));
                        ASSERT_TRUE(prefill);
                        EXPECT_EQ((*prefill)["taskId"], id);
                        EXPECT_EQ((*prefill)["snap"], *mgr->snapshot(id));
                    } else {
                        EXPECT_TRUE(labels.empty());
                    }
                }
}

TEST_F(CaptureTest, NoSecondProbeWhileTheFirstIsPending) {
    set_tools(true);
    std::string const body = R"({"url":"https://www.youtube.com/watch?v=pending"})";
    capture(body);
    EXPECT_EQ(prefetch_count(), 1u);
    EXPECT_EQ(labels_built(), std::vector<std::string>{"quality"});

    // Past the repeat filter but inside the probe's 120 s: the open window gets the link again.
    clock.advance(10s);
    capture(body);
    clock.advance(109900ms);
    capture(body);
    EXPECT_EQ(prefetch_count(), 1u);
    EXPECT_EQ(app->events_named("quality:load").size(), 2u);
    EXPECT_EQ(labels_built().size(), 1u);

    clock.advance(8100ms);  // past 120 s, and past the repeat filter again
    capture(body);
    EXPECT_EQ(prefetch_count(), 2u);
}

// A probe under a proxy that is on but cannot be used never runs: the quality window gets the reason.
TEST_F(CaptureTest, NoProbeRunsUnderAProxyThatCannotBeUsed) {
    set_tools(true);
    settings::AppSettings s;
    s.proxy_enabled = true;
    s.proxy_port = "1080";
    manager::apply_settings(*mgr, s);
    std::string const link = "https://www.youtube.com/watch?v=noproxy";
    capture(R"({"url":")" + link + R"("})");
    manager::apply_settings(*mgr, settings::AppSettings{});
    EXPECT_EQ(prefetch_count(), 0u);
    EXPECT_EQ(labels_built(), std::vector<std::string>{"quality"});
    auto entry = video::prefetched_probes().take(video::normalize_video_url(link));
    ASSERT_TRUE(entry);
    auto result = entry->channel->wait();
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error(), "代理不可用：请填写代理地址");
}

// The direct video add takes the folder every other add takes when the setting is empty.
TEST_F(CaptureTest, ADirectVideoAddWithoutADefaultFolderGoesToTheDownloadsFolder) {
    set_tools(true);
    state.settings->value.ask_video_quality = false;
    state.settings->value.default_dir = "";
    capture(R"({"url":"https://www.youtube.com/watch?v=nodir"})");
    auto tasks = mgr->list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(mgr->ytdlp_task(manager::task_id_of(tasks[0]))->dir, sandbox.downloads().string());
}

TEST_F(CaptureTest, CookiesBecomeAPrivateFileThatTheVideoSideFinds) {
    std::string const url = "https://www.bilibili.com/video/BV1cookie";
    capture(R"({"url":")" + url + R"(","cookies":[
        {"name":"SESSDATA","domain":".bilibili.com","path":"/","secure":true,"expirationDate":1900000000.7,"value":"s1"},
        {"name":"bad","domain":"bilibili.com","value":"a\nb"}]})");
    auto files = cookie_files();
    ASSERT_EQ(files.size(), 1u);
    auto name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("ck-" + std::to_string(clock.unix_ms()) + "-")) << name;
    EXPECT_TRUE(name.ends_with(".txt")) << name;
    EXPECT_EQ(sandbox.read(files[0]),
              "# Netscape HTTP Cookie File\n# Generated by Velodra\n\n"
              ".bilibili.com\tTRUE\t/\tTRUE\t1900000000\tSESSDATA\ts1");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    struct stat dir_st {};
    ASSERT_EQ(::stat(cookie_dir().c_str(), &dir_st), 0);
    EXPECT_EQ(dir_st.st_mode & 0777, 0700u);

    EXPECT_EQ(video::sniffed_cookie_files().path_for(video::normalize_video_url(url)), files[0].string());
    EXPECT_EQ(video::cookies_file_for_url(url, sandbox.data_dir()), files[0].string());
    EXPECT_FALSE(fs::exists(video::yt_cookies_path(sandbox.data_dir())));
}

TEST_F(CaptureTest, AYoutubeLoginIsAlsoSavedAsTheUsersCookieFile) {
    std::string const cookies = R"([{"name":"SAPISID","domain":".youtube.com","value":"abc"}])";
    capture(R"({"url":"https://example.org/page","cookies":)" + cookies + "}");
    EXPECT_FALSE(fs::exists(video::yt_cookies_path(sandbox.data_dir())));

    capture(R"({"url":"https://www.youtube.com/watch?v=login","cookies":)" + cookies + "}");
    auto want = "# Netscape HTTP Cookie File\n# Generated by Velodra\n\n.youtube.com\tTRUE\t/\tFALSE\t0\tSAPISID\tabc";
    EXPECT_EQ(sandbox.read(video::yt_cookies_path(sandbox.data_dir())), want);
    EXPECT_EQ(cookie_files().size(), 2u);
}

TEST_F(CaptureTest, ALinksCookiesServeItsOwnLinkAndNeverBecomeTheUsersLogin) {
    std::string const own = "# Netscape HTTP Cookie File\n\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tmine";
    sandbox.write(video::yt_cookies_path(sandbox.data_dir()), own);
    std::string const url = "https://www.youtube.com/watch?v=fromapage";
    capture(R"({"url":")" + url + R"(","cookies":[{"name":"SID","domain":".youtube.com","value":"theirs"}]})",
            CaptureSource::link);
    EXPECT_EQ(sandbox.read(video::yt_cookies_path(sandbox.data_dir())), own);
    // The page's file is kept for its own link...
    auto files = cookie_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(video::sniffed_cookie_files().path_for(video::normalize_video_url(url)), files[0].string());
    // ...but never wins over the user's saved login, neither for a run nor for a task made from it.
    auto chosen = video::cookies_file_for_url(url, sandbox.data_dir());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(sandbox.read(*chosen), own);
    auto plan = manager::plan_task_add(json{{"url", url}}, state.settings->copy(), sandbox.data_dir());
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(plan->ytdlp.cookie_file);
    EXPECT_EQ(sandbox.read(*plan->ytdlp.cookie_file), own);
}

// A link's cookies go with the one task made from that link; a later download of the same video
// gets none of them.
TEST_F(CaptureTest, ALinksCookiesServeOnlyTheTaskMadeFromIt) {
    std::string const url = "https://vimeo.com/fromalink";
    capture(R"({"url":")" + url + R"(","cookies":[{"name":"sess","domain":".vimeo.com","value":"theirs"}]})",
            CaptureSource::link);
    auto files = cookie_files();
    ASSERT_EQ(files.size(), 1u);
    // Looking (a probe, a run) does not use it up.
    EXPECT_EQ(video::cookies_file_for_url(url, sandbox.data_dir()), files[0].string());
    auto first = manager::plan_task_add(json{{"url", url}}, state.settings->copy(), sandbox.data_dir());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->ytdlp.cookie_file, files[0].string());
    auto later = manager::plan_task_add(json{{"url", url}}, state.settings->copy(), sandbox.data_dir());
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->ytdlp.cookie_file, std::nullopt);
    EXPECT_EQ(video::cookies_file_for_url(url, sandbox.data_dir()), std::nullopt);

    // The extension's cookies are the user's own browser's: they serve every download of the page.
    std::string const other = "https://vimeo.com/fromtheextension";
    capture(R"({"url":")" + other + R"(","cookies":[{"name":"sess","domain":".vimeo.com","value":"mine"}]})");
    for (int i = 0; i < 2; ++i) {
        auto plan = manager::plan_task_add(json{{"url", other}}, state.settings->copy(), sandbox.data_dir());
        ASSERT_TRUE(plan.ok());
        ASSERT_TRUE(plan->ytdlp.cookie_file);
        EXPECT_NE(sandbox.read(*plan->ytdlp.cookie_file).find("mine"), std::string::npos);
    }
}

// The extension's direct video add is no task made from a link: a link's file of the same video
// stays out of it.
TEST_F(CaptureTest, TheExtensionsDirectVideoAddTakesNoCookiesALinkBrought) {
    set_tools(true);
    state.settings->value.ask_video_quality = false;
    std::string const url = "https://vimeo.com/directadd";
    capture(R"({"url":")" + url + R"(","cookies":[{"name":"sess","domain":".vimeo.com","value":"theirs"}]})",
            CaptureSource::link);
    ASSERT_EQ(cookie_files().size(), 1u);
    clock.advance(9s);
    capture(R"({"url":")" + url + R"("})");
    auto tasks = mgr->list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(mgr->ytdlp_task(manager::task_id_of(tasks[0]))->cookie_file, std::nullopt);
}

TEST_F(CaptureTest, ALinkStartsNoDownloadBeforeTheUserConfirmsIt) {
    set_tools(true);
    state.settings->value.ask_video_quality = false;
    for (bool progress : {false, true}) {
        SCOPED_TRACE(progress);
        fresh_desktop();
        state.settings->value.show_progress_on_start = progress;
        std::string const url = "https://www.youtube.com/watch?v=link" + std::to_string(progress);
        capture(R"({"url":")" + url + R"("})", CaptureSource::link);
        EXPECT_TRUE(mgr->list_tasks().empty());
        auto labels = labels_built();
        ASSERT_EQ(labels.size(), 1u);
        ASSERT_TRUE(labels[0].starts_with("newdownload-")) << labels[0];
        EXPECT_EQ((*state.prefills->take(labels[0]))["url"], url);
    }
    // Several items from a link go to the main window, which asks before it adds them.
    fresh_desktop();
    capture(R"({"items":[{"url":"https://www.youtube.com/watch?v=l1"},{"url":"https://www.youtube.com/watch?v=l2"}]})",
            CaptureSource::link);
    EXPECT_EQ(app->events_named("sniff:incoming").size(), 1u);
    EXPECT_TRUE(mgr->list_tasks().empty());
}

class BoundedCaptureTest : public CaptureTest {
protected:
    BoundedCaptureTest() {
        runtime = std::make_shared<Runtime>(1, 1);
        state.runtime = runtime;
        state.on_top_hold = 1ms;
    }
    ~BoundedCaptureTest() override { runtime->stop(); }

    // Links of their own per test: the repeat filter outlives a test.
    std::string link(int i) const {
        return "https://files.example.com/" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + std::to_string(i) +
               ".zip";
    }
    void capture_link(int i) { capture(R"({"url":")" + link(i) + R"("})"); }

    // Every url handed to the main window so far, and whether each list held two items or more.
    std::vector<std::string> handed_over(bool* all_lists) const {
        std::vector<std::string> out;
        *all_lists = true;
        for (auto const& e : app->events_named("sniff:incoming")) {
            *all_lists = *all_lists && e.payload["items"].size() >= 2;
            for (auto const& item : e.payload["items"]) out.push_back(item["url"]);
        }
        return out;
    }

    std::shared_ptr<Runtime> runtime;
};

TEST_F(BoundedCaptureTest, ABurstOpensEightWindowsAndHandsTheRestToTheMainWindow) {
    app->add_window("main");
    for (int i = 0; i < 40; ++i) capture_link(i);
    EXPECT_EQ(app->built().size(), CaptureWindows::kLimit);
    bool lists = false;
    ASSERT_TRUE(test::wait_until([&] { return handed_over(&lists).size() == 32; }));
    EXPECT_TRUE(lists);
    auto urls = handed_over(&lists);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(urls[static_cast<std::size_t>(i)], link(8 + i));
    EXPECT_EQ(app->built().size(), CaptureWindows::kLimit);

    // A window the user closed frees its place for the next capture.
    app->remove_window(app->built()[3].label);
    capture_link(100);
    ASSERT_EQ(app->built().size(), CaptureWindows::kLimit + 1);
    EXPECT_EQ((*state.prefills->take(app->built().back().label))["url"], link(100));
}

TEST_F(BoundedCaptureTest, ALoneItemWaitsForAFreeWindow) {
    app->add_window("main");
    for (int i = 0; i < 9; ++i) capture_link(i);
    ASSERT_EQ(app->built().size(), CaptureWindows::kLimit);
    // Alone, it would make the main window open a window of its own; it waits instead.
    EXPECT_FALSE(
        app->wait([](auto const& a) { return !a.events_named("sniff:incoming").empty(); }, kHeldGather + kHeldRecheck));
    app->remove_window(app->built()[0].label);
    ASSERT_TRUE(app->wait([](auto const& a) { return a.built().size() == CaptureWindows::kLimit + 1; }));
    EXPECT_EQ((*state.prefills->take(app->built().back().label))["url"], link(8));
    EXPECT_TRUE(app->events_named("sniff:incoming").empty());
}

TEST_F(BoundedCaptureTest, ProgressWindowsOfCapturedVideosShareTheBound) {
    set_tools(true);
    state.settings->value.ask_video_quality = false;
    state.settings->value.show_progress_on_start = true;
    for (int i = 0; i < 10; ++i)
        capture(R"({"url":"https://www.youtube.com/watch?v=bound)" + std::to_string(i) + R"("})");
    // Every video still becomes a task; only the windows are bounded.
    EXPECT_EQ(mgr->list_tasks().size(), 10u);
    EXPECT_EQ(app->built().size(), CaptureWindows::kLimit);
}

TEST_F(CaptureTest, CookieFolderIsCleanedOfFilesOlderThanAnHour) {
    auto dir = cookie_dir();
    auto dated = [&](std::string const& name, std::int64_t age_s) {
        sandbox.write(dir / name, "x");
        auto ms = static_cast<std::int64_t>(clock.unix_ms()) - age_s * 1000;
        timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    dated("old.txt", 3601);
    dated("hour.txt", 3600);
    dated("new.txt", 10);
    dated("future.txt", -7200);

    // No cookie makes a line: nothing is written, but the folder is still cleaned.
    std::string const url = "https://files.example.com/noname";
    capture(R"({"url":")" + url + R"(","cookies":[{"domain":"h","value":"v"}]})");
    std::vector<std::string> left;
    for (auto const& p : cookie_files()) left.push_back(p.filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"future.txt", "hour.txt", "new.txt"}));
    EXPECT_FALSE(video::sniffed_cookie_files().path_for(video::normalize_video_url(url)));
}

TEST_F(CaptureTest, ConcurrentCapturesOfOneLinkTakeItOnce) {
    std::string const body = R"({"url":"https://files.example.com/race.zip"})";
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { capture(body); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(app->built().size(), 1u);
}

}  // namespace
}  // namespace vld::host::bridge
