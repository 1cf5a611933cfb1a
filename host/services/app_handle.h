#pragma once
// What the host side needs of the running desktop application. The GTK/WebKit implementation lives
// with the webview host; tests hand in a recording fake. Every method may be called from any thread:
// the implementation marshals to the main loop itself and, where an answer is needed, waits for it
// (never from the main loop's own thread for the blocking dialog calls).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "desktop/window_options.h"

namespace vld::host {

// The desktop's own types, so a window or a filter goes to the desktop as the host wrote it.
using WindowSpec = desktop::WindowOptions;
using desktop::FileFilter;

class AppHandle : public EventSink {
public:
    // Events to every window.
    void emit(std::string_view event, json const& payload) override = 0;

    virtual bool has_window(std::string_view label) const = 0;
    // Fails with the host's own description when the window cannot be built (a label in use, say).
    virtual Status build_window(WindowSpec const& spec) = 0;
    virtual void unminimize_window(std::string_view label) = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    virtual void set_always_on_top(std::string_view label, bool on) = 0;
    virtual void close_window(std::string_view label) = 0;

    // Native dialogs; blocking until the user answers; none when cancelled.
    virtual std::optional<std::string> pick_folder() = 0;
    virtual std::optional<std::string> pick_save_path(std::string const& proposed_name,
                                                      std::optional<std::string> const& start_dir) = 0;
    virtual std::optional<std::string> pick_open_file(std::string const& title,
                                                      std::vector<FileFilter> const& filters) = 0;

    // "" when the clipboard holds no text.
    virtual std::string clipboard_read() = 0;
    virtual bool clipboard_write(std::string const& text) = 0;

    // The system's default handler; never through a shell. The text is handed over whole as one
    // path or one URI (a file URI for a path), never as a command line, so spaces, quotes, ";" or
    // "$(...)" in it are only characters of the name.
    virtual Status open_path(std::string const& path) = 0;
    virtual Status open_url(std::string const& url) = 0;

    // Ends the event loop; the exit event's handlers run, then the process ends with the code.
    virtual void exit(int code) = 0;
};

}  // namespace vld::host
