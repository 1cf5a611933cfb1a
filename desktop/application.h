#pragma once
// A small webview host on GTK 3 and WebKitGTK: one application, windows by label, pages served from
// the application's own URI scheme, page calls with replies, events to every window, native dialogs,
// clipboard, opener and a single running instance. It knows nothing of what the pages do.
//
// Every method may be called from any thread unless it says otherwise; work is carried to the main
// loop. The blocking dialog calls wait for the user and are refused on the main thread, which must
// never wait.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/answer_once.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "desktop/window_options.h"

namespace vld::desktop {

// One answer of the page-serving callback.
struct PageAsset {
    std::string bytes;
    std::string content_type;  // with its charset where it has one
};

// Answers one call from a page; the result goes to the page as a JSON value, a rejection as its text.
using PageReply = AnswerOnce;

struct PageCall {
    std::string window_label;
    std::string command;
    json args;  // the page's argument object
    PageReply reply;
};

struct AppOptions {
    std::string app_id;    // the single-instance name on the session bus
    std::string app_name;  // the title of message boxes
    std::string scheme = "vldapp";
    std::string app_version;
    std::filesystem::path page_data_dir;  // persistent page storage
    std::filesystem::path page_cache_dir;
    std::optional<std::string> icon_png;  // the default window icon
    // Serves one request of the scheme; the path is the request's raw path (percent escapes kept).
    std::function<Result<PageAsset>(std::string const& raw_path)> serve;
    // Host operations a page may ask for, by window label ("window.close", "dialog.message", ...).
    std::function<bool(std::string_view label, std::string_view op)> allows;
    // Addresses a page may hand to the system opener.
    std::function<bool(std::string_view url)> opener_allows;
    // Extra scripts run in every page of the scheme after the host's own, before the page's.
    std::vector<std::string> page_scripts;

    // Created hidden or shown as their options say, before on_ready.
    std::vector<WindowOptions> windows;
    // Called on the main thread, in this order over the application's life.
    std::function<bool()> on_primary;  // this process is the running instance; false ends it with code 1
    std::function<void()> on_ready;    // windows are built, the loop is about to run
    std::function<void(PageCall)> on_call;
    std::function<bool(std::string_view label)> on_close_request;  // true: the close is cancelled
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    std::function<void()> on_exit;  // once, when the loop is about to end
};

class Application {
public:
    explicit Application(AppOptions options);
    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // Main thread, before run(): connects to the display; the error text when there is none.
    static Status init_display();

    // Main thread. Registers the single instance; a second process hands args and its working folder
    // to the running one and returns 0. The first runs the loop until exit() and returns its code.
    int run(std::vector<std::string> const& args);

    void emit(std::string_view event, std::string const& payload_json);

    bool has_window(std::string_view label) const;
    // The error text when a window with that label exists or the build fails.
    Status build_window(WindowOptions const& options);
    void unminimize_window(std::string_view label);
    void show_window(std::string_view label);
    void hide_window(std::string_view label);
    void focus_window(std::string_view label);
    void set_always_on_top(std::string_view label, bool on);
    void close_window(std::string_view label);
    // Whether the window is mapped on screen; false when there is none.
    bool window_visible(std::string_view label) const;
    // The address the window's page shows; "" when there is no such window.
    std::string window_uri(std::string_view label) const;

    std::optional<std::string> pick_folder();
    std::optional<std::string> pick_save_path(std::string const& proposed_name,
                                              std::optional<std::string> const& start_dir);
    std::optional<std::string> pick_open_file(std::string const& title, std::vector<FileFilter> const& filters);
    // A message box with one OK button; returns at once.
    void message_box(std::string const& text);

    // "" when the clipboard holds no text. On the main thread the last text seen on the clipboard
    // is answered, since asking the clipboard owner would mean waiting.
    std::string clipboard_read();
    bool clipboard_write(std::string const& text);

    // The system's default handler, never through a shell.
    Status open_uri(std::string const& uri);
    Status open_path(std::string const& path);

    // Ends the loop: on_exit runs, then run() returns the code.
    void exit(int code);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vld::desktop
