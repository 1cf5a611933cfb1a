// The new-download, video-quality and progress windows in the real program: each opened through its
// opener with real start data, without a script error in WebKitGTK, with a screenshot of each.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/desktop/desktop_harness.h"
#include "tests/support/media_fixtures.h"

namespace vld::test {
namespace {

// Lets a wait pick out a report by a key that only this kind of report has.
bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }

// The main page opens all four windows, each with its own start data, and the page in each window
// reports what it made of that data. Pictures are taken only after these reports, when the windows
// are known to be filled.
TEST_F(DesktopTest, TaskWindowsOpenWithTheirStartDataWithoutScriptErrors) {
    // The tools are put into the data folder before the program starts, so they are there when the
    // quality window needs them for the stream.
    install_debian_tools(sandbox.data_dir());
    auto media = sandbox.make_dir("media-hls");
    make_hls_ladder(media);
    server.serve_dir("/media/hls/", media);
    Resource slow;
    // 6 MiB is 48 times the rate below (6144 KiB / 128 KiB), so both downloads are still running
    // while their progress windows are checked and photographed.
    slow.body = std::string(6 << 20, 'p');
    slow.rate = 128 * 1024;
    // The first add gets a copy and the second takes the body by move. The order cannot be
    // swapped, because the body may be gone after the move.
    server.add("/big.bin", slow);
    server.add("/big2.bin", std::move(slow));
    auto dir = sandbox.make_dir("dl");

    std::string file = server.url("/big.bin");
    std::string file2 = server.url("/big2.bin");
    // The percent-encoded bytes are the UTF-8 form of 演示, and the save path must show the decoded
    // name.
    std::string link = server.url("/files/%E6%BC%94%E7%A4%BA.zip");
    std::string master = server.url("/media/hls/master.m3u8");
    // The second progress window is opened only after the first has answered, so it is the later
    // one. Its page knows itself by the /big2.bin link and switches to the speed pane. poll checks
    // at once and then every 100 ms; a page that never gets ready sends no report, and the wait in
    // the test runs out.
    set_scenario(R"JS(
    const poll = (ready, make) => {
      const tick = () => { if (ready()) report(make()); else setTimeout(tick, 100); };
      tick();
    };
    const $ = (id) => document.getElementById(id);
    // A drop-down's inner text box against the room inside its border: taller cuts the text off.
    const fit = (s) => ({ room: s.clientHeight, text: s.scrollHeight });
    if (label === 'main') {
      window.api.newDownload({ url: ')JS" +
                 link + R"JS(', size: 1536000, headers: { Referer: 'http://r.test/' } });
      window.api.openQuality({ url: ')JS" +
                 master + R"JS(', headers: null, title: null });
      window.api.add({ url: ')JS" +
                 file + R"JS(', dir: ')JS" + dir.string() + R"JS(', connections: 4 })
        .then((id) => { report({ added: id }); return window.api.openProgress(id); })
        // A second progress window, stacked over the first, that shows its speed pane.
        .then(() => window.api.add({ url: ')JS" +
                 file2 + R"JS(', dir: ')JS" + dir.string() + R"JS(', connections: 2 }))
        .then((id) => window.api.openProgress(id));
    } else if (label.startsWith('newdownload-')) {
      poll(() => $('saveAs').value !== '', () => ({ ready: 'newdownload', saveAs: $('saveAs').value,
        size: $('size').textContent, category: $('category').value, select: fit($('category')) }));
    } else if (label === 'quality') {
      poll(() => !$('download').disabled || !$('error').hidden, () => ({ ready: 'quality', title: $('title').textContent,
        items: document.querySelectorAll('#list .item').length, error: $('error').hidden ? '' : $('error').textContent }));
    } else if (label.startsWith('progress-')) {
      poll(() => $('link').textContent.endsWith('/big2.bin'), () => {
        document.querySelector('.tab[data-pane="paneSpeed"]').click();
        return { speedPane: label };
      });
      poll(() => $('vResume').textContent !== '—' && $('threads').children.length > 0, () => ({ ready: 'progress',
        status: $('vStatus').textContent, resume: $('vResume').textContent, rows: $('threads').children.length,
        canvas: $('blocks').width, css: $('blocks').clientWidth, dpr: window.devicePixelRatio, select: fit($('rateUnit')) }));
    }
    )JS");
    start_app({"--hidden"});
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "added"); })) << app_log();

    auto nd = wait_report([](json const& r) { return r.value("ready", "") == "newdownload"; });
    ASSERT_TRUE(nd) << app_log();
    auto save_as = (*nd)["saveAs"].get<std::string>();
    // The folder depends on the machine's settings, so only an absolute path and the decoded file
    // name are asked for.
    EXPECT_TRUE(save_as.starts_with("/") && save_as.ends_with("/演示.zip")) << save_as;
    // 1536000 / 1024 / 1024 is about 1.46, which is shown rounded to one decimal.
    EXPECT_EQ((*nd)["size"], "1.5 MB");
    EXPECT_EQ((*nd)["category"], "压缩包");
    // A text box taller than the room inside the border would be cut off; equal heights still fit.
    EXPECT_LE((*nd)["select"]["text"].get<int>(), (*nd)["select"]["room"].get<int>())
        << "the category's text is cut off";

    // The window has to read the stream's qualities first, so this wait is longer than the others.
    auto q = wait_report([](json const& r) { return r.value("ready", "") == "quality"; }, std::chrono::seconds(60));
    ASSERT_TRUE(q) << app_log();
    // The page also reports when it shows an error, so an error is printed here instead of ending
    // in a timeout.
    EXPECT_EQ((*q)["error"], "");
    EXPECT_EQ((*q)["title"], "master");
    EXPECT_EQ((*q)["items"], 3);  // best, 120p, 72p

    // The first progress window (its task has four connections).
    auto pg = wait_report([](json const& r) { return r.value("ready", "") == "progress" && r.value("rows", 0) == 4; },
                          std::chrono::seconds(30));
    // The second task has two connections, so its window's report does not match the four rows
    // asked for.
    ASSERT_TRUE(pg) << app_log();
    EXPECT_EQ((*pg)["resume"], "能够");
    EXPECT_EQ((*pg)["rows"], 4);
    EXPECT_LE((*pg)["select"]["text"].get<int>(), (*pg)["select"]["room"].get<int>())
        << "the rate unit's text is cut off";
    // The drawing buffer must have one pixel per device pixel: a canvas 400 CSS pixels wide at a
    // ratio of 1.5 needs 600. The product is cut to a whole number before the comparison.
    EXPECT_EQ((*pg)["canvas"].get<int>(), static_cast<int>((*pg)["css"].get<double>() * (*pg)["dpr"].get<double>()));

    struct Shot {
        char const* title;
        char const* file;
    };
    // No wait is needed for these two, because their pages have already reported from inside the
    // windows.
    for (auto shot : {Shot{"下载文件信息", "newdownload-window"}, Shot{"选择视频质量", "quality-window"}}) {
        SCOPED_TRACE(shot.title);
        auto w = x_window(xvfb.display(), shot.title);
        ASSERT_TRUE(w) << "no window titled " << shot.title;
        EXPECT_TRUE(screen_shot(xvfb.display(), w->id, sandbox.root(), shot.file)) << "not drawn on the screen";
    }
    // The progress windows carry the program's name as their title; the first opened came first.
    ASSERT_TRUE(wait_report([](json const& r) { return has(r, "speedPane"); })) << app_log();
    std::vector<XWindow> progress;
    // Each try starts from an empty list and asks for exactly two viewable windows with the shared
    // title.
    ASSERT_TRUE(wait_until([&] {
        progress.clear();
        for (auto const& w : x_windows(xvfb.display()))
            if (w.title == "Velodra" && w.viewable) progress.push_back(w);
        return progress.size() == 2;
    })) << "two progress windows are not shown";
    // Window ids stand in for the order of creation: the lower id is the four-connection task, the
    // other the one on its speed pane.
    std::sort(progress.begin(), progress.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    EXPECT_TRUE(screen_shot(xvfb.display(), progress[0].id, sandbox.root(), "progress-window"));
    EXPECT_TRUE(screen_shot(xvfb.display(), progress[1].id, sandbox.root(), "progress-window-speed"));

    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

// A download that ends, well or badly, before its progress window's page listens: the page shows
// the end all the same.
TEST_F(DesktopTest, ProgressWindowShowsAnEndThatCameBeforeThePageListened) {
    // No rate is set, so this file can finish before its window's page has loaded. /gone.bin is
    // not added to the server at all, so that download fails.
    server.add("/fast.bin", std::string(5 << 20, 'f'));
    auto dir = sandbox.make_dir("dl");
    std::string fast = server.url("/fast.bin");
    std::string gone = server.url("/gone.bin");
    // Both downloads run independently, and a progress window is opened for each as soon as its id
    // is known. The page gives up after 15 seconds and reports whatever it shows, so a window
    // stuck on an old status fails on that text and not on a silent timeout.
    set_scenario(R"JS(
    const $ = (id) => document.getElementById(id);
    if (label === 'main') {
      for (const url of [')JS" +
                 fast + R"JS(', ')JS" + gone + R"JS(']) {
        window.api.add({ url, dir: ')JS" +
                 dir.string() + R"JS(', connections: 4 })
          .then((id) => { report({ added: id, url }); return window.api.openProgress(id); });
      }
    } else if (label.startsWith('progress-')) {
      const began = Date.now();
      const tick = () => {
        const st = $('vStatus').textContent;
        const ended = st === '下载完成' || st.startsWith('错误：');
        if (ended || Date.now() - began > 15000)
          report({ progress: $('link').title, status: st, bar: $('barText').textContent });
        else setTimeout(tick, 100);
      };
      tick();
    }
    )JS");
    start_app({"--hidden"});
    // The link's title holds the task's address, which tells the two windows apart whichever
    // reports first.
    auto shown = [&](std::string const& url) {
        return wait_report([&](json const& r) { return r.value("progress", "") == url; }, std::chrono::seconds(40));
    };
    auto done = shown(fast);
    ASSERT_TRUE(done) << app_log();
    EXPECT_EQ((*done)["status"], "下载完成");
    EXPECT_EQ((*done)["bar"], "100%");
    auto failed = shown(gone);
    ASSERT_TRUE(failed) << app_log();
    // Only the prefix is compared, since the text after it depends on the cause of the failure.
    EXPECT_TRUE((*failed)["status"].get<std::string>().starts_with("错误：")) << failed->dump();
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

}  // namespace
}  // namespace vld::test
