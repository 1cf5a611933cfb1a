// The real program under Xvfb and a private session bus.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.h"

namespace vld::test {
namespace {

// The type is checked first, so a report that is no JSON object counts as not having the key.
bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }
// A report without a label compares as "" and so matches no window. value() throws on anything but
// an object, so callers test has() first and rely on && to stop there.
bool from(json const& r, std::string const& label) { return r.value("label", "") == label; }

// The page script makes its attempts and sends what happened through report(); the test then picks
// the reports by key, so their order of arrival does not matter. What the page cannot know, such
// as requests made and links opened, is checked on the server and in the fake browser's log.
TEST_F(DesktopTest, MainWindowServesItsPageAndCarriesCommandsAndEvents) {
    // Each remote page requests /remote-ran from its script. A count of zero there shows that none
    // of them ran, in addition to the counts for the pages themselves.
    server.add("/frame.html", "<script>fetch('/remote-ran')</script>", "text/html");
    server.add("/popup.html", "<script>fetch('/remote-ran')</script>", "text/html");
    server.add("/nav.html", "<script>fetch('/remote-ran')</script>", "text/html");
    std::string remote = server.url();
    // The script is cut in places to insert the server's address. Its timers are ordered:
    // navigation at 200 ms, the click at 400 ms, and the "stayed" report at 1500 ms, after all
    // attempts. The settings listener is registered before the save, so the event cannot come too
    // early for it.
    set_scenario(R"JS(
    if (label !== 'main') return;
    window.api.list().then((l) => report({ list: l }), (e) => report({ listError: String(e) }));
    window.__VLD_HOST__.invoke('no_such_command').then((v) => report({ unexpected: v }),
                                                      (e) => report({ rejected: e, type: typeof e }));
    window.api.onSettingsChanged((p) => report({ event: 'settings:changed', payload: p }));
    window.api.getSettings().then((s) => { s.defaultConnections = 6; return window.api.saveSettings(s); })
      .then(() => report({ saved: true }), (e) => report({ saveError: String(e) }));
    window.api.appVersion().then((v) => report({ version: v }));
    window.api.whoami().then((v) => report({ whoami: v }));
    const frame = document.createElement('iframe');
    frame.src = ')JS" +
                 remote + R"JS(/frame.html';
    document.body.appendChild(frame);
    window.open(')JS" +
                 remote + R"JS(/popup.html');
    setTimeout(() => { location.href = ')JS" +
                 remote + R"JS(/nav.html'; }, 200);
    // A web link that the user follows, and the opener command: both go to the system's browser.
    const link = document.createElement('a');
    link.href = ')JS" +
                 remote + R"JS(/clicked.html';
    document.body.appendChild(link);
    setTimeout(() => link.click(), 400);
    window.api.openExternal(')JS" +
                 remote + R"JS(/external.html').then(() => report({ opened: true }),
                                                                      (e) => report({ openError: e }));
    setTimeout(() => { frame.remove(); report({ stayed: location.href }); }, 1500);
    )JS");
    // Must be in place before the program starts, so that links it hands to the system are
    // recorded and no real browser opens.
    install_fake_browser();
    start_app();

    auto loaded = wait_report([](json const& r) { return has(r, "loaded") && from(r, "main"); });
    ASSERT_TRUE(loaded) << app_log();
    EXPECT_EQ((*loaded)["loaded"], "vldapp://localhost/renderer/index.html");
    EXPECT_EQ((*loaded)["api"], "object");

    auto list = wait_report([](json const& r) { return has(r, "list"); });
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)["list"].is_array());
    auto rejected = wait_report([](json const& r) { return has(r, "rejected"); });
    ASSERT_TRUE(rejected);
    // The rejection reaches the page as a plain string, not as an Error object, so page code
    // cannot rely on a message property.
    EXPECT_EQ((*rejected)["type"], "string");
    EXPECT_NE((*rejected)["rejected"].get<std::string>().find("no_such_command"), std::string::npos);
    auto event = wait_report([](json const& r) { return has(r, "event"); });
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["defaultConnections"], 6);
    // Waiting for the save to be confirmed makes it valid to read settings.json on the next line.
    EXPECT_TRUE(wait_report([](json const& r) { return has(r, "saved"); }));
    EXPECT_NE(sandbox.read(sandbox.data_dir() / "settings.json").find("\"defaultConnections\": 6"), std::string::npos);
    auto version = wait_report([](json const& r) { return has(r, "version"); });
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["version"], "5.0.2");
    // The window learns its own label from the host, the same name that the script's first line
    // tests.
    EXPECT_TRUE(wait_report([](json const& r) { return r.value("whoami", "") == "main"; }));

