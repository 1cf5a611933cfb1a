/*
 * Lets host code reach the desktop layer through the AppHandle interface. Each call goes straight
 * to one desktop::Application and its result comes back unchanged; only emit converts something,
 * from JSON to text. The class keeps no window state, so questions such as has_window are answered
 * by the application at that moment.
 */
#pragma once
// The host's AppHandle over the webview host of the desktop layer.
#include "desktop/application.h"
#include "host/services/app_handle.h"

namespace vld::host {

class DesktopAppHandle final : public AppHandle {
public:
    // app_main creates this only after init_display has succeeded, then shares it between
    // HostState and the tool environment.
    explicit DesktopAppHandle(desktop::Application& app) : app_(app) {}

    void emit(std::string_view event, json const& payload) override;
    bool has_window(std::string_view label) const override;
    Status build_window(WindowSpec const& spec) override { return app_.build_window(spec); }
    void unminimize_window(std::string_view label) override { app_.unminimize_window(label); }
    void show_window(std::string_view label) override { app_.show_window(label); }
    void hide_window(std::string_view label) override { app_.hide_window(label); }
    void focus_window(std::string_view label) override { app_.focus_window(label); }
    void set_always_on_top(std::string_view label, bool on) override { app_.set_always_on_top(label, on); }
    void close_window(std::string_view label) override { app_.close_window(label); }
    std::optional<std::string> pick_folder() override { return app_.pick_folder(); }
    std::optional<std::string> pick_save_path(std::string const& proposed_name,
                                              std::optional<std::string> const& start_dir) override {
        return app_.pick_save_path(proposed_name, start_dir);
    }
    std::optional<std::string> pick_open_file(std::string const& title,
                                              std::vector<FileFilter> const& filters) override {
        return app_.pick_open_file(title, filters);
    }
    std::string clipboard_read() override { return app_.clipboard_read(); }
    bool clipboard_write(std::string const& text) override { return app_.clipboard_write(text); }
    Status open_path(std::string const& path) override { return app_.open_path(path); }
    Status open_url(std::string const& url) override { return app_.open_uri(url); }
    void exit(int code) override { app_.exit(code); }

private:
    // Not owned: the application must outlive every shared copy of this handle, including those
    // held by detached threads. app_main ensures that by ending with _Exit, which never destroys
    // the application.
    desktop::Application& app_;
};

}  // namespace vld::host
