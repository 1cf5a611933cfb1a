// The window commands and openers: start data stored before the build and taken once by the
// caller's own label, the window table, reuse of open windows, and presenting.
#include <thread>

#include "host/services/windows.h"
#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

// The two defaults set in the constructor, 6 connections and /srv/dl, are the values the prefill
// tests expect to see filled in, so they and the expected JSON change together.
class WindowCommandsTest : public CommandTest {
protected:
    WindowCommandsTest() {
        settings_value().default_connections = 6;
        settings_value().default_dir = "/srv/dl";
        // Must be in place before a window is presented. The test that measures the hold replaces
        // this with its own, longer value.
        state.on_top_hold = std::chrono::milliseconds(50);
    }
    // The labels of the new-download windows built so far, in build order.
    std::vector<std::string> new_download_labels() const {
        // Build order matters to the callers: back() is the window built last, front() the first
        // one.
        std::vector<std::string> out;
        for (auto const& s : app->built())
            if (s.label.starts_with("newdownload-")) out.push_back(s.label);
        return out;
    }
    // The label goes in as the caller's identity and not as an argument, so the answer is what the
    // page in that window would get. Taking removes the data: a second take for the same label
    // answers null.
    json take(std::string const& label) { return ok("win_take_prefill", "{}", label); }
};

TEST_F(WindowCommandsTest, NewDownloadFillsOnlyMissingDefaults) {
    struct Row {
        char const* args;
        json want;
    };
    // A default goes in where a member is absent or null; a value of another kind stays, even 0,
    // an empty string or a wrong type. In the second row connections is null and dir is missing,
    // so they come out as 6 and /srv/dl. A prefill that is a string, an array or null counts as an
    // empty object, which leaves just the two defaults.
    Row const rows[] = {
        {R"({"prefill": {"connections": 0, "dir": "", "url": "u", "x": [1]}})",
         json::parse(R"({"connections": 0, "dir": "", "url": "u", "x": [1]})")},
        {R"({"prefill": {"connections": null, "url": "u"}})",
         json::parse(R"({"connections": 6, "dir": "/srv/dl", "url": "u"})")},
        {R"({"prefill": {"connections": "3", "dir": 5}})", json::parse(R"({"connections": "3", "dir": 5})")},
        {R"({"prefill": "http://a/b"})", json::parse(R"({"connections": 6, "dir": "/srv/dl"})")},
        {R"({"prefill": [1, 2]})", json::parse(R"({"connections": 6, "dir": "/srv/dl"})")},
        {R"({"prefill": null})", json::parse(R"({"connections": 6, "dir": "/srv/dl"})")},
        {R"({})", json::parse(R"({"connections": 6, "dir": "/srv/dl"})")},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.args);
        // Windows of earlier rows stay in the list, so a row's own window is recognised by the
        // growth of one and then read from the end.
        auto before = new_download_labels().size();
        EXPECT_EQ(ok("win_new_download", r.args), nullptr);
        auto labels = new_download_labels();
        ASSERT_EQ(labels.size(), before + 1);
        EXPECT_EQ(take(labels.back()), r.want);
    }
    auto spec = app->spec(new_download_labels().front());
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->page, "renderer/newdownload.html");
    EXPECT_EQ(spec->title, "下载文件信息");
    EXPECT_EQ(std::make_pair(spec->width, spec->height), std::make_pair(600, 540));
    // min_size is optional and unset here, while the quality and progress windows carry one.
    EXPECT_FALSE(spec->min_size);
    EXPECT_TRUE(spec->resizable);
    EXPECT_TRUE(spec->centered);
}

TEST_F(WindowCommandsTest, NewDownloadLabelsAreUniqueWithinOneMillisecond) {
    // All eight calls are sent before the first wait, so several can ask for a label within the
    // same millisecond. Calling ok in the loop would finish each one before the next began.
    std::vector<std::shared_ptr<PageAnswer>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(send("win_new_download", R"({"prefill": {"n": )" + std::to_string(i) + "}}"));
    for (auto& c : calls) {
        ASSERT_TRUE(c->wait());
        EXPECT_TRUE(c->ok) << c->value.dump();
    }
    auto labels = new_download_labels();
    ASSERT_EQ(labels.size(), 8u);
    std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), 8u);
    // The calls may finish in any order, so a label says nothing about its n. Eight different
    // values of n show that no prefill was lost or given to two windows.
    std::set<int> seen;
    for (auto const& label : labels) {
        auto v = take(label);
        ASSERT_TRUE(v.is_object()) << label;
        seen.insert(v.at("n").get<int>());
        EXPECT_EQ(take(label), nullptr) << "taken twice: " << label;
    }
    EXPECT_EQ(seen.size(), 8u);

    // A label is the given time or one more than the last label, whichever is larger. 1000 gives
    // 1000, 1000 again gives 1001, a clock that went back to 999 gives 1002, and 5000 is ahead of
    // 1003 and is used as it is.
    host::PrefillStore store;
    EXPECT_EQ(store.next_label_ms(1000), 1000u);
    EXPECT_EQ(store.next_label_ms(1000), 1001u);
    EXPECT_EQ(store.next_label_ms(999), 1002u);
    EXPECT_EQ(store.next_label_ms(5000), 5000u);
}

