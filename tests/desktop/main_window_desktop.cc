// The main window in the real program: real downloads in its table, drawn by WebKitGTK.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.h"

namespace vld::test {
namespace {

// Reports carry different fields at different stages, and the tests pick one out by the key it
// holds. A value that is not a JSON object counts as not holding the key.
bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }

// The main window on the screen, once it holds enough colours to be the drawn page and not a blank
// or half-painted window.
void screenshot(std::string const& display, unsigned long window, std::filesystem::path const& scratch,
                std::string const& name) {
    // This is an EXPECT, not an ASSERT: a poor picture fails the test but lets the checks after it
    // run.
    EXPECT_TRUE(screen_shot(display, window, scratch, name, 200)) << "the screen does not show the page";
}

// One small download ends while a throttled one still runs, so a single table shows both states.
// The page polls its own rows and reports them once both states are there; the test then compares
// the reported texts and photographs the window.
TEST_F(DesktopTest, MainWindowShowsAFinishedAndARunningDownload) {
    auto dir = sandbox.make_dir("dl");
    // 300 * 1024 bytes must read "300 KB" in the size column, so the page counts 1024 bytes to a
    // KB.
    server.add("/report.pdf", std::string(300 * 1024, 'p'));
    Resource slow;
    slow.body = std::string(8 * 1024 * 1024, 's');
    // The body is 128 times this rate (8192 KiB / 64 KiB). At that pace the film is still running
    // when the page is polled and photographed; a faster rate could let it finish and the awaited
    // "接收数据" row would be gone.
    slow.rate = 64 * 1024;
    server.add("/film.mkv", std::move(slow));
    std::string done_url = server.url("/report.pdf");
    std::string slow_url = server.url("/film.mkv");
    // The extension prompt is answered already, so the screenshot shows the table.
    std::string at_start = R"JS(
    if (label === 'main') localStorage.setItem('vld_ext_prompt_done_v2', '1');
    )JS";
    // The second add starts only when the first one's promise resolves, which fixes the row order
    // the checks rely on: row 0 is the report, row 1 the film. slice(2) drops the first two cells
    // of a row, so index 0 is the name, 1 the size, 2 the status and 3 the percentage. The page
    // polls every 200 ms and sends the rows as "seen" on every tenth tick, about every two
    // seconds, as a trail for a failed run.
    set_scenario(R"JS(
    if (label !== 'main') return;
    const add = (url, connections) => window.api.add({ url, dir: ')JS" +
                     dir.string() + R"JS(', connections });
    add(')JS" + done_url +
                     R"JS(', 2).then(() => add(')JS" + slow_url + R"JS(', 1));
    const cells = () => [...document.querySelectorAll('#rows tr')].map((tr) => [...tr.children].slice(2).map((td) => td.textContent));
    let ticks = 0;
    const poll = setInterval(() => {
      const rows = cells();
      if (++ticks % 10 === 0) report({ seen: rows });
      if (rows.length === 2 && rows[0][2] === '完成' && rows[1][2] === '接收数据' && rows[1][4] !== '') {
        clearInterval(poll);
        report({ rows, count: document.getElementById('stCount').textContent, speed: document.getElementById('stSpeed').textContent,
                 title: document.querySelector('title').textContent, lang: window.getLang(), font: getComputedStyle(document.body).fontFamily });
      }
    }, 200);
    )JS",
                 at_start);
    // A first start would take the language from the locale (C here, so English); the Chinese of
    // most users is what the screenshot shows.
    std::filesystem::create_directories(sandbox.data_dir());
    sandbox.write(sandbox.data_dir() / "settings.json", R"({"lang": "zh-CN"})");
    // The served files, the scenario and the settings file are all in place before the program
    // starts, because the page acts on them as soon as it runs.
    start_app();

    // Only the final report has "rows"; the periodic ones have "seen", so they do not end this
    // wait.
    auto shown = wait_report([](json const& r) { return has(r, "rows"); }, std::chrono::seconds(40));
    if (!shown) {
        // The loop overwrites the text each time, so the last state of the table is the one that
        // is printed.
        std::string seen;
        for (auto const& r : reports())
            if (has(r, "seen")) seen = dump_compact(r["seen"]);
        // FAIL leaves the test here, so the empty optional is not read below.
        FAIL() << "the table last showed " << seen << "\n" << app_log();
    }
    // A reference into the report held by `shown`, which lives until the test ends.
    auto const& rows = (*shown)["rows"];
    EXPECT_EQ(rows[0][0], "report.pdf");
    EXPECT_EQ(rows[0][1], "300 KB");
    EXPECT_EQ(rows[0][3], "100%");
    EXPECT_EQ(rows[1][0], "film.mkv");
    EXPECT_EQ(rows[1][1], "8.0 MB");
    EXPECT_EQ((*shown)["count"], "2 个任务");
    // The speed changes from run to run, so the test asks only that it is not the idle text.
    EXPECT_NE((*shown)["speed"].get<std::string>(), "总速度: 0 B/s");
    EXPECT_EQ((*shown)["title"], kMainTitle);
    EXPECT_EQ((*shown)["lang"], "zh-CN");

    // The page can report before its window is on the screen, and a picture needs a viewable
    // window.
    ASSERT_TRUE(wait_main_viewable(true));
    auto main = main_window();
    ASSERT_TRUE(main);
    screenshot(xvfb.display(), main->id, sandbox.root(), "main-window-tasks");

    // Checked last, so that errors reported at any time during the test count, including those
    // after the table was right.
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

// The task list comes from a stored file of 2000 paused tasks, and the page reports twice: at the
// top of the list and after scrolling to its end. Both times the table must hold under 80 rows,
// which shows that rows are made for the part in view and not for the whole list.
TEST_F(DesktopTest, MainWindowWithALongListHoldsFewRowsAndScrollsToItsEnd) {
    constexpr int kTasks = 2000;
    json list = json::array();
    // Ids start at 1 while i starts at 0, and odd i gives a .zip. So i = 0 makes "long-1.mp4" and
    // i = 1999 makes "long-2000.zip", the two names checked at the ends of the list.
    for (int i = 0; i < kTasks; ++i) {
        std::string name = "long-" + std::to_string(i + 1) + (i % 2 ? ".zip" : ".mp4");
        list.push_back({{"id", i + 1},
                        {"kind", "http"},
                        {"url", "http://127.0.0.1:9/" + name},
                        {"dir", "/tmp"},
                        {"filename", name},
                        {"filepath", "/tmp/" + name},
                        {"status", "paused"},
                        {"error", nullptr},
                        {"total", 1024 * (i + 1)},
                        {"downloaded", 0},
                        {"speed", 0},
                        {"progress", 0},
                        {"connections", 8},
                        {"maxRate", 0},
                        {"headers", json::object()},
                        {"segments", json::array()}});
    }
    std::filesystem::create_directories(sandbox.data_dir());
    // Written before the start, so the program finds the list as if an earlier run had left it.
    sandbox.write(sandbox.data_dir() / "tasks.json", list.dump());
    sandbox.write(sandbox.data_dir() / "settings.json", R"({"lang": "zh-CN"})");
    // The poll waits until the counter reads 2000 and at least one row exists. The first such tick
    // reports the top and scrolls, then returns, so the rows drawn for the new position are looked
    // at on a later tick. The end counts as reached when the last row in the table has id 2000.
    // inSight allows one pixel at the bottom edge, since layout boxes can have fractional
    // positions.
    set_scenario(R"JS(
    if (label !== 'main') return;
    const rows = () => [...document.querySelectorAll('#rows tr')];
    const content = document.getElementById('content');
    let scrolled = false;
    const poll = setInterval(() => {
      if (document.getElementById('stCount').textContent !== '2000 个任务' || rows().length === 0) return;
      if (!scrolled) {
        report({ top: rows().length, first: rows()[0].children[2].textContent });
        scrolled = true;
        content.scrollTop = content.scrollHeight;
        return;
      }
      const last = rows()[rows().length - 1];
      if (last.dataset.id !== '2000') return;
      clearInterval(poll);
      const box = last.getBoundingClientRect();
      const view = content.getBoundingClientRect();
      report({ end: rows().length, last: last.children[2].textContent, inSight: box.top >= view.top && box.bottom <= view.bottom + 1 });
    }, 200);
    )JS",
                 R"JS(if (label === 'main') localStorage.setItem('vld_ext_prompt_done_v2', '1');)JS");
    start_app();

    // The two reports are told apart by their keys, "top" and "end", and the second is sent only
    // after the first.
    auto top = wait_report([](json const& r) { return has(r, "top"); }, std::chrono::seconds(40));
    ASSERT_TRUE(top) << app_log();
    EXPECT_EQ((*top)["first"], "long-1.mp4");
    // Far below the 2000 tasks in the list; a table with a row for every task would fail here.
    EXPECT_LT((*top)["top"].get<int>(), 80);
    auto end = wait_report([](json const& r) { return has(r, "end"); }, std::chrono::seconds(40));
    ASSERT_TRUE(end) << app_log();
    EXPECT_EQ((*end)["last"], "long-2000.zip");
    // The count is checked again because a table that adds rows while scrolling and keeps the old
    // ones would pass the first check only.
    EXPECT_LT((*end)["end"].get<int>(), 80);
    EXPECT_EQ((*end)["inSight"], true);

    ASSERT_TRUE(wait_main_viewable(true));
    auto main = main_window();
    ASSERT_TRUE(main);
    // Taken after the "end" report, so the picture shows the list scrolled to its last row.
    screenshot(xvfb.display(), main->id, sandbox.root(), "main-window-long-list-end");
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

// The main window's own boxes over the page, each photographed on the screen: the options panel,
// the browser-extension prompt, the inline add dialog with a stream link, and the tools prompt
// that link leads to while the tools are missing.
TEST_F(DesktopTest, MainWindowBoxesDrawOnTheScreen) {
    // The test steers the page through this resource: the page fetches it every 200 ms and carries
    // out the step its text names. A text that names no step is ignored.
    Resource cue;
    cue.content_type = "text/plain";
    // The page comes from another origin than this server, and without the header the browser
    // engine would not let its script read the answer.
    cue.extra_headers = {{"Access-Control-Allow-Origin", "*"}};
    server.add("/cue", cue);
    std::string stream = server.url("/live/master.m3u8");
    // Each entry of `steps` does its clicks and returns a test that tells when the box is there.
    // `done` keeps the last step taken, so fetching the same cue again does not repeat the clicks.
    // settle waits for a frame and 100 ms more before reporting, which gives the box time to be
    // painted before the test takes its picture. A failed fetch is swallowed, and the next tick
    // tries again.
    set_scenario(R"JS(
    if (label !== 'main') return;
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    const settle = (what) => requestAnimationFrame(() => setTimeout(() => report(what), 100));
    const steps = {
      options: () => { $('btnOptions').click(); return () => shown('optModal'); },
      ext: () => { $('optExt').click(); return () => true; },
      add: () => {
        if (shown('extModal')) $('extClose').click();
        // Without store addresses the panel's extension entry is disabled and the panel stays open.
        if (shown('optModal')) $('optClose').click();
        window.openAdd({ url: ')JS" +
                     stream + R"JS(', kind: 'hls' });
        return () => shown('addModal') && !shown('optModal') && $('addDir').value !== '';
      },
      tools: () => { $('addStart').click(); return () => shown('kernelModal'); },
    };
    let done = '';
    setInterval(() => fetch(')JS" +
                     server.url("/cue") + R"JS(').then((r) => r.text()).then((step) => {
      if (!steps[step] || step === done) return;
      done = step;
      const ready = steps[step]();
      const poll = setInterval(() => {
        if (!ready()) return;
        clearInterval(poll);
        settle({ step, ext: shown('extModal') });
      }, 100);
    }, () => {}), 200);
    )JS",
                 R"JS(if (label === 'main') localStorage.setItem('vld_ext_prompt_done_v2', '1');)JS");
    std::filesystem::create_directories(sandbox.data_dir());
    sandbox.write(sandbox.data_dir() / "settings.json", R"({"lang": "zh-CN"})");
    start_app();
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "loaded"); })) << app_log();
    ASSERT_TRUE(wait_main_viewable(true));
    auto main = main_window();
    ASSERT_TRUE(main);

    // The order matters, because each step starts from the boxes the one before left open: "ext"
    // clicks an entry of the options panel, "add" closes whichever of the two is still shown, and
    // "tools" presses the start button of the add dialog.
    for (auto step : {"options", "ext", "add", "tools"}) {
        SCOPED_TRACE(step);
        // Adding the cue again under the same path gives the page's next fetch the new step.
        cue.body = step;
        server.add("/cue", cue);
        // Waiting for the report of this very step keeps the picture from being taken of the
        // previous box.
        auto at = wait_report([&](json const& r) { return r.value("step", "") == step; });
        ASSERT_TRUE(at) << "the page did not reach " << step;
        // The build may leave out the extension's store addresses, and then offers no prompt.
        if (std::string(step) == "ext" && !(*at)["ext"].get<bool>()) continue;
        screenshot(xvfb.display(), main->id, sandbox.root(), std::string("main-window-") + step);
    }
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

