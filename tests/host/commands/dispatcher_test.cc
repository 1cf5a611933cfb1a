// The command table's conventions: names, strict page arguments, lenient option objects, the two
// ways of running, and answering exactly once.
#include <atomic>
#include <future>
#include <thread>

#include "host/commands/call.h"
#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

using host::opt_str;
using host::opt_u64;

// Calls commands by name through the inherited helpers: ok() gives back the answered value,
// rejected() the rejection text and send() an answer still to be waited for. Tests of refused
// calls also look at the manager, the task file or the fake desktop, because a rejection must
// leave no trace there. The option readers and the responder are tested without the fixture, as
// they need no manager. The last test keeps one dialog blocked while other calls go through.
class DispatcherTest : public CommandTest {
protected:
    // Adds tasks 1..n on loopback links; without the desktop connected nothing is scheduled.
    void add_tasks(int n) {
        // The index is pasted into the link, so i = 0 gives f0.bin. Tests name the resulting ids
        // outright, which holds only while these are the first tasks of the manager.
        for (int i = 0; i < n; ++i)
            ok("download_add", R"({"url": "http://127.0.0.1:9/f)" + std::to_string(i) + R"(.bin", "dir": ")" +
                                   sandbox.downloads().string() + R"("})");
    }
    std::string status_of(std::uint64_t id) {
        auto s = mgr->snapshot(id);
        return s ? s->value("status", "") : "";
    }
};

TEST_F(DispatcherTest, TableHoldsEveryCommandInOrder) {
    // Order counts as well as content, so a command that is added, dropped or moved needs the same
    // change at the same place here.
    std::vector<std::string_view> want = {"app_version",
                                          "download_add",
                                          "download_pause",
                                          "download_resume",
                                          "download_set_rate",
                                          "download_remove",
                                          "download_list",
                                          "default_download_dir",
                                          "tasks_add",
                                          "tasks_remove_all",
                                          "is_ytdlp",
                                          "ytdlp_probe",
                                          "ytdlp_build_selector",
                                          "kernel_ready",
                                          "kernel_install",
                                          "kernel_update",
                                          "choose_dir",
                                          "choose_save_as",
                                          "yt_cookies_status",
                                          "yt_cookies_clear",
                                          "yt_cookies_import",
                                          "yt_cookies_import_text",
                                          "clipboard_read",
                                          "clipboard_write",
                                          "open_path",
                                          "open_url",
                                          "settings_get",
                                          "settings_save",
                                          "win_new_download",
                                          "win_take_prefill",
                                          "win_open_progress",
                                          "win_open_quality",
                                          "win_open_dialog",
                                          "win_open_settings",
                                          "app_quit"};
    EXPECT_EQ(host::command_names(), want);
    // choose_dir has to be among these: its picker blocks until a folder is chosen, and run at
    // once it would hold its caller for that long.
    for (auto name :
         {"ytdlp_probe", "kernel_install", "kernel_update", "choose_dir", "choose_save_as", "yt_cookies_import",
          "win_new_download", "win_open_progress", "win_open_quality", "win_open_dialog", "win_open_settings"})
        EXPECT_EQ(host::command_runs_as_task(name), true) << name;
    EXPECT_EQ(host::command_runs_as_task("win_take_prefill"), false);
    EXPECT_EQ(host::command_runs_as_task("tasks_add"), false);
}

TEST_F(DispatcherTest, NamesMatchByteForByte) {
    add_tasks(1);
    // The variants differ in case, an outer space or a hyphen, or are empty. A lookup that trimmed
    // or folded names would find download_pause and pause task 1.
    for (auto name : {"Download_pause", "download_pause ", " download_pause", "DOWNLOAD_PAUSE", "download-pause", ""}) {
        SCOPED_TRACE(name);
        auto text = rejected(name, R"({"id": 1})");
        // Tells a name outside the table from a known command that refused its arguments; the
        // app_version call below turns it back to true.
        EXPECT_FALSE(known);
        EXPECT_EQ(text, "command " + std::string(name) + " not found");
    }
    EXPECT_EQ(status_of(1), "queued");
    EXPECT_EQ(ok("app_version"), "5.0.2");
    EXPECT_TRUE(known);
}