TEST_F(WindowCommandsTest, StartDataIsTakenOnceByTheCallersOwnLabel) {
    EXPECT_EQ(ok("win_open_quality", R"({"prefill": {"url": "https://vimeo.com/1"}})"), nullptr);
    // A page that names another window's label still gets its own (none here).
    EXPECT_EQ(ok("win_take_prefill", R"({"label": "quality"})", std::string("main")), nullptr);
    // The request from main must not have used up this data, so the window it belongs to can still
    // take it.
    EXPECT_EQ(take("quality"), json::parse(R"({"url": "https://vimeo.com/1"})"));
    EXPECT_EQ(take("quality"), nullptr);
    // A caller without a window label is rejected, which differs from the null a known window gets
    // when nothing is stored for it.
    EXPECT_EQ(rejected("win_take_prefill", "{}", std::nullopt), "current webview is not a WebviewWindow");
}

TEST_F(WindowCommandsTest, QualityWindowIsReused) {
    // The first call builds the window. The second finds it open, builds nothing and delivers its
    // prefill as a quality:load event, hence one built window and one event after two calls.
    ok("win_open_quality", R"({"prefill": {"n": 1}})");
    ok("win_open_quality", R"({"prefill": {"n": 2}})");
    auto built = app->built();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].label, "quality");
    EXPECT_EQ(built[0].title, "选择视频质量");
    EXPECT_EQ(std::make_pair(built[0].width, built[0].height), std::make_pair(560, 560));
    EXPECT_EQ(built[0].min_size, std::make_pair(460, 420));
    auto loads = app->events_named("quality:load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].payload, json::parse(R"({"n": 2})"));
    // The first start data is still the one the page takes; the second came as the event.
    EXPECT_EQ(take("quality"), json::parse(R"({"n": 1})"));
    // The comparison adds 0 or 1 for each operation. Two shows for two calls mean that a reused
    // window is presented again, not just sent the event.
    std::size_t shows = 0;
    for (auto const& op : app->window_ops_for("quality")) shows += op.op == "show";
    EXPECT_EQ(shows, 2u);
    // The value is required, but null is a value.
    rejected("win_open_quality", "{}");
    // The window is still open, so the null travels as an event payload; back() skips the earlier
    // event with n 2.
    ok("win_open_quality", R"({"prefill": null})");
    EXPECT_EQ(app->events_named("quality:load").back().payload, nullptr);
}

TEST_F(WindowCommandsTest, ProgressWindowCarriesTheSnapshot) {
    // The download need not succeed; the test only needs a task the manager can take a snapshot
    // of.
    auto id = ok("download_add", R"({"url": "http://127.0.0.1:9/a", "dir": "/d"})").get<std::uint64_t>();
    auto label = "progress-" + std::to_string(id);
    ok("win_open_progress", R"({"taskId": )" + std::to_string(id) + "}");
    auto spec = app->spec(label);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->title, "Velodra");
    EXPECT_EQ(std::make_pair(spec->width, spec->height), std::make_pair(700, 540));
    EXPECT_EQ(spec->min_size, std::make_pair(600, 420));
    EXPECT_EQ(spec->page, "renderer/progress.html");

    // Open already: presented again, the first start data stays.
    ok("win_open_progress", R"({"taskId": )" + std::to_string(id) + "}");
    EXPECT_EQ(app->built().size(), 1u);
    // The page takes the task as it is then, with its own rate limit beside it.
    auto opened = *mgr->snapshot(id);
    ok("download_set_rate", R"({"id": )" + std::to_string(id) + R"(, "maxRate": 4096})");
    ok("download_pause", R"({"id": )" + std::to_string(id) + "}");
    // Without a real difference between the two snapshots, the check of snap below would also pass
    // for data frozen when the window was opened.
    ASSERT_NE(*mgr->snapshot(id), opened);
    auto data = take(label);
    EXPECT_EQ(data.at("taskId"), id);
    EXPECT_EQ(data.at("snap"), *mgr->snapshot(id));
    EXPECT_EQ(data.at("maxRate"), 4096);

    // An id that belongs to no task still opens a window: its snap is null and its maxRate 0.
    ok("win_open_progress", R"({"taskId": 987654321})");
    EXPECT_EQ(take("progress-987654321"), json::parse(R"({"maxRate": 0, "snap": null, "taskId": 987654321})"));
    // The id has to be a number and has to be called taskId; a numeric string is not converted.
    rejected("win_open_progress", R"({"taskId": "1"})");
    rejected("win_open_progress", R"({"id": 1})");
}

TEST_F(WindowCommandsTest, DialogsByKind) {
    struct Row {
        char const* kind;
        char const* title;
        int height;
        json data;
    };
    // Kinds are matched with their case: "About" is not "about" and gets the same plain title, 360
    // height and empty data as the empty kind. The label still uses the text as sent, so the empty
    // kind opens "dialog-".
    Row const rows[] = {
        {"about", "关于 Velodra", 400, json::parse(R"({"version": "5.0.2"})")},
        {"core", "更新解析内核", 300, json::object()},
        {"About", "Velodra", 360, json::object()},
        {"", "Velodra", 360, json::object()},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.kind);
        // The kind is pasted into the JSON without escaping, so a new row must not contain a quote
        // or a backslash.
        ok("win_open_dialog", std::string(R"({"kind": ")") + r.kind + "\"}");
        auto label = std::string("dialog-") + r.kind;
        auto spec = app->spec(label);
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->title, r.title);
        EXPECT_EQ(std::make_pair(spec->width, spec->height), std::make_pair(460, r.height));
        EXPECT_FALSE(spec->resizable);
        EXPECT_FALSE(spec->minimizable);
        EXPECT_FALSE(spec->maximizable);
        EXPECT_EQ(spec->page, "renderer/dialog.html");
        EXPECT_EQ(take(label), (json{{"data", r.data}, {"kind", r.kind}}));
    }
    // This window is still open from the loop, so the count stays at four. Its start data was
    // taken there and reopening stores none, so the take answers null.
    ok("win_open_dialog", R"({"kind": "about"})");
    EXPECT_EQ(app->built().size(), std::size(rows));
    EXPECT_EQ(take("dialog-about"), nullptr);
}

TEST_F(WindowCommandsTest, SettingsWindowAndBuildFailures) {
    ok("win_open_settings");
    ok("win_open_settings");
    ASSERT_EQ(app->built().size(), 1u);
    EXPECT_EQ(app->built()[0].title, "选项");
    EXPECT_EQ(std::make_pair(app->built()[0].width, app->built()[0].height), std::make_pair(560, 660));
    // The settings window gets no start data, so opening it twice leaves the store empty.
    EXPECT_EQ(state.prefills->size(), 0u);

    // Only the settings window exists at this point, so each of the three calls below has to build
    // one and fails with this text as its rejection.
    app->set_build_error("display gone");
    EXPECT_EQ(rejected("win_open_quality", R"({"prefill": {"n": 1}})"), "display gone");
    EXPECT_EQ(rejected("win_open_dialog", R"({"kind": "core"})"), "display gone");
    EXPECT_EQ(rejected("win_new_download", "{}"), "display gone");
    // The start data stored before the build stays.
    EXPECT_TRUE(state.prefills->contains("quality"));
    EXPECT_TRUE(state.prefills->contains("dialog-core"));
}

TEST_F(WindowCommandsTest, PresentedWindowStaysOnTopForTheHold) {
    state.on_top_hold = std::chrono::milliseconds(600);
    ok("win_open_settings");
    // off_top follows on_top only after the hold, so the list is read once off_top is its last
    // entry.
    ASSERT_TRUE(app->wait(
        [](FakeAppHandle const& a) {
            return !a.window_ops_for("settings").empty() && a.window_ops_for("settings").back().op == "off_top";
        },
        std::chrono::seconds(5)));
    auto ops = app->window_ops_for("settings");
    std::vector<std::string> names;
    for (auto const& o : ops) names.push_back(o.op);
    EXPECT_EQ(names, (std::vector<std::string>{"build", "unminimize", "show", "focus", "on_top", "off_top"}));
    // Positions 4 and 5 are on_top and off_top in the list just compared; an operation added
    // before them shifts both.
    auto held = ops[5].at - ops[4].at;
    // The lower bound leaves 10 ms of slack under the 600 ms hold, the upper one leaves room for a
    // slow machine.
    EXPECT_GE(held, std::chrono::milliseconds(590));
    EXPECT_LT(held, std::chrono::milliseconds(3000));
}

TEST_F(WindowCommandsTest, ShowMainWindow) {
    auto host = state.window_host();
    // With no main window the call does nothing; a build would show up among the operations too.
    host::show_main_window(host);
    EXPECT_TRUE(app->window_ops().empty());
    app->add_window("main");
    host::show_main_window(host);
    std::vector<std::string> names;
    for (auto const& o : app->window_ops_for("main")) names.push_back(o.op);
    // off_top may or may not have been recorded by now, so only the first four operations are
    // compared. The size is asserted first because begin() + 4 needs that many elements.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"unminimize", "show", "focus", "on_top"}));
}

}  // namespace
}  // namespace vld::test
