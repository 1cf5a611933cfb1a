#include "host/app/deep_link.h"

#include <gtest/gtest.h>

#include <future>

#include "core/base/codec.h"
#include "core/manager/task_plan.h"
#include "core/video/cookie_files.h"
#include "host/bridge/capture.h"
#include "tests/support/fake_app_handle.h"
#include "tests/support/sandbox.h"
#include "tests/support/wide_text.h"

namespace vld::host {
namespace {

std::string b64(std::string_view s) { return codec::base64_encode(s); }

// Rewrites standard base64 into the URL-safe alphabet and drops the padding, so "++8=" becomes
// "--8". The result needs no percent escapes in a query.
std::string url_safe_unpadded(std::string s) {
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Percent-encodes just the characters that would change meaning or break a query value: "+8="
// becomes "%2B8%3D". '%' is in the set too, so text that already looks escaped survives one
// decoding unchanged.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '+' || c == '=' || c == '/' || c == '&' || c == '%' || c == ' ' || c == '\n') {
            // Room for '%', two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// A refusal (nullopt) is kept apart from an empty result (""). "YQ==" passes because Q is 010000
// and its four spare bits are zero; R is 010001, so "YR==" leaves a stray bit and is refused. A
// lone "Y" carries six bits, too few for one byte.
TEST(DeepLinkBase64, FourVariantsStrictly) {
    struct Row {
        std::string text;
        std::optional<std::string> want;
    };
    // "ab?" in the standard alphabet is "YWI/", in the URL-safe one "YWI_".
    Row const rows[] = {
        {"YWI/", "ab?"},
        {"YWI_", "ab?"},
        {"YQ==", "a"},           // standard, padded
        {"YQ", "a"},             // unpadded
        {"YQ=", std::nullopt},   // a padded text is whole quads
        {"YR==", std::nullopt},  // bits after the last byte must be zero
        {"Y Q==", std::nullopt},
        {"YQ==\n", std::nullopt},
        {"YQ=a", std::nullopt},
        {"Y", std::nullopt},
        {"", ""},
        {"-_8=", std::string("\xfb\xff", 2)},  // URL-safe with padding
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(decode_base64_variants(r.text), r.want);
    }
}

// Covers the form rules that links depend on: the last of two equal keys wins, '+' becomes a space
// while %2B stays a plus, a key without '=' has an empty value, and a name may be empty. The
// broken escape "%zz" is kept as written and does not make the whole query fail.
TEST(DeepLinkForm, DecodesLikeAForm) {
    auto m = decode_form("url=a&url=b+c&x&data=%41%2B&=e&%zz=1");
    EXPECT_EQ(m["url"], "b c");
    EXPECT_EQ(m["x"], "");
    EXPECT_EQ(m["data"], "A+");
    EXPECT_EQ(m[""], "e");
    EXPECT_EQ(m["%zz"], "1");
}

// The result has two levels. No value at all means nothing happens; a value without a capture
// still brings the main window forward but hands over no items. A link that parses but has a
// useless payload belongs to the second case.
TEST(DeepLinkRead, TheLinksCases) {
    json items = json::array({json{{"url", "https://example.test/a.zip"}}});
    // The same array is encoded into the links and expected back under "items", so a data link
    // must deliver its elements unchanged.
    std::string data = b64(dump_compact(items));
    struct Row {
        std::string name;
        std::vector<std::string> args;
        bool acts;  // the main window comes forward
        std::optional<json> capture;
    };
    // A url link is expected to give the same shape as a data link: an "items" array, here with
    // one object holding the url.
    auto url_capture = [](std::string u) { return json{{"items", json::array({json{{"url", u}}})}}; };
    // A first link that fails to parse ends the search, even with a good one after it, and port
    // 99999 fails because ports end at 65535. White space around data is trimmed but refused
    // inside. Those rows cut the text after four characters, a whole base64 group, so the inserted
    // space or line break is the only thing wrong. Bad data does not fall back to url.
    Row const rows[] = {
        {"no link", {"/bin/velodra", "--hidden"}, false, std::nullopt},
        {"url", {"/bin/velodra", "velodra://add?url=https%3A%2F%2Fx.test%2Ff"}, true, url_capture("https://x.test/f")},
        {"scheme in capitals", {"p", "VELODRA://add?url=u1"}, true, url_capture("u1")},
        {"url twice keeps the last", {"p", "velodra://a?url=one&url=two"}, true, url_capture("two")},
        {"empty url", {"p", "velodra://a?url="}, true, std::nullopt},
        {"no query", {"p", "velodra://open"}, true, std::nullopt},
        {"first link does not parse", {"p", "velodra://bad host/?url=x", "velodra://a?url=y"}, false, std::nullopt},
        {"bad port", {"p", "velodra://h:99999/?url=x"}, false, std::nullopt},
        {"data", {"p", "velodra://a?data=" + escape(data)}, true, json{{"items", items}}},
        {"data url-safe unpadded", {"p", "velodra://a?data=" + url_safe_unpadded(data)}, true, json{{"items", items}}},
        {"data trimmed", {"p", "velodra://a?data=%20%0A" + escape(data) + "%20"}, true, json{{"items", items}}},
        {"data with space inside",
         {"p", "velodra://a?data=" + escape(data.substr(0, 4)) + "%20" + escape(data.substr(4))},
         true,
         std::nullopt},
        {"data with line break inside",
         {"p", "velodra://a?data=" + escape(data.substr(0, 4)) + "%0A" + escape(data.substr(4))},
         true,
         std::nullopt},
        {"data wins over url even when invalid", {"p", "velodra://a?data=%%%&url=x"}, true, std::nullopt},
        {"data of an empty array", {"p", "velodra://a?data=" + escape(b64("[]"))}, true, std::nullopt},
        {"data of an object", {"p", "velodra://a?data=" + escape(b64("{\"url\":\"x\"}"))}, true, std::nullopt},
        {"data of plain text", {"p", "velodra://a?data=" + escape(b64("hello"))}, true, std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Both levels are compared: first whether the link acts, then the capture, where nullopt
        // equals only nullopt.
        auto got = read_deep_link(r.args);
        ASSERT_EQ(got.has_value(), r.acts);
        if (got) {
            EXPECT_EQ(got->capture, r.capture);
        }
    }
}

// The query decoder turns "++8=" into two spaces followed by "8=". Trimming cannot bring the
// pluses back, so the link acts without a capture.
TEST(DeepLinkRead, UnescapedPlusInStandardDataFails) {
    // "+" in a query is a space, which no variant accepts.
    std::string with_plus = b64(std::string("\xfb\xef", 2));  // "++8="
    auto got = read_deep_link({"p", "velodra://a?data=" + with_plus});
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->capture);
    // Escaped, the same text decodes.
    EXPECT_EQ(decode_base64_variants(decode_form("d=" + escape(with_plus))["d"]), std::string("\xfb\xef", 2));
}

// The callback must run away from the calling thread, so a slow capture does not hold up the
// caller.
TEST(DeepLinkHandle, CapturesOnItsOwnThreadAndShowsTheMainWindow) {
    auto app = std::make_shared<test::FakeAppHandle>();
    app->add_window("main");
    auto runtime = std::make_shared<Runtime>(1, 1);
    WindowHost host{app, std::make_shared<PrefillStore>(), runtime, std::chrono::milliseconds(1), nullptr};
    std::promise<json> got;
    auto caller = std::this_thread::get_id();
    std::thread::id capture_thread;
    handle_deep_link(host, {"p", "velodra://a?url=u"}, [&](json body) {
        // Stored before set_value, because the promise is what makes this write visible to the
        // test thread once the future is ready. The other way round, the comparison below would
        // race with it.
        capture_thread = std::this_thread::get_id();
        got.set_value(std::move(body));
    });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get()["items"][0]["url"], "u");
    EXPECT_NE(capture_thread, caller);
    // The window work is not tied to the promise, so it gets its own wait.
    EXPECT_TRUE(app->wait([](auto const& a) { return !a.window_ops_for("main").empty(); }));
    runtime->stop();
}

// A link can carry cookies of its own, here SAPISID "theirs" beside the user's SID "mine". The
// item may only open a window: the saved cookie file must stay byte for byte the same and no task
// may appear.
TEST(DeepLinkHandle, ALinkWithALoginCookieNeitherSavesItNorStartsADownload) {
    test::Sandbox sandbox;
    auto app = std::make_shared<test::FakeAppHandle>();
    app->add_window("main");
    auto runtime = std::make_shared<Runtime>(1, 1);
    HostState state;
    state.mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    state.settings = std::make_shared<SettingsCell>();
    state.settings->value.ask_video_quality = false;
    state.settings->value.default_dir = sandbox.downloads().string();
    state.prefills = std::make_shared<PrefillStore>();
    state.app = app;
    state.runtime = runtime;
    state.data_dir = sandbox.data_dir();
    state.on_top_hold = std::chrono::milliseconds(1);
    // Empty files stand in the tools' places, so no real yt-dlp or ffmpeg takes part.
    sandbox.write(sandbox.data_dir() / "bin" / "yt-dlp_linux", "");
    sandbox.write(sandbox.data_dir() / "bin" / "ffmpeg", "");
    std::string const own = "# Netscape HTTP Cookie File\n\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tmine";
    auto cookies = video::yt_cookies_path(sandbox.data_dir());
    sandbox.write(cookies, own);

    json items = json::array(
        {json{{"url", "https://www.youtube.com/watch?v=planted"},
              {"cookies", json::array({json{{"name", "SAPISID"}, {"domain", ".youtube.com"}, {"value", "theirs"}}})}}});
    auto handler = bridge::capture_handler(state, bridge::CaptureSource::link);
    // The lambda holds its own copy of the handler, since the callback runs on another thread.
    handle_deep_link(state.window_host(), {"p", "velodra://add?data=" + escape(b64(dump_compact(items)))},
                     [handler](json body) { handler(body); });

    // The item waits in a window for the user.
    ASSERT_TRUE(app->wait([](auto const& a) { return !a.built().empty(); }));
    // Checked only after a window was built, when the handler has already dealt with the item;
    // earlier, an empty task list would prove nothing.
    EXPECT_TRUE(app->built()[0].label.starts_with("newdownload-"));
    EXPECT_TRUE(state.mgr->list_tasks().empty());
    EXPECT_EQ(sandbox.read(cookies), own);
    // The task made from the window goes with the user's login, not with the page's.
    auto plan = manager::plan_task_add(json{{"url", "https://www.youtube.com/watch?v=planted"}}, state.settings->copy(),
                                       sandbox.data_dir());
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(plan->ytdlp.cookie_file);
    // Compares the contents and not the path, so the plan may name the user's file itself or a
    // copy of it.
    EXPECT_EQ(sandbox.read(*plan->ytdlp.cookie_file), own);
    runtime->stop();
}

TEST(DeepLinkHandle, ALinkToAnotherSchemeOpensNothing) {
    test::Sandbox sandbox;
    auto app = std::make_shared<test::FakeAppHandle>();
    app->add_window("main");
    HostState state;
    state.mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    state.settings = std::make_shared<SettingsCell>();
    state.prefills = std::make_shared<PrefillStore>();
    state.app = app;
    state.data_dir = sandbox.data_dir();
    auto handler = bridge::capture_handler(state, bridge::CaptureSource::link);
    for (std::string target : {"javascript%3Aalert(1)", "file%3A%2F%2F%2Fetc%2Fpasswd", "data%3A%2Cx"}) {
        SCOPED_TRACE(target);
        // A promise can be set only once, so each round needs a new one. It is set after the
        // handler returns, which makes the checks for no window and no task below meaningful.
        std::promise<void> captured;
        handle_deep_link(state.window_host(), {"p", "velodra://add?url=" + target}, [&](json body) {
            handler(body);
            captured.set_value();
        });
        ASSERT_EQ(captured.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_TRUE(app->built().empty());
    EXPECT_TRUE(state.mgr->list_tasks().empty());
    EXPECT_FALSE(app->window_ops_for("main").empty());  // the main window still comes forward
}

TEST(DeepLinkHandle, AHugeLinkIsAnsweredAtOnce) {
    // Any web page can open this: a 960 KB link whose host holds 80,000 distinct letters.
    test::Sandbox sandbox;
    auto app = std::make_shared<test::FakeAppHandle>();
    HostState state;
    state.mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    state.settings = std::make_shared<SettingsCell>();
    state.settings->value.default_dir = sandbox.downloads().string();
    state.prefills = std::make_shared<PrefillStore>();
    state.app = app;
    state.data_dir = sandbox.data_dir();
    sandbox.write(sandbox.data_dir() / "bin" / "yt-dlp_linux", "");
    sandbox.write(sandbox.data_dir() / "bin" / "ffmpeg", "");
    std::string const url = "https://" + test::distinct_wide_letters(80000) + ".youtube.com/watch?v=x";
    // Each of the 80,000 letters takes four UTF-8 bytes, and each byte three characters as %XX:
    // 80,000 × 4 × 3 = 960,000, with the rest of the url on top.
    std::string const link = "velodra://add?url=" + test::percent_encode_all(url);
    ASSERT_GE(link.size(), 960'000u);

    // Calls the reader and the capture directly on this thread, so the measured time covers both.
    // A failing ASSERT leaves only the lambda; the checks after it still run.
    auto ms = test::elapsed_ms([&] {
        auto got = read_deep_link({"p", link});
        ASSERT_TRUE(got && got->capture);
        EXPECT_EQ((*got->capture)["items"][0]["url"], url);
        bridge::handle_capture(*got->capture, bridge::CaptureSource::link, state);
    });
    EXPECT_LT(ms, test::kLinearBoundMs);
    // No site's host: the item waits in a new-download window.
    ASSERT_EQ(app->built().size(), 1u);
    EXPECT_TRUE(app->built()[0].label.starts_with("newdownload-"));
}

TEST(DeepLinkHandle, SecondStartShowsTheMainWindowFirstEvenWithoutALink) {
    auto app = std::make_shared<test::FakeAppHandle>();
    app->add_window("main");
    auto runtime = std::make_shared<Runtime>(1, 1);
    WindowHost host{app, std::make_shared<PrefillStore>(), runtime, std::chrono::milliseconds(1), nullptr};
    on_second_instance(host, {"p", "--hidden"}, "/", {});
    // Read without a wait: the show must be recorded by the time on_second_instance returns.
    auto ops = app->window_ops_for("main");
    ASSERT_FALSE(ops.empty());
    bool shown = false;
    for (auto const& op : ops) shown = shown || op.op == "show";
    EXPECT_TRUE(shown);
    runtime->stop();
}

TEST(DeepLinkHandle, LaunchLinkWaitsForTheDelay) {
    auto app = std::make_shared<test::FakeAppHandle>();
    app->add_window("main");
    auto runtime = std::make_shared<Runtime>(1, 1);
    WindowHost host{app, std::make_shared<PrefillStore>(), runtime, std::chrono::milliseconds(1), nullptr};
    std::promise<void> captured;
    // Taken before the call, so the measured time cannot come out shorter than the delay itself.
    // The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    handle_launch_url(
        host, {"p", "--hidden", "velodra://x?url=u"}, [&](json) { captured.set_value(); },
        std::chrono::milliseconds(150));
    ASSERT_EQ(captured.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    runtime->stop();
}

}  // namespace
}  // namespace vld::host
