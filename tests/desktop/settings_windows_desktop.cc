// The settings window and the two dialog windows in the real program: opened through their
// openers from the main window's page, rendered by WebKitGTK without a script error, and
// photographed for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/desktop/desktop_harness.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace vld::test {
namespace {

// The pages of several windows report into one list, so a report is recognised by its keys.
// Anything but an object has none.
bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }

// Without a window manager the windows all sit centred on top of each other; a window is moved
// into a free spot before it is photographed, so the picture shows it whole.
void move_window(std::string const& display, unsigned long id, int x, int y) {
    // Opens a connection of its own for the one move and closes it again. If the display cannot be
    // opened the window stays where it is.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XMoveWindow(d, id, x, y);
    XRaiseWindow(d, id);
    // Xlib buffers requests. XSync sends them and waits until the server has handled them, so the
    // window has been moved when this returns. False keeps queued events.
    XSync(d, False);
    XCloseDisplay(d);
}

// The same scenario runs in every window's page and branches on the window's label: the main page
// opens the others, and each of those reports once its texts are filled in. The test checks the
// reports first and photographs the windows afterwards.
TEST_F(DesktopTest, SettingsWindowAndDialogsOpenThroughTheirOpeners) {
    // A cue the test gives the settings page for its second picture: scroll to the end.
    Resource cue;
    cue.content_type = "text/plain";
    // The settings page reads the cue from another origin, which the browser engine allows only
    // with this header.
    cue.extra_headers = {{"Access-Control-Allow-Origin", "*"}};
    server.add("/cue", cue);
    // JSON drops undefined members, so the openers' undefined is sent as the text 'undefined' and
    // can be told from null. The question box is asked for 300 ms after the message box, which
    // fixes the order in which the two are created. The settings page is ready when its heading
    // and status differ from their starting texts, so the checks do not read placeholders.
    set_scenario(R"JS(
    if (label === 'main') {
      // The openers answer after the window is built, long after the call's signal has returned.
      const opened = (name) => (v) => report({ opened: name, value: v === undefined ? 'undefined' : v });
      window.__VLD_HOST__.invoke('win_open_settings').then(opened('settings'), (e) => report({ openError: String(e) }));
      window.__VLD_HOST__.invoke('win_open_dialog', { kind: 'about' }).then(opened('about'), (e) => report({ openError: String(e) }));
      window.api.updateCore();
      // The system's message box, then its question box.
      window.alert('没有已完成的任务');
      setTimeout(() => window.confirm('删除选中的 1 个任务？\n\n确定=同时删除已下载文件\n取消=仅从列表移除'), 300);
      return;
    }
    // Reports once the page has filled itself in.
    const when = (test, what) => {
      const poll = setInterval(() => {
        if (!test()) return;
        clearInterval(poll);
        report(what());
      }, 100);
    };
    const text = (sel) => document.querySelector(sel).textContent;
    if (label === 'settings') {
      when(() => text('h2[data-i18n="set_language"]') !== '界面语言 / Language' && text('#ytStatus') !== '检测中…',
           () => ({ ready: label, title: document.title, language: text('h2[data-i18n="set_language"]'),
                    dir: document.getElementById('defaultDir').value, connections: text('#connectionsValue'),
                    status: text('#ytStatus'), font: getComputedStyle(document.body).fontFamily,
                    // A drop-down whose inner text box is taller than the room inside its border
                    // shows its text cut off at the bottom.
                    selects: [...document.querySelectorAll('select')].map((s) =>
                      ({ id: s.id, room: s.clientHeight, text: s.scrollHeight })) }));
      const cue = setInterval(() => fetch(')JS" +
                 server.url("/cue") + R"JS(').then((r) => r.text()).then((t) => {
        if (t !== 'end') return;
        clearInterval(cue);
        const scroll = document.querySelector('.scroll');
        scroll.scrollTop = scroll.scrollHeight;
        requestAnimationFrame(() => report({ scrolled: label }));
      }, () => {}), 200);
    } else if (label.startsWith('dialog-')) {
      when(() => text('#heading') !== '',
           () => ({ ready: label, title: document.title, heading: text('#heading'),
                    card: document.getElementById('card').innerText,
                    buttons: [...document.querySelectorAll('#foot button')].map((b) => b.textContent),
                    logo: document.getElementById('logo').naturalWidth }));
    }
    )JS");
    // The main window starts hidden, but its page still runs the scenario that opens the other
    // windows.
    start_app({"--hidden"});

    // Waits by label, so the windows may become ready in any order.
    auto ready = [&](std::string const& label) {
        return wait_report([&](json const& r) { return r.value("ready", "") == label; }, std::chrono::seconds(30));
    };
    auto settings = ready("settings");
    ASSERT_TRUE(settings) << app_log();
    EXPECT_EQ((*settings)["title"], "选项");
    // A first run under LANG=C.UTF-8 chose English.
    EXPECT_EQ((*settings)["language"], "Language");
    // With no stored settings the download folder comes from the home folder, here the sandbox's
    // own.
    EXPECT_EQ((*settings)["dir"], (sandbox.root() / "home" / "Downloads").string());
    EXPECT_EQ((*settings)["connections"], "8");
    EXPECT_EQ((*settings)["status"], "未保存");
    EXPECT_NE((*settings)["font"].get<std::string>().find("Noto Sans CJK SC"), std::string::npos);
    // An ASSERT, because the loop below would pass without checking anything if the list were
    // empty.
    ASSERT_EQ((*settings)["selects"].size(), 3u);
    for (auto const& s : (*settings)["selects"])
        EXPECT_LE(s["text"].get<int>(), s["room"].get<int>()) << "the text of #" << s["id"] << " is cut off";

    auto about = ready("dialog-about");
    ASSERT_TRUE(about) << app_log();
    EXPECT_EQ((*about)["title"], "Velodra");
    EXPECT_EQ((*about)["heading"], "Velodra Download Manager");
    EXPECT_NE((*about)["card"].get<std::string>().find("5.0.2"), std::string::npos) << (*about)["card"];
    // The whole array is compared, so the number and order of the buttons count as well as their
    // texts.
    EXPECT_EQ((*about)["buttons"], json::array({"关闭"}));
    // An image that failed to load has a natural width of 0.
    EXPECT_GT((*about)["logo"].get<int>(), 0) << "the logo did not load";

    auto core = ready("dialog-core");
    ASSERT_TRUE(core) << app_log();
    EXPECT_EQ((*core)["heading"], "更新解析内核");
    EXPECT_EQ((*core)["buttons"], json::array({"关闭", "开始更新"}));

    // The core dialog is not in this list, since it is opened through updateCore, which sends no
    // "opened" report.
    for (auto name : {"settings", "about"}) {
        auto opened = wait_report([&](json const& r) { return r.value("opened", "") == name; });
        ASSERT_TRUE(opened) << name;
        // The opener must answer with null; an undefined result would arrive here as a string and
        // fail.
        EXPECT_TRUE((*opened)["value"].is_null()) << opened->dump();
    }

    struct Shot {
        char const* title;
        char const* name;
        int x, y;
    };
    // These are the titles of the windows on the screen, which can differ from the page's own: the
    // about page's title is "Velodra". The settings window goes to the left corner, and the two
    // dialogs beside it at x = 600, one 460 pixels below the other, so they do not share a spot.
    Shot const shots[] = {
        {"选项", "settings-window", 0, 0},
        {"关于 Velodra", "dialog-about", 600, 0},
        {"更新解析内核", "dialog-core", 600, 460},
    };
    for (auto const& s : shots) {
        SCOPED_TRACE(s.name);
        std::optional<XWindow> w;
        // The predicate stores what it finds in `w`, so after success `w` holds the viewable
        // window. An empty result ends the && before `viewable` is read.
        ASSERT_TRUE(wait_until([&] { return (w = x_window(xvfb.display(), s.title)) && w->viewable; }))
            << "no window titled " << s.title;
        move_window(xvfb.display(), w->id, s.x, s.y);
        EXPECT_TRUE(screen_shot(xvfb.display(), w->id, sandbox.root(), s.name))
            << "the window is not drawn on the screen";
    }

    // The lower cards hold the drop-downs.
    cue.body = "end";
    // The cue changes only now, so the first settings picture shows the top of the page.
    server.add("/cue", cue);
    ASSERT_TRUE(wait_report([](json const& r) { return r.value("scrolled", "") == "settings"; }));
    auto w = x_window(xvfb.display(), "选项");
    ASSERT_TRUE(w);
    EXPECT_TRUE(screen_shot(xvfb.display(), w->id, sandbox.root(), "settings-window-end"));

    // The two boxes carry the program's name as their title; the message box came first.
    std::vector<XWindow> boxes;
    // The list is emptied on each try; otherwise a box seen twice would count as two. Boxes that
    // are not viewable yet do not count.
    ASSERT_TRUE(wait_until([&] {
        boxes.clear();
        for (auto const& b : x_windows(xvfb.display()))
            if (b.title == "Velodra" && b.viewable) boxes.push_back(b);
        return boxes.size() == 2;
    })) << "the message and question boxes are not both shown";
    // The lower window id is taken for the box that was created first, so index 0 is the message
    // and index 1 the question.
    std::sort(boxes.begin(), boxes.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
    EXPECT_TRUE(screen_shot(xvfb.display(), boxes[0].id, sandbox.root(), "message-box"));
    EXPECT_TRUE(screen_shot(xvfb.display(), boxes[1].id, sandbox.root(), "question-box"));

    // Reports of all the windows are in this list, so an error in any page fails the test.
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

}  // namespace
}  // namespace vld::test
