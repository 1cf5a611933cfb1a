/*
 * Spawns processes in groups of their own, inspects an X display through short-lived Xlib
 * connections, and joins the two in a test fixture. The fixture writes a script for the program's
 * pages, starts the program on a private display and session bus, and learns what happens from the
 * JSON that the pages post to its server. The waiting methods poll those posts or the window list
 * until a condition holds or time runs out. A second start on the same bus needs the address file
 * that the first start leaves behind.
 */
#include "tests/desktop/desktop_harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace vld::test {

namespace {

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// null at the end is what the spawn call stops at.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The address is bound with port 0, which makes the kernel pick a free port, and getsockname()
// reads back which one. The socket is closed again so that another process can bind the port.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// An empty log leaves the output where the test's own goes. If the spawn fails, pid_ is -1:
// running() is then false and wait() returns none at once.
Child::Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path const& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The actions run in the order they were added, so descriptor 1 is already the log when 2
        // is made a copy of it.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's own pid. That is why kill(-pid_) reaches
    // the child together with the helpers it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    // With no env given the child inherits ours. Passing envp then would hand it a list holding
    // just the final null, an environment without even PATH.
    if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), env.empty() ? environ : envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
}

Child::~Child() { kill_group(); }

// The source gives up its pid, or its destructor would kill the process that has just been handed
// over, as in `app = Child(...)`.
Child::Child(Child&& o) noexcept : pid_(o.pid_), code_(o.code_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The process held so far is ended first, since its id is about to be overwritten. The
        // self check keeps an object from killing its own child.
        kill_group();
        pid_ = o.pid_;
        code_ = o.code_;
        o.pid_ = -1;
    }
    return *this;
}

// A zero timeout still looks once. If the child has ended, this call also does the clean-up in
// wait(), grace period included, and stores the exit code.
bool Child::running() { return pid_ > 0 && !code_ && !wait(std::chrono::milliseconds(0)); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // A code once collected is returned again without touching the pid, which may belong to
    // another process after reaping. A child that never started gives none.
    if (code_ || pid_ <= 0) return code_;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        siginfo_t info{};
        // Looked at without reaping: until the leader is reaped its id still names our group, so
        // the helpers it leaves (the bus) can be ended safely.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
            // What the child leaves behind (the bus, the page engine's helpers) gets a moment to end
            // by itself, as it would on a desktop, before it is ended.
            auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < grace)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(-pid_, SIGKILL);
            // The leader is already dead, so the SIGKILL sent to its group does not alter the
            // status read here. Exit code 3 gives 3, and death by a signal gives -1.
            int status = 0;
            ::waitpid(pid_, &status, 0);
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code_;
        }
        // The deadline is tested after the look, so a child that ends just in time is still
        // noticed. The grace period above comes on top of the timeout.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Can be called repeatedly: the pid is -1 after the first time. When wait() has already stored a
// code the child is reaped, so no signal is sent to an id that may have been reused.
void Child::kill_group() {
    if (pid_ <= 0) return;
    if (!code_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child ended here counts as ended by a signal, and a later wait() returns this -1.
        code_ = -1;
    }
    pid_ = -1;
}

// Xvfb inherits the write end of the pipe and, once it has chosen a display, writes its number and
// a newline there. Reading that line therefore also waits for the server to be ready.
Xvfb::Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    child_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                   {}, std::filesystem::temp_directory_path() / ("vld-xvfb-" + std::to_string(::getpid()) + ".log"));
    ::close(fds[1]);
    // Our copy of the write end is closed by now. If Xvfb exits without answering, read() meets
    // end of file, the number stays empty and the constructor throws instead of hanging.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // The number 99 becomes the display name ":99".
    display_ = ":" + number;
}

Xvfb::~Xvfb() = default;

// Looks at the direct children of the root window, which is where top-level windows are when no
// window manager puts frames around them. A display that cannot be opened gives an empty list.
std::vector<XWindow> x_windows(std::string const& display) {
    std::vector<XWindow> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindow w;
            w.id = children[i];
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            // The length of 1024 counts 32-bit units, so up to 4096 bytes of title are read. A
            // window without the property also gives Success but leaves data null, hence the
            // second test; its title stays empty.
            if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                                   &data) == Success &&
                data) {
                w.title.assign(reinterpret_cast<char*>(data), items);
                XFree(data);
            }
            XWindowAttributes attrs;
            if (XGetWindowAttributes(d, children[i], &attrs)) w.viewable = attrs.map_state == IsViewable;
            out.push_back(w);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

// The title must match exactly. Among equal titles the lowest window wins, because XQueryTree
// lists children from bottom to top.
std::optional<XWindow> x_window(std::string const& display, std::string const& title) {
    for (auto const& w : x_windows(display))
        if (w.title == title) return w;
    return std::nullopt;
}

void x_raise(std::string const& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XRaiseWindow(d, window);
    // Waits until the server has handled the raise, so that a picture taken after the return shows
    // the new order.
    XSync(d, False);
    XCloseDisplay(d);
}

