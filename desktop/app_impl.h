#pragma once
// Internal: the inside of the application, shared by its source files in this folder and included from nowhere else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "desktop/application.h"

namespace vld::desktop {

extern char const kPageApiJs[];
extern char const kPageTransportJs[];

// One window and its webview. Owned by Impl::windows; freed when the GTK window is destroyed.
struct WebWindow {
    Application::Impl* app = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool frameless = false;
    bool resizable = true;
    // The last button press on the page, for a drag that the page starts a moment later.
    guint press_button = 0;
    gdouble press_x = 0, press_y = 0;
    guint32 press_time = 0;
};

struct Application::Impl {
    AppOptions opts;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* context = nullptr;
    JSCContext* reply_context = nullptr;  // makes the values that answer page calls
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    int exit_code = 0;
    bool primary = false;
    // Cleared when the loop has ended: from then on nothing waits for the main thread.
    std::atomic<bool> alive{false};
    std::string clipboard_text;  // main thread only

    std::string scheme_root() const { return opts.scheme + "://localhost/"; }
    bool is_app_uri(std::string_view uri) const;

    WebWindow* find(std::string_view label);
    Status build(WindowOptions const& o);
    void deliver(std::string const& event, std::string const& payload_json);
    void start(GApplication* gapp);
    void watch_clipboard();
};

// web_window.cc
Status build_web_window(Application::Impl& app, WindowOptions const& o);

// native.cc
void show_message_box(Application::Impl& app, std::string const& text);
void show_question_box(Application::Impl& app, std::string const& text, std::function<void(bool)> done);

}  // namespace vld::desktop