TEST_F(DispatcherTest, IdArgumentsAreTakenStrictly) {
    add_tasks(5);
    auto before = tasks_file();
    struct Row {
        char const* args;
        char const* says;
    };
    // A wrong type and a missing member are worded differently. 18446744073709551616 is 2^64, one
    // past the largest id, and 5.0 is refused although it is whole, because it is written as a
    // fraction. "ID" counts as missing since member names are matched by exact case.
    Row const rows[] = {
        {R"({"id": "5"})", "expected an unsigned 64-bit integer"},
        {R"({"id": -1})", "expected an unsigned 64-bit integer"},
        {R"({"id": 5.5})", "expected an unsigned 64-bit integer"},
        {R"({"id": 5.0})", "expected an unsigned 64-bit integer"},
        {R"({"id": 18446744073709551616})", "expected an unsigned 64-bit integer"},
        {R"({"id": true})", "expected an unsigned 64-bit integer"},
        {R"({"id": null})", "expected an unsigned 64-bit integer"},
        {R"({})", "missing required argument \"id\""},
        {R"({"ID": 5})", "missing required argument \"id\""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.args);
        auto text = rejected("download_pause", r.args);
        EXPECT_NE(text.find(r.says), std::string::npos) << text;
        EXPECT_NE(text.find("download_pause"), std::string::npos) << text;
    }
    // Nothing ran: no task paused and the task list was not saved again.
    EXPECT_EQ(status_of(5), "queued");
    EXPECT_EQ(tasks_file(), before);

    // The same id as a plain integer works, so the rows above failed on the form of the argument
    // and not on the task.
    EXPECT_EQ(ok("download_pause", R"({"id": 5})"), nullptr);
    EXPECT_EQ(status_of(5), "paused");
    // The largest id is an id too; no task has it.
    EXPECT_EQ(ok("download_pause", R"({"id": 18446744073709551615})"), nullptr);
}

TEST_F(DispatcherTest, CountTextAndFlagArguments) {
    auto dir = sandbox.downloads().string();
    auto add = [&](std::string extra) {
        // The blanks around the link are needed by the url check further down. The extra text is
        // pasted in before the closing brace, so it must be empty or begin with its own comma.
        return R"({"url": " http://127.0.0.1:9/a.bin ", "dir": ")" + dir + "\"" + extra + "}";
    };
    // Optional count: null and absent give none, so the manager's default of 8 applies.
    auto id1 = ok("download_add", add(R"(, "connections": null, "filename": " a.bin ")"));
    auto id2 = ok("download_add", add(""));
    // This is the largest 32-bit count. It is accepted, but the task ends up with 64; one more,
    // 4294967296, is refused below instead of wrapping to 0.
    auto id3 = ok("download_add", add(R"(, "connections": 4294967295)"));
    EXPECT_EQ(mgr->snapshot(id1.get<std::uint64_t>())->at("connections"), 8);
    EXPECT_EQ(mgr->snapshot(id2.get<std::uint64_t>())->at("connections"), 8);
    EXPECT_EQ(mgr->snapshot(id3.get<std::uint64_t>())->at("connections"), 64);
    // Texts are taken without trimming; the link then gets its normal form in the manager.
    EXPECT_EQ(mgr->snapshot(id1.get<std::uint64_t>())->at("filename"), " a.bin ");
    EXPECT_EQ(mgr->snapshot(id1.get<std::uint64_t>())->at("url"), "http://127.0.0.1:9/a.bin");

    for (auto bad : {R"(, "connections": 4294967296)", R"(, "connections": "4")", R"(, "connections": -1)",
                     R"(, "connections": 2.5)", R"(, "filename": 7)"}) {
        SCOPED_TRACE(bad);
        rejected("download_add", add(bad));
    }
    rejected("download_add", R"({"url": 42, "dir": "/tmp"})");
    rejected("download_add", R"({"url": "http://127.0.0.1:9/a"})");

    // There is no default for deleteFile: text, a number, null and absence are all refused, so a
    // caller has to say outright whether files go.
    for (auto bad : {R"({"id": 1, "deleteFile": "true"})", R"({"id": 1, "deleteFile": 1})", R"({"id": 1})",
                     R"({"id": 1, "deleteFile": null})"}) {
        SCOPED_TRACE(bad);
        auto text = rejected("download_remove", bad);
        EXPECT_NE(text.find("deleteFile"), std::string::npos) << text;
    }
    EXPECT_TRUE(mgr->snapshot(1).has_value());
    EXPECT_TRUE(app->events_named("task:remove").empty());
    EXPECT_EQ(mgr->list_tasks().size(), 3u);
}

TEST_F(DispatcherTest, ArgumentObjectThatIsNoObject) {
    // Each text is valid JSON but no object, so it is the shape that is refused. The string "id"
    // must not pass for an object holding that member.
    for (auto args : {"[]", "null", "5", "\"id\""}) {
        SCOPED_TRACE(args);
        rejected("download_pause", args);
    }
    // Commands without arguments do not look at it.
    EXPECT_EQ(ok("app_version", "null"), "5.0.2");
}

TEST_F(DispatcherTest, StateThatIsNotManaged) {
    state.mgr.reset();
    auto text = rejected("download_list");
    EXPECT_NE(text.find("Manager"), std::string::npos) << text;
    state.runtime.reset();
    text = rejected("choose_dir");
    EXPECT_NE(text.find("Runtime"), std::string::npos) << text;
    // The missing runtime is noticed before the dialog would open, so no pick is recorded.
    EXPECT_EQ(app->folder_picks(), 0u);
}

TEST(OptionReaders, OptStrTrimsUnicodeWhiteSpace) {
    // The escapes are Unicode white space outside ASCII, such as the no-break space U+00A0 and the
    // ideographic space U+3000. Only the ends are trimmed, so the space inside "y z" stays.
    json const obj = json::parse(R"({"a": " x ", "b": "\u00a0\u3000y z\u2003\u0085", "c": "   ", "d": "\u2028\u00a0",
                                     "e": 42, "f": null, "g": "", "h": ["x"]})");
    EXPECT_EQ(opt_str(obj, "a"), "x");
    EXPECT_EQ(opt_str(obj, "b"), "y z");
    // A text that is empty after trimming reads as absent, just like a wrong type or a missing
    // key.
    for (auto key : {"c", "d", "e", "f", "g", "h", "missing"}) EXPECT_EQ(opt_str(obj, key), std::nullopt) << key;
    EXPECT_EQ(opt_str(json::array({"a"}), "a"), std::nullopt);
    EXPECT_EQ(opt_str(json("a"), "a"), std::nullopt);
}

