#pragma once
// A recording AppHandle for tests: events, windows built, shown, focused and closed, scripted dialog,
// clipboard and opener answers, and the exit code. Thread-safe; waits wake on every change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/services/app_handle.h"

namespace vld::test {

class FakeAppHandle : public host::AppHandle {
public:
    struct Event {
        std::string name;
        json payload;
    };
    // One window operation, in call order: "build", "unminimize", "show", "hide", "focus",
    // "on_top", "off_top", "close".
    struct WindowOp {
        std::string op;
        std::string label;
        std::chrono::steady_clock::time_point at;
    };
    struct SavePick {
        std::string proposed_name;
        std::optional<std::string> start_dir;
    };
    struct OpenPick {
        std::string title;
        std::vector<host::FileFilter> filters;
    };

    // AppHandle
    void emit(std::string_view event, json const& payload) override;
    bool has_window(std::string_view label) const override;
    Status build_window(host::WindowSpec const& spec) override;
    void unminimize_window(std::string_view label) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void set_always_on_top(std::string_view label, bool on) override;
    void close_window(std::string_view label) override;
    std::optional<std::string> pick_folder() override;
    std::optional<std::string> pick_save_path(std::string const& proposed_name,
                                              std::optional<std::string> const& start_dir) override;
    std::optional<std::string> pick_open_file(std::string const& title,
                                              std::vector<host::FileFilter> const& filters) override;
    std::string clipboard_read() override;
    bool clipboard_write(std::string const& text) override;
    Status open_path(std::string const& path) override;
    Status open_url(std::string const& url) override;
    void exit(int code) override;

    // Scripting. A dialog answer is a function so a test can hold the dialog open.
    void on_pick_folder(std::function<std::optional<std::string>()> answer);
    void on_pick_save_path(std::function<std::optional<std::string>()> answer);
    void on_pick_open_file(std::function<std::optional<std::string>()> answer);
    // None: the clipboard holds no text (a picture, say).
    void set_clipboard(std::optional<std::string> text);
    void set_clipboard_writable(bool ok);
    // The error text the opener answers with; none: it succeeds.
    void set_opener_error(std::optional<std::string> error);
    // Makes the next builds fail with this text; none: builds succeed (unless the label is in use).
    void set_build_error(std::optional<std::string> error);
    // An existing window (the main window, say), as if the desktop had made it.
    void add_window(std::string const& label);
    // The window is gone, as if the user had closed it.
    void remove_window(std::string_view label);

    // Records.
    std::vector<Event> events() const;
    std::vector<Event> events_named(std::string_view name) const;
    std::vector<WindowOp> window_ops() const;
    std::vector<WindowOp> window_ops_for(std::string_view label) const;
    std::vector<host::WindowSpec> built() const;
    std::optional<host::WindowSpec> spec(std::string_view label) const;
    std::set<std::string> open_windows() const;
    bool on_top(std::string_view label) const;
    std::vector<SavePick> save_picks() const;
    std::vector<OpenPick> open_picks() const;
    std::size_t folder_picks() const;
    std::vector<std::string> opened_paths() const;
    std::vector<std::string> opened_urls() const;
    std::optional<std::string> clipboard() const;
    std::optional<int> exit_code() const;
    void clear_events();

    // Waits until an event with the name satisfies pred (any payload when pred is empty).
    std::optional<Event> wait_event(std::string_view name, std::function<bool(json const&)> pred = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits until pred holds; pred reads through the accessors and is checked on every change.
    bool wait(std::function<bool(FakeAppHandle const&)> const& pred,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    void op(std::string_view name, std::string_view label);
    std::optional<std::string> answer_dialog(std::function<std::optional<std::string>()> const& fn);

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<WindowOp> ops_;
    std::vector<host::WindowSpec> built_;
    std::map<std::string, host::WindowSpec, std::less<>> open_;
    std::set<std::string, std::less<>> on_top_;
    std::function<std::optional<std::string>()> folder_answer_;
    std::function<std::optional<std::string>()> save_answer_;
    std::function<std::optional<std::string>()> open_answer_;
    std::size_t folder_picks_ = 0;
    std::vector<SavePick> save_picks_;
    std::vector<OpenPick> open_picks_;
    std::optional<std::string> clipboard_;
    bool clipboard_writable_ = true;
    std::optional<std::string> opener_error_;
    std::optional<std::string> build_error_;
    std::vector<std::string> opened_paths_;
    std::vector<std::string> opened_urls_;
    std::optional<int> exit_code_;
};

}  // namespace vld::test