// The question of "删除" in the real program: its buttons say what its text names, under a system
// language that is not Chinese.
TEST_F(DesktopTest, DeleteQuestionNamesItsButtonsAsItsTextDoes) {
    // The probe writes the button texts of a message box to this file, which is how the test reads
    // a box that lies outside the page.
    auto box_log = sandbox.root() / "boxes.log";
    // GTK loads the modules named in GTK_MODULES when it starts, so the environment has to be set
    // before start_app.
    extra_env = {"GTK_MODULES=" + std::string(VLD_BOX_PROBE), "VLD_TEST_BOX_LOG=" + box_log.string()};
    std::string at_start = R"JS(
    if (label === 'main') localStorage.setItem('vld_ext_prompt_done_v2', '1');
    )JS";
    // The task is added paused, so it stays in the list unfinished. Clicking its name cell selects
    // it. The report goes out before the click on the delete button, so it arrives even if that
    // click holds the script until the question is answered.
    set_scenario(R"JS(
    if (label !== 'main') return;
    window.api.add({ url: 'http://127.0.0.1:9/kept.bin', dir: ')JS" +
                     sandbox.make_dir("dl").string() + R"JS(', startPaused: true }).then(() => {
      const poll = setInterval(() => {
        const row = document.querySelector('#rows tr td:nth-child(3)');
        if (!row) return;
        clearInterval(poll);
        row.click();
        // The toolbar follows the selection on the next frame.
        setTimeout(() => {
          const button = document.getElementById('btnDelete');
          report({ asked: !button.disabled });
          button.click();
        }, 300);
      }, 100);
    });
    )JS",
                 at_start);
    start_app();
    auto asked = wait_report([](json const& r) { return has(r, "asked"); });
    ASSERT_TRUE(asked) << app_log();
    // A disabled button ignores click(), so no box would come and the wait below would only time
    // out; this check names the reason.
    ASSERT_EQ((*asked)["asked"], true) << "the delete button is disabled";
    // The file can exist before its line is written, so the wait asks for content and not just for
    // the file.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(box_log) && !sandbox.read(box_log).empty(); },
                           std::chrono::seconds(10)))
        << app_log();
    // The whole file is compared, so a second box or another button would fail the check too.
    EXPECT_EQ(sandbox.read(box_log), "ok=确定|cancel=取消\n");

    auto box = x_window(xvfb.display(), "Velodra");
    ASSERT_TRUE(box) << "no message box";
    // Raised first, so that no other window covers the part that is photographed.
    x_raise(xvfb.display(), box->id);
    // Gives the raised box time to repaint before its pixels are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto art = std::filesystem::path(VLD_ARTEFACT_DIR);
    std::filesystem::create_directories(art);
    auto xwd = sandbox.root() / "box.xwd";
    // xwd dumps the window by its id and convert turns the dump into a PNG. Joined by &&, the
    // second runs only if the first succeeded, so the status checked below covers both. The quotes
    // keep paths with spaces whole.
    std::string grab = "xwd -display " + xvfb.display() + " -id " + std::to_string(box->id) + " -silent -out '" +
                       xwd.string() + "' && convert 'xwd:" + xwd.string() + "' '" +
                       (art / "delete-question.png").string() + "'";
    EXPECT_EQ(std::system(grab.c_str()), 0);
}

}  // namespace
}  // namespace vld::test