TEST(OptionReaders, NumbersAndFlagsAreLenient) {
    // Lenient means no value instead of an error, and not conversion: "5" does not become 5, nor
    // does 5.0.
    json const obj = json::parse(R"({"n": 5, "big": 18446744073709551615, "over": 18446744073709551616, "neg": -1,
                                     "frac": 5.5, "whole": 5.0, "text": "5", "t": true, "ts": "true", "z": null})");
    EXPECT_EQ(opt_u64(obj, "n"), 5u);
    EXPECT_EQ(opt_u64(obj, "big"), 18446744073709551615ull);
    for (auto key : {"over", "neg", "frac", "whole", "text", "t", "z", "missing"})
        EXPECT_EQ(opt_u64(obj, key), std::nullopt) << key;
    EXPECT_EQ(json_bool(obj, "t"), true);
    for (auto key : {"ts", "n", "z", "missing"}) EXPECT_EQ(json_bool(obj, key), std::nullopt) << key;
}

TEST(ResponderTest, AnswersExactlyOnceFromAnyThread) {
    std::atomic<int> answers{0};
    std::atomic<bool> last_ok{false};
    {
        // Every thread gets its own copy of r, and the copies share one answer. The block ends
        // before the count is read, so an extra answer given when the last copy goes would be
        // counted too.
        host::Responder r([&](bool ok, json const&) {
            ++answers;
            last_ok = ok;
        });
        std::atomic<int> won{0};
        std::vector<std::thread> threads;
        // Odd threads resolve and even ones reject, so both kinds race for the single answer; the
        // returned flag tells which call won.
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([r, i, &won] {
                bool mine = i % 2 ? r.resolve(json(i)) : r.reject("no");
                if (mine) ++won;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(won.load(), 1);
        EXPECT_TRUE(r.answered());
        EXPECT_FALSE(r.resolve(json(1)));
    }
    EXPECT_EQ(answers.load(), 1);

    // A call dropped without an answer is rejected when the last copy goes.
    bool ok = true;
    json said;
    {
        // The callback runs while r and copy are being destroyed, so the variables it writes to
        // are declared outside the block and outlive both.
        host::Responder r([&](bool o, json const& v) {
            ok = o;
            said = v;
        });
        auto copy = r;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(said.is_string());
}

TEST_F(DispatcherTest, SlowDialogDoesNotHoldUpLaterCalls) {
    // The picker waits on this promise, so the test decides when the dialog ends. The future is
    // shared to let the lambda that holds it be copied.
    std::promise<void> release;
    auto released = release.get_future().share();
    app->on_pick_folder([released]() -> std::optional<std::string> {
        released.wait();
        return "/chosen/folder";
    });
    auto dialog = send("choose_dir");
    // Without this wait the calls below could finish before the picker is entered, and would prove
    // nothing.
    ASSERT_TRUE(app->wait([](FakeAppHandle const& a) { return a.folder_picks() == 1; }));

    // An at-once call answers while the dialog is open...
    auto list = send("download_list");
    EXPECT_TRUE(list->answered());
    EXPECT_EQ(list->value, json::array());
    // ...and so does a later task on the runtime.
    auto settings_window = send("win_open_settings");
    EXPECT_TRUE(settings_window->wait());
    EXPECT_TRUE(app->has_window("settings"));
    EXPECT_FALSE(dialog->answered());

    release.set_value();
    ASSERT_TRUE(dialog->wait());
    EXPECT_TRUE(dialog->ok);
    EXPECT_EQ(dialog->value, "/chosen/folder");
}

}  // namespace
}  // namespace vld::test
