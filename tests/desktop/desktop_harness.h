#pragma once
// Runs the real program for a test: a private Xvfb on a free display, the program under
// dbus-run-session with the sandbox's XDG folders, a script of the test's own in its pages that
// reports to a loopback server, and a look at its X windows.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"

namespace vld::test {

// A child process in a process group of its own, ended by its id when the test is done.
class Child {
public:
    Child() = default;
    Child(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path const& log);
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once it ends within the timeout (-1: ended by a signal); none while it runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill_group();

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

class Xvfb {
public:
    Xvfb();  // picks a free display itself (-displayfd)
    ~Xvfb();
    std::string const& display() const { return display_; }

private:
    Child child_;
    std::string display_;
};

struct XWindow {
    unsigned long id = 0;
    std::string title;
    bool viewable = false;
};

// The top-level windows of the display with their titles.
std::vector<XWindow> x_windows(std::string const& display);
std::optional<XWindow> x_window(std::string const& display, std::string const& title);
// What a window manager sends when the user clicks the close button.
void x_request_close(std::string const& display, unsigned long window);
// Puts the window above the others (there is no window manager to do it).
void x_raise(std::string const& display, unsigned long window);

struct XRect {
    int x = 0, y = 0, width = 0, height = 0;
};
// Where the window is on the screen.
std::optional<XRect> x_geometry(std::string const& display, unsigned long window);

// Raises the window and photographs the whole screen, as a user sees it, into artefacts/<name>.png
// once the window's place in the picture has settled (two grabs in a row agree there), holds more
// than `colours` colours and is at most a tenth pure black. False when it never does: a window drawn
// black, wholly or in part, or not drawn at all.
bool screen_shot(std::string const& display, unsigned long window, std::filesystem::path const& scratch,
                 std::string const& name, int colours = 1);

class DesktopTest : public SandboxTest {
protected:
    DesktopTest();
    ~DesktopTest() override;

    // The script that runs in every page of the program on load, with `label` and `report(obj)`;
    // `at_start` runs before the page's own scripts, with the same two names. Every page also reports
    // its script errors as {scriptError, at}.
    void set_scenario(std::string js, std::string const& at_start = {});
    // Starts the program as the first instance, on a session bus of its own.
    void start_app(std::vector<std::string> args = {});
    // Runs another start of the program on the first one's bus (or on a new bus) and waits for it.
    std::optional<int> run_again(std::vector<std::string> args, bool same_bus = true,
                                 std::filesystem::path const& log = {});
    std::optional<int> wait_app_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    std::vector<json> reports() const;
    std::optional<json> wait_report(std::function<bool(json const&)> const& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::optional<XWindow> main_window() const;
    bool wait_main_viewable(bool viewable, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::string app_log() const;
    // A desktop entry that stands in for the user's web browser: it writes each address it is given
    // to a file, and is made the default for http and https.
    void install_fake_browser();
    std::string browser_log() const;

    static constexpr char const* kMainTitle = "Velodra  ·  （corvane.com）";

    // More NAME=value entries for the program's environment, for starts after they are set.
    std::vector<std::string> extra_env;

    Xvfb xvfb;
    FixtureServer server;
    std::filesystem::path bus_file;
    Child app;

private:
    std::vector<std::string> app_env() const;
    std::filesystem::path script_path_;
    std::uint16_t endpoint_port_ = 0;
    int starts_ = 0;
};

}  // namespace vld::test