std::optional<XRect> x_geometry(std::string const& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    std::optional<XRect> out;
    XWindowAttributes attrs;
    Window child;
    int x = 0, y = 0;
    // The window's own position is relative to its parent, so its corner (0, 0) is translated to
    // root coordinates instead. The result leaves out the window's border.
    if (XGetWindowAttributes(d, window, &attrs) &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        out = XRect{x, y, attrs.width, attrs.height};
    XCloseDisplay(d);
    return out;
}

// `import -window root` reads the screen as it is drawn. `xwd -root` is no good here: with windows
// that have a colormap of their own (GTK's on Xvfb) it pastes them one by one, and a lower window's
// hidden part, which reads back black, lands over the window above it.
bool screen_shot(std::string const& display, unsigned long window, std::filesystem::path const& scratch,
                 std::string const& name, int colours) {
    auto dir = std::filesystem::path(VLD_ARTEFACT_DIR);
    std::filesystem::create_directories(dir);
    // The name is used for both files and ends up inside quoted shell commands, so keep it to
    // plain characters.
    auto png = dir / (name + ".png");
    auto sig = scratch / (name + ".sig");
    std::string last;
    // Up to 60 tries with 250 ms between them make 14.75 seconds of pauses, plus the time the
    // commands take.
    for (int i = 0; i < 60; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Raised and measured anew on each try, as the program may move, resize or cover the
        // window meanwhile.
        x_raise(display, window);
        auto at = x_geometry(display, window);
        if (!at) continue;
        std::string grab = "import -display " + display + " -window root '" + png.string() + "'";
        if (std::system(grab.c_str()) != 0) continue;
        // The window's part of the screen: its number of colours, a digest of its pixels, and the
        // share of it that is not pure black.
        std::string crop = "'" + png.string() + "' -crop " + std::to_string(at->width) + "x" +
                           std::to_string(at->height) + "+" + std::to_string(at->x) + "+" + std::to_string(at->y) +
                           " +repage";
        // A 400x300 window at (20, 30) is cropped as 400x300+20+30. The threshold of 0 turns each
        // pixel that is not pure black white, so the mean is their share: 0.95 when a twentieth is
        // black. Both commands write to one file, giving three fields to read.
        std::string look = "{ convert " + crop + " -format '%k %# ' info: && convert " + crop +
                           " -colorspace gray -threshold 0 -format '%[fx:mean]' info:; } > '" + sig.string() + "'";
        if (std::system(look.c_str()) != 0) continue;
        std::ifstream in(sig);
        int seen = 0;
        std::string now;
        double drawn = 0;
        in >> seen >> now >> drawn;
        // With colours at 1, a plain one-colour window fails, and so does one with a drawn share
        // of 0.89. Forgetting the last digest means that a good picture after a bad one needs a
        // second to confirm it.
        if (!in || seen <= colours || drawn < 0.9) {
            last.clear();
            continue;
        }
        // The first good picture cannot match, since last is still empty. The PNG on disk is the
        // one that was just compared.
        if (now == last) return true;
        last = now;
    }
    return false;
}

void x_request_close(std::string const& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    // A WM_PROTOCOLS message names the protocol in its first value and a time in its second. It is
    // a request: the program decides whether to close, hide or ask.
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whichever events that client selected.
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

// The empty scenario makes sure the script file exists, so pages report their loading and their
// errors even in a test that sets no script.
DesktopTest::DesktopTest() {
    server.add("/report", std::string(), "text/plain");
    script_path_ = sandbox.root() / "scenario.js";
    bus_file = sandbox.root() / "bus-address";
    endpoint_port_ = free_port();
    set_scenario("");
}

// Ends the program while the display, the report server and the sandbox it uses still exist.
DesktopTest::~DesktopTest() { app.kill_group(); }

// Both pieces are pasted in as source text inside one function, which is how they share label and
// report. The js part runs in the load listener, after the loaded report. A failed post is
// swallowed on purpose: as an unhandled rejection it would trigger another report, which could
// fail in the same way. A label field in the reported object replaces the page's own.
void DesktopTest::set_scenario(std::string js, std::string const& at_start) {
    std::string text =
        "(() => {\n"
        "  const label = window.__VLD_HOST__ ? window.__VLD_HOST__.window.label : '';\n"
        "  const report = (what) => fetch('" +
        server.url("/report") +
        "', { method: 'POST', mode: 'no-cors', body: JSON.stringify(Object.assign({ label }, what)) })"
        ".catch(() => {});\n"
        // Registered before the page's own scripts run, so their errors are seen too.
        "  window.addEventListener('error', (e) => report({ scriptError: String(e.message), "
        "at: String(e.filename) + ':' + e.lineno }));\n"
        "  window.addEventListener('unhandledrejection', (e) => report({ scriptError: "
        "'unhandled rejection: ' + String(e.reason) }));\n" +
        at_start +
        "\n"
        "  window.addEventListener('load', () => {\n"
        "    report({ loaded: location.href, api: typeof window.api });\n" +
        js + "\n  });\n})();\n";
    sandbox.write(script_path_, text);
}

// This is the whole environment of the program apart from extra_env. Nothing else is inherited, so
// the user's own folders, display and session bus stay out of the test.
std::vector<std::string> DesktopTest::app_env() const {
    auto root = sandbox.root();
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "DISPLAY=" + xvfb.display(),
        "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "VELODRA_TEST_PAGE_SCRIPT=" + script_path_.string(),
        "VELODRA_ENDPOINT_PORT=" + std::to_string(endpoint_port_),
        "VELODRA_NO_SECRET_SERVICE=1",
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
        "LANG=C.UTF-8",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return env;
}

void DesktopTest::start_app(std::vector<std::string> args) {
    // The shell gets bus_file as $0 and the program with its arguments as "$@". It writes down the
    // address that dbus-run-session put in its environment, then exec puts the program in its
    // place.
    std::vector<std::string> argv = {
        "dbus-run-session", "--",           "sh", "-c", "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; exec \"$@\"",
        bus_file.string(),  VLD_VELODRA_BIN};
    for (auto& a : args) argv.push_back(a);
    // An address left by an earlier start would end the wait below too soon and send run_again()
    // to a bus that is gone.
    std::filesystem::remove(bus_file);
    // The new process is spawned before the assignment ends an earlier one, so a test that starts
    // twice should let the first exit beforehand.
    app = Child(argv, app_env(), sandbox.root() / "app.log");
    ++starts_;
    // The shell creates the file empty before it writes, hence the size check. This waits for the
    // bus alone; to know that a page is up, wait for its loaded report.
    wait_until([&] { return std::filesystem::exists(bus_file) && std::filesystem::file_size(bus_file) > 0; },
               std::chrono::seconds(10));
}

std::optional<int> DesktopTest::run_again(std::vector<std::string> args, bool same_bus,
                                          std::filesystem::path const& log) {
    auto env = app_env();
    std::vector<std::string> argv;
    if (same_bus) {
        // Needs start_app() to have run, since that is what writes the address.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + sandbox.read(bus_file));
        argv = {VLD_VELODRA_BIN};
    } else {
        argv = {"dbus-run-session", "--", VLD_VELODRA_BIN};
    }
    for (auto& a : args) argv.push_back(a);
    Child second(argv, env, log.empty() ? sandbox.root() / "second.log" : log);
    // After 20 seconds the result is none, and the destructor of second then ends that process and
    // its group.
    return second.wait(std::chrono::seconds(20));
}

std::optional<int> DesktopTest::wait_app_exit(std::chrono::milliseconds timeout) { return app.wait(timeout); }

// Parses everything received since the test began, so reports from an earlier start or page load
// are still included. Bodies that are not JSON are left out.
std::vector<json> DesktopTest::reports() const {
    std::vector<json> out;
    for (auto const& r : server.requests_for("/report"))
        if (auto doc = read_json(r.body)) out.push_back(doc->value);
    return out;
}

std::optional<json> DesktopTest::wait_report(std::function<bool(json const&)> const& pred,
                                             std::chrono::milliseconds timeout) const {
    std::optional<json> found;
    wait_until(
        [&] {
            // The search begins at the oldest report, and one that came before the call counts
            // too. To wait for something new, pred must be able to tell it from the old.
            for (auto const& r : reports())
                if (pred(r)) {
                    found = r;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<XWindow> DesktopTest::main_window() const { return x_window(xvfb.display(), kMainTitle); }

bool DesktopTest::wait_main_viewable(bool viewable, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            // The window must exist in both cases: waiting for false succeeds for a hidden window
            // but times out for a destroyed one.
            auto w = main_window();
            return w && w->viewable == viewable;
        },
        timeout);
}

// The two folders match XDG_DATA_HOME and XDG_CONFIG_HOME in app_env(), which is where the
// program's desktop lookups find the entry and the defaults.
void DesktopTest::install_fake_browser() {
    auto apps = sandbox.root() / "data" / "applications";
    std::filesystem::create_directories(apps);
    auto script = sandbox.root() / "fake-browser.sh";
    sandbox.write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (sandbox.root() / "browser.log").string() + "'\n");
    // The desktop entry runs the script directly, so it needs the execute permission.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    sandbox.write(apps / "vld-fake-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + script.string() +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    sandbox.write(sandbox.root() / "config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=vld-fake-browser.desktop\n"
                  "x-scheme-handler/https=vld-fake-browser.desktop\n");
}

// The file appears with the first opened address, so an empty string means that none has been
// opened yet.
std::string DesktopTest::browser_log() const {
    auto path = sandbox.root() / "browser.log";
    return std::filesystem::exists(path) ? sandbox.read(path) : std::string();
}

// Holds both output streams of the program and its bus wrapper, and keeps growing over several
// starts because the log is opened for appending.
std::string DesktopTest::app_log() const {
    auto path = sandbox.root() / "app.log";
    return std::filesystem::exists(path) ? sandbox.read(path) : std::string();
}

}  // namespace vld::test
