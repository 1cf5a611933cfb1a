// The program's frame: start-up, the set-up step once the loop runs, and shutdown.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base/fatal.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/manager/apply_settings.h"
#include "core/net/http_client.h"
#include "core/settings/app_settings.h"
#include "core/tools/tool_env.h"
#include "core/video/ytdlp_runner.h"
#include "desktop/application.h"
#include "desktop/tray.h"
#include "host/app/deep_link.h"
#include "host/app/shell/app_support.h"
#include "host/app/shell/desktop_app_handle.h"
#include "host/app/shell/url_scheme.h"
#include "host/app/tray_menu.h"
#include "host/bridge/capture.h"
#include "host/bridge/sniff_server.h"
#include "host/commands/dispatcher.h"
#include "host/stats/startup_job.h"
#include "platform/paths.h"
#include "ui/context/context.h"

namespace vld::host {

namespace {

// 8u << 20 is 8,388,608 bytes, the 8 MiB that the fatal message in app_main names; the two must
// change together.
constexpr std::size_t kContextStack = 8u << 20;

// Lives on app_main's stack. Callbacks and signal handlers hold it by reference or raw pointer,
// which works because app_main never returns.
struct App {
    HostState state;
    ui::AppContext const* context = nullptr;
    std::vector<std::string> launch_args;

    // Copies the state at the moment of the call, so it must run after app_main has filled
    // app.state; a handler made earlier would keep the empty one. The copy also lets the handler
    // be used on other threads without touching App.
    CaptureFn capture(bridge::CaptureSource source) const {
        return [handler = bridge::capture_handler(state, source)](json body) { handler(body); };
    }
};

ui::AppContext context_thread() { return ui::build_context(ui::AssetTable::embedded()); }

// Turns a page's call into an Invocation whose responder settles the page's reply. On failure the
// value must be a JSON string, because the reject path converts it to std::string.
void answer_call(HostState const& state, desktop::PageCall call) {
    Invocation inv;
    inv.command = call.command;
    inv.args = std::move(call.args);
    inv.window_label = call.window_label;
    inv.responder = Responder([reply = call.reply](bool ok, json const& value) {
        if (ok)
            reply.resolve(value);
        else
            reply.reject(value.get<std::string>());
    });
    // The invocation is moved into the dispatcher, so a copy of the responder stays here to reject
    // a command that has no handler. call.command was copied above, not moved, because this
    // message still needs it.
    auto keep = inv.responder;
    if (!invoke_dispatcher(state, std::move(inv))) keep.reject("command " + call.command + " not found");
}

void create_tray(App& app) {
    desktop::TrayOptions t;
    t.id = std::string(kTrayId);
    t.tooltip = std::string(kTrayTooltip);
    t.icon_png = app.context->default_icon_png;
    for (auto const& item : tray_menu_items()) t.items.push_back({item.id, item.text, true});
    t.menu_on_left_click = false;
    t.on_menu = [&app](std::string const& id) { on_tray_menu(app.state, id); };
    t.on_pointer = [&app](desktop::TrayPointer const& p) {
        TrayPointerEvent e;
        // The casts carry plain numbers across, so both pairs of enums must list their values in
        // the same order. A left click arrives as kind 0 and button 0 and must still read as click
        // and left in on_tray_icon.
        e.kind = static_cast<TrayPointerEvent::Kind>(p.kind);
        e.button = static_cast<TrayPointerEvent::Button>(p.button);
        e.up = p.up;
        on_tray_icon(app.state, e);
    };
    // A session without a tray host still has the main window; the tray is best effort.
    (void)desktop::create_tray(std::move(t));
}

// GLib runs this from the main loop, not inside the signal itself, so saving files and taking
// locks is allowed here.
gboolean on_terminate(gpointer data) {
    // A session that ends the program ends it the way quitting does, so the list is saved and the
    // children go with it.
    auto* app = static_cast<App*>(data);
    app->state.mgr->save_tasks();
    app->state.app->exit(0);
    // Keeps the source installed, so a repeated signal comes here again instead of meeting the
    // default action.
    return G_SOURCE_CONTINUE;
}

// Runs from on_ready, once app.state is complete. The manager gets its app handle before the tick
// starts, and the signal handlers go in last.
void setup_app(App& app) {
    auto& s = app.state;
    s.mgr->set_app(s.app);
    s.mgr->start_tick();
    {
        // The value is read in place rather than through copy(), so the cell's mutex stays held
        // while the settings are applied.
        std::lock_guard lock(s.settings->m);
        manager::apply_settings(*s.mgr, s.settings->value);
    }
    // Registration is best effort: links of the scheme then simply do not reach us.
    (void)register_url_scheme(app.context->default_icon_png.value_or(""));
    create_tray(app);

    // With --hidden anywhere in the arguments the window is neither shown nor focused here; it
    // stays as its options created it, and the tray can bring it up.
    bool hidden = false;
    for (auto const& a : app.launch_args) hidden = hidden || a == "--hidden";
    if (!hidden && s.app->has_window(kMainLabel)) {
        s.app->show_window(kMainLabel);
        s.app->focus_window(kMainLabel);
    }

    auto from_extension = app.capture(bridge::CaptureSource::extension);
    // The detached thread outlives this function, so both lambdas hold the handler by value; a
    // reference to the local would dangle.
    std::thread([from_extension] {
        bridge::run_sniff_server([from_extension](json const& body) { from_extension(body); },
                                 std::string(kAppVersion));
    }).detach();
    handle_launch_url(s.window_host(), app.launch_args, app.capture(bridge::CaptureSource::link));
    stats::start_startup_job(s);

    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate, &app);
}

// Closing the main window only hides it, so downloads go on and the tray's "show" finds it again.
// Other labels are left alone and answer false.
bool on_window_event(App& app, std::string_view label) {
    if (label != kMainLabel) return false;
    app.state.app->hide_window(label);
    return true;
}

// Keeps argv[0], so the list has argc entries. A null pointer becomes an empty string, since
// building a std::string from null is undefined.
std::vector<std::string> read_args(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(text::lossy_utf8(argv[i] ? argv[i] : ""));
    return args;
}

// Empty unless the build defines VLD_TEST_HOOKS; then an unset or empty variable, or a file that
// cannot be read, still adds nothing.
std::vector<std::string> test_page_scripts() {
    std::vector<std::string> out;
#ifdef VLD_TEST_HOOKS
    // The desktop tests watch the real program from inside its pages.
    if (char const* path = std::getenv("VELODRA_TEST_PAGE_SCRIPT"); path && *path)
        if (auto text = files::read_file(path)) out.push_back(*text);
#endif
    return out;
}

}  // namespace