    // No page from anywhere else is ever loaded: not in a frame, not as a new window, not in place.
    auto stayed = wait_report([](json const& r) { return has(r, "stayed"); });
    ASSERT_TRUE(stayed);
    EXPECT_EQ((*stayed)["stayed"], "vldapp://localhost/renderer/index.html");
    for (auto path : {"/frame.html", "/popup.html", "/nav.html", "/remote-ran", "/clicked.html", "/external.html"})
        EXPECT_EQ(server.count(path), 0u) << path;
    // This only says that the command returned. The browser starts on its own time, so its log is
    // polled below.
    EXPECT_TRUE(wait_report([](json const& r) { return has(r, "opened"); }));
    EXPECT_TRUE(wait_until([&] {
        auto seen = browser_log();
        return seen.find(remote + "/clicked.html") != std::string::npos &&
               seen.find(remote + "/external.html") != std::string::npos;
    })) << browser_log();
    // Checked after both expected links have appeared. The scripted navigation was tried before
    // the click, so by now it would have had its chance to be logged.
    EXPECT_EQ(browser_log().find("/nav.html"), std::string::npos) << "a scripted navigation is no user's link";

    ASSERT_TRUE(wait_main_viewable(true));
    // The URL scheme is registered for the user at start.
    auto entry = sandbox.root() / "data" / "applications" / "velodra.desktop";
    EXPECT_TRUE(std::filesystem::exists(entry));

    auto main = main_window();
    ASSERT_TRUE(main);
    // A loaded machine may map the window a moment before it paints.
    EXPECT_TRUE(screen_shot(xvfb.display(), main->id, sandbox.root(), "main-window")) << "not drawn on the screen";
}

// Follows one window through hidden, shown, closed and shown again. Closing must only hide it, so
// the process, the window id and the loaded page all have to survive.
TEST_F(DesktopTest, HiddenStartThenSecondStartShowsAndClosingHides) {
    start_app({"--hidden"});
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "loaded") && from(r, "main"); })) << app_log();
    // Hidden: never mapped (GTK may not even have made its X window yet).
    auto hidden = main_window();
    // Either no window exists yet or it exists unmapped; both count as hidden.
    EXPECT_TRUE(!hidden || !hidden->viewable);

    // A second start with nothing to hand over still brings the main window forward, and ends.
    EXPECT_EQ(run_again({"--hidden"}), 0);
    ASSERT_TRUE(wait_main_viewable(true));
    auto main = main_window();
    ASSERT_TRUE(main);

    // Asks the window to close, as its title bar button would, and does not kill it. The program
    // is therefore free to answer by hiding.
    x_request_close(xvfb.display(), main->id);
    ASSERT_TRUE(wait_main_viewable(false));
    EXPECT_TRUE(app.running());
    // Still the same window, page and all: showing it again needs no new load.
    EXPECT_EQ(run_again({}), 0);
    ASSERT_TRUE(wait_main_viewable(true));
    // An equal id rules out a new window, and the single "loaded" report below rules out a page
    // loaded again in the old one.
    EXPECT_EQ(main_window()->id, main->id);
    auto all = reports();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](json const& r) { return has(r, "loaded") && from(r, "main"); }),
              1);
}

