// Captured links in the real program: a `velodra://` link, which any web page can open.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/codec.h"
#include "tests/desktop/desktop_harness.h"

namespace vld::test {
namespace {

// Goes first in a condition that also calls from(), because value() throws on JSON that is not an
// object.
bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }
bool from(json const& r, std::string const& label) { return r.value("label", "") == label; }

// The characters + / and = have meanings of their own in a link, so + becomes -, / becomes _ and
// the padding goes: "+/8=" turns into "-_8".
std::string url_safe_unpadded(std::string s) {
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

TEST_F(DesktopTest, ALinkWithALoginCookieWaitsForTheUserAndLeavesTheSavedLoginAlone) {
    // Tools in place and checked today (so nothing is fetched), and no quality question: a video
    // from the extension would start at once.
    auto bin = sandbox.data_dir() / "bin";
    for (auto name : {"yt-dlp_linux", "ffmpeg", "deno"}) sandbox.write(bin / name, "");
    auto now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    sandbox.write(bin / "kernel.json", R"({"lastAutoCheck":)" + std::to_string(now_s.count()) + "}");
    sandbox.write(sandbox.data_dir() / "settings.json", R"({"askVideoQuality":false,"showProgressOnStart":true})");
    // The saved cookie is SID with the value "mine" and the link carries SAPISID with "theirs", so
    // a replaced file and a merged one both differ from this text.
    std::string const own = "# Netscape HTTP Cookie File\n\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tmine";
    auto saved = sandbox.data_dir() / "yt-cookies.txt";
    sandbox.write(saved, own);

    // The main page reports its task count every 300 ms, whether or not it has changed, so a fresh
    // count also follows the prefill.
    set_scenario(R"JS(
    if (label.startsWith('newdownload-')) {
      // The page takes its start data itself; what it shows is the link it was given.
      const seen = () => { const u = document.getElementById('url'); if (u && u.value) report({ prefill: { url: u.value } }); else setTimeout(seen, 100); };
      seen();
    }
    if (label.startsWith('progress-')) report({ progress: label });
    if (label === 'main') setInterval(() => window.api.list().then((l) => report({ tasks: l.length })), 300);
    )JS");
    start_app({"--hidden"});
    // The first instance has to be up before the link is opened, so that the second start finds it
    // on the bus.
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "loaded") && from(r, "main"); })) << app_log();

    std::string const video = "https://www.youtube.com/watch?v=planted";
    json items = json::array(
        {json{{"url", video},
              {"cookies", json::array({json{{"name", "SAPISID"}, {"domain", ".youtube.com"}, {"value", "theirs"}}})}}});
    EXPECT_EQ(run_again({"velodra://add?data=" + url_safe_unpadded(codec::base64_encode(dump_compact(items)))}), 0);

    auto prefill = wait_report([](json const& r) { return has(r, "prefill"); });
    ASSERT_TRUE(prefill) << app_log();
    EXPECT_EQ((*prefill)["prefill"]["url"], video);
    EXPECT_EQ(sandbox.read(saved), own);
    // The task list, read after the window came up, is still empty.
    auto after = [&] {
        // Counts listed before the first prefill are passed over and the last one after it wins:
        // tasks 0, prefill, tasks 0, tasks 1 gives 1.
        auto all = reports();
        bool seen = false;
        std::optional<json> last;
        for (auto const& r : all) {
            seen = seen || has(r, "prefill");
            if (seen && has(r, "tasks")) last = r;
        }
        return last;
    };
    ASSERT_TRUE(wait_until([&] { return after().has_value(); })) << app_log();
    EXPECT_EQ((*after())["tasks"], 0);
    // This looks at the whole run, including anything reported before the link was opened.
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "progress")) << dump_compact(r);
}

}  // namespace
}  // namespace vld::test