// The order matters: settings and tasks are loaded first, then the UI context, then the options
// that point into it, then the application, and last the state its callbacks use. It leaves only
// through fatal or _Exit, so the locals captured by reference stay valid to the end.
[[noreturn]] void app_main(int argc, char** argv) {
    App app;
    app.launch_args = read_args(argc, argv);
    auto data_dir = settings::data_dir();

    auto mgr = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), data_dir);
    mgr->set_ytdlp_runner(manager::refusing_unusable_proxy(video::ytdlp_runner(data_dir)));
    auto cell = std::make_shared<SettingsCell>();
    cell->value = settings::load_settings();
    auto prefills = std::make_shared<PrefillStore>();
    mgr->restore_tasks();

    std::optional<ui::AppContext> context;
    // The helper joins its thread before returning, so writing to the local through a reference is
    // sound and the context is complete on the next line.
    if (!run_on_sized_thread(kContextStack, [&context] { context = context_thread(); }))
        fatal("unable to create thread with 8MiB stack");
    // From here on App and the option lambdas point into this optional, so it must not be reset or
    // assigned again.
    app.context = &*context;

    auto const& main = context->main_window;
    desktop::AppOptions o;
    o.app_id = context->identity.identifier;
    o.app_name = context->identity.product_name;
    o.app_version = context->identity.version_text;
    o.page_data_dir = data_dir / "webview";
    std::filesystem::path cache_home = platform::home_dir() / ".cache";
    // Only an absolute path counts, as the XDG base directory rules ask. "/tmp/c" gives
    // /tmp/c/velodra/webview; an unset, empty or relative value leaves ~/.cache/velodra/webview.
    if (char const* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') cache_home = cache;
    o.page_cache_dir = cache_home / "velodra" / "webview";
    o.icon_png = context->default_icon_png;
    o.serve = [ctx = &*context](std::string const& raw_path) -> Result<desktop::PageAsset> {
        auto served = ui::serve_asset(ctx->assets, raw_path);
        if (!served) return make_error(served.error());
        return desktop::PageAsset{std::move(served->bytes), std::move(served->content_type)};
    };
    o.allows = [ctx = &*context](std::string_view label, std::string_view op) {
        return ctx->access.window_may(label, op);
    };
    o.opener_allows = [ctx = &*context](std::string_view url) { return ctx->access.opener_allows(url); };
    o.page_scripts = context->page_scripts;
    for (auto& s : test_page_scripts()) o.page_scripts.push_back(std::move(s));

    desktop::WindowOptions w;
    w.label = main.label;
    w.page = main.page;
    w.title = main.title;
    w.width = main.width;
    w.height = main.height;
    w.min_size = std::pair{main.min_width, main.min_height};
    w.resizable = main.resizable;
    w.minimizable = main.minimizable;
    w.maximizable = main.maximizable;
    w.decorations = main.decorations;
    w.centered = main.centered;
    w.visible = main.visible;
    o.windows.push_back(w);

    // The lock is tied to the data folder, so it also stops a process that shares the folder
    // without being seen as a second instance.
    o.on_primary = [data_dir] {
        if (lock_data_folder(data_dir)) return true;
        std::fprintf(stderr, "[app] another Velodra is already running on %s\n", data_dir.c_str());
        return false;
    };
    o.on_ready = [&app] { setup_app(app); };
    o.on_call = [&app](desktop::PageCall call) { answer_call(app.state, std::move(call)); };
    o.on_close_request = [&app](std::string_view label) { return on_window_event(app, label); };
    o.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
        on_second_instance(app.state.window_host(), args, cwd, app.capture(bridge::CaptureSource::link));
    };
    o.on_exit = [&app] { app.state.mgr->save_tasks(); };

    desktop::Application desktop_app(std::move(o));
    if (auto ready = desktop_app.init_display(); !ready) fatal("运行 Velodra 失败: " + ready.error());
    auto handle = std::make_shared<DesktopAppHandle>(desktop_app);
    // The handle needs the application, so the state can only be filled now. The callbacks above
    // captured app by reference and will see it, provided this comes before run().
    app.state = HostState{mgr,
                          cell,
                          prefills,
                          handle,
                          std::make_shared<Runtime>(),
                          data_dir,
                          std::make_shared<tools::ToolEnv const>(tools::program_tool_env(data_dir, handle))};

    int code = desktop_app.run(app.launch_args);
    // The loop has ended, but yt-dlp runs in processes of its own that would outlive this one, so
    // they are killed before the exit.
    end_ytdlp_children(*mgr);
    // _Exit is not bound to flush stdio buffers, so pending output is written out here.
    std::fflush(nullptr);
    // Detached threads (the endpoint, task workers) are still running: no static destructors.
    std::_Exit(code);
}

}  // namespace vld::host

int main(int argc, char** argv) { vld::host::app_main(argc, argv); }