TEST_F(DesktopTest, SecondStartHandsALinkToTheFirstAndExitsZero) {
    // The field may be filled after the page has loaded, so the script looks again every 100 ms
    // until it has a value. The label test keeps the main window from reporting.
    set_scenario(R"JS(
    if (label.startsWith('newdownload-')) {
      const seen = () => { const u = document.getElementById('url'); if (u && u.value) report({ prefill: { url: u.value } }); else setTimeout(seen, 100); };
      seen();
    }
    )JS");
    start_app({"--hidden"});
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "loaded") && from(r, "main"); })) << app_log();
    std::string file = server.url("/file.bin");
    // The second process only passes the link on, so its exit code is available at once while the
    // download window opens in the first.
    EXPECT_EQ(run_again({"velodra://new?url=" + file}), 0);

    auto prefill = wait_report([](json const& r) { return has(r, "prefill"); });
    ASSERT_TRUE(prefill) << app_log();
    EXPECT_EQ((*prefill)["prefill"]["url"], file);
    EXPECT_TRUE(wait_main_viewable(true));
    // The first loaded page that is not the main window's must be the one the link opened.
    auto page = wait_report([](json const& r) { return has(r, "loaded") && !from(r, "main"); });
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["loaded"], "vldapp://localhost/renderer/newdownload.html");

    // A start on another session bus cannot hand over, and must not run on the same data folder.
    auto other_log = sandbox.root() / "other.log";
    // Here the exit code is 1, unlike the 0 of a successful handover, so a caller can tell the two
    // apart. The output goes to a log of its own so that the message can be searched for.
    EXPECT_EQ(run_again({}, false, other_log), 1);
    EXPECT_NE(sandbox.read(other_log).find("another Velodra is already running"), std::string::npos);
    EXPECT_TRUE(app.running());
}

// One script serves both starts and tells them apart by localStorage. The first finds nothing
// stored, adds a task and quits. The second finds "yes" and returns before adding, so exactly one
// task is expected in its list.
TEST_F(DesktopTest, QuitSavesTheTaskListAndExitsZeroAndPageStorageStays) {
    auto dir = sandbox.make_dir("dl");
    std::string file = server.url("/file.bin");
    server.add("/file.bin", std::string(1000, 'x'));
    set_scenario(R"JS(
    if (label !== 'main') return;
    const seen = localStorage.getItem('kept');
    localStorage.setItem('kept', 'yes');
    window.api.list().then((l) => report({ list: l, seen }));
    if (seen) return;
    window.api.add({ url: ')JS" +
                 file + R"JS(', dir: ')JS" + dir.string() + R"JS(', startPaused: true })
      .then((id) => { report({ added: id }); setTimeout(() => window.api.quit(), 1500); });
    )JS");
    start_app({"--hidden"});
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "added"); })) << app_log();
    // The page itself asks to quit, 1.5 seconds after the task was added. tasks.json is read only
    // after the exit, when the saving on quit is finished.
    EXPECT_EQ(wait_app_exit(), 0) << app_log();
    auto tasks = sandbox.read(sandbox.data_dir() / "tasks.json");
    EXPECT_NE(tasks.find(file), std::string::npos) << tasks;

    // The next start restores the list, and the page finds what it stored.
    server.clear_log();
    start_app({"--hidden"});
    // The first start also sent a report with this key, holding null. The log had to be cleared
    // before the restart, or that old report could be matched here.
    auto again = wait_report([](json const& r) { return has(r, "seen"); });
    ASSERT_TRUE(again) << app_log();
    EXPECT_EQ((*again)["seen"], "yes");
    // An ASSERT, because the next line reads the first entry and needs it to exist.
    ASSERT_EQ((*again)["list"].size(), 1u);
    EXPECT_EQ((*again)["list"][0]["url"], file);
}

}  // namespace
}  // namespace vld::test
