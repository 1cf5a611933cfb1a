/*
 * Runs the GTK application around a set of labelled webview windows and serves their pages from a
 * private URI scheme. run() enters the loop; the startup signal leads to start(), which prepares
 * WebKit, builds the configured windows and reports readiness. The public window methods may come
 * from other threads, so they carry their work to the main thread, where the window map is read.
 * The alive flag is true only between a successful start and the end of the loop, and most of
 * these methods give up at once when it is false.
 */
#include <cstdio>
#include <mutex>

#include "core/base/json.h"
#include "desktop/app_impl.h"
#include "desktop/main_thread.h"

namespace vld::desktop {

bool Application::Impl::is_app_uri(std::string_view uri) const {
    auto root = scheme_root();
    return uri.substr(0, root.size()) == root;
}

WebWindow* Application::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    // The map keeps ownership, so the pointer is good only while the window stays in it; look it
    // up again in each main-thread task instead of storing it.
    return it == windows.end() ? nullptr : it->second.get();
}

namespace {

// The same text for every event, with the event as its arguments: a new script per event would
// leave the web process a few KB that it never gives back.
constexpr char kDeliverEvent[] =
    "if (window.__VLD_TRANSPORT__) window.__VLD_TRANSPORT__.deliver(event, JSON.parse(payload));";

}  // namespace

void Application::Impl::deliver(std::string const& event, std::string const& payload_json) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // A GVariant string must be UTF-8; so is JSON as the host writes it, this only keeps a stray
    // byte from taking the event down.
    auto text = [](std::string const& s) {
        if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return g_variant_new_string(s.c_str());
        gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
        // The variant takes over the buffer that g_utf8_make_valid allocated, so it must not be
        // freed here.
        return g_variant_new_take_string(valid);
    };
    g_variant_builder_add(&args, "{sv}", "event", text(event));
    g_variant_builder_add(&args, "{sv}", "payload", text(payload_json));
    // A new variant has a floating reference that the first call would consume. Sinking it gives
    // this method a reference of its own, so the same arguments can go to several windows until
    // the unref below.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    for (auto& [label, w] : windows) {
        // Without an allows callback, no window is filtered out here.
        if (opts.allows && !opts.allows(label, "event.listen")) continue;
        char const* uri = webkit_web_view_get_uri(w->view);
        // A window that has loaded nothing yet, or shows a page from outside the scheme, gets no
        // events.
        if (!uri || !is_app_uri(uri)) continue;
        webkit_web_view_call_async_javascript_function(w->view, kDeliverEvent, -1, arguments, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }
    g_variant_unref(arguments);
}

namespace {

// The raw path of a scheme address: what follows the authority, up to the query or fragment.
std::string raw_path_of(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return "/";
    auto rest = uri.substr(scheme_end + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    rest = rest.substr(slash);
    auto end = rest.find_first_of("?#");
    return std::string(rest.substr(0, end));
}

std::string host_of(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = uri.substr(scheme_end + 3);
    // When no delimiter follows, find_first_of returns npos and substr takes the rest. A port
    // would stay part of the result.
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<Application::Impl*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // Starts as a failure, so a foreign host or an absent serve callback ends in the same error
    // reply as a missing asset.
    Result<PageAsset> asset = make_error("asset not found");
    if (host_of(uri) == "localhost" && app->opts.serve) asset = app->opts.serve(raw_path_of(uri));
    if (!asset) {
        GError* err = g_error_new_literal(g_quark_from_static_string("vld-scheme"), 404, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // g_bytes_new copies the data, which lets WebKit read the stream after this function has
    // returned and the asset is gone.
    auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_startup(GApplication* gapp, gpointer data) { static_cast<Application::Impl*>(data)->start(gapp); }

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
    auto* app = static_cast<Application::Impl*>(data);
    // The first process gets this signal for its own command line as well; startup has already
    // done its work, so only invocations from another process are forwarded.
    if (!g_application_command_line_get_is_remote(cmdline)) return 0;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    char const* cwd = g_application_command_line_get_cwd(cmdline);
    if (app->opts.on_second_instance) app->opts.on_second_instance(std::move(args), cwd ? cwd : "");
    // This value travels back to the second process as its exit status.
    return 0;
}

void on_shutdown(GApplication*, gpointer data) {
    auto* app = static_cast<Application::Impl*>(data);
    // Cleared before on_exit, so threads that on_exit may be waiting for find the flag false and
    // do not queue new blocking calls to a loop that is ending.
    app->alive.store(false);
    // primary is false again when on_primary refused the start, so on_exit does not run in that
    // case.
    if (app->primary && app->opts.on_exit) app->opts.on_exit();
}

}  // namespace

void Application::Impl::start(GApplication* gapp) {
    primary = true;
    if (opts.on_primary && !opts.on_primary()) {
        // The nonzero code is what makes run() return 1 here, as primary no longer marks this
        // process as the running instance.
        exit_code = 1;
        primary = false;
        g_application_quit(gapp);
        return;
    }
    alive.store(true);
    // Without this hold GApplication would end by itself once nothing keeps it in use; with it,
    // the loop goes on with no window open until a quit.
    g_application_hold(gapp);

    auto* data = webkit_website_data_manager_new("base-data-directory", opts.page_data_dir.c_str(),
                                                 "base-cache-directory", opts.page_cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    reply_context = jsc_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Must come before the windows are built, because their first page may already use the scheme.
    // The handler keeps a bare pointer to this Impl, which therefore has to outlive the requests.
    webkit_web_context_register_uri_scheme(context, opts.scheme.c_str(), on_scheme_request, this, nullptr);

    if (opts.icon_png) {
        auto* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(opts.icon_png->data()),
                                    opts.icon_png->size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the pixbuf and GTK takes its own references, so only the list node
            // is freed below.
            if (auto* pix = gdk_pixbuf_loader_get_pixbuf(loader)) {
                GList* icons = g_list_append(nullptr, pix);
                gtk_window_set_default_icon_list(icons);
                g_list_free(icons);
            }
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    watch_clipboard();
    for (auto const& w : opts.windows) {
        auto built = build(w);
        // One window that cannot be built is reported and skipped; the others and on_ready still
        // follow.
        if (!built) std::fprintf(stderr, "[desktop] window %s: %s\n", w.label.c_str(), built.error().c_str());
    }
    if (opts.on_ready) opts.on_ready();
}

Status Application::Impl::build(WindowOptions const& o) {
    if (find(o.label)) return make_error("a window with the label `" + o.label + "` already exists");
    return build_web_window(*this, o);
}

Application::Application(AppOptions options) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(options); }

Application::~Application() {
    if (impl_->gtk) g_object_unref(impl_->gtk);
}

Status Application::init_display() {
    // gtk_init_check reports a missing display, where gtk_init would end the process.
    if (gtk_init_check(nullptr, nullptr)) return ok_status();
    return make_error("cannot open display");
}

int Application::run(std::vector<std::string> const& args) {
    bind_main_thread();
    // This flag sends the arguments of every start to the command-line signal of the primary
    // instance, which is how a second start reaches on_second_instance.
    auto* gtk = gtk_application_new(impl_->opts.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    impl_->gtk = gtk;
    g_signal_connect(gtk, "startup", G_CALLBACK(on_startup), impl_.get());
    g_signal_connect(gtk, "command-line", G_CALLBACK(on_command_line), impl_.get());
    g_signal_connect(gtk, "shutdown", G_CALLBACK(on_shutdown), impl_.get());
    std::vector<char*> argv;
    // GApplication wants writable char pointers. They point into this copy, so it must stay
    // unchanged until g_application_run returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(gtk), static_cast<int>(copy.size()), argv.data());
    impl_->alive.store(false);
    // The running instance ends with the code it was asked for; a second start with the one the
    // running instance gave it.
    if (impl_->primary || impl_->exit_code != 0) return impl_->exit_code;
    return status;
}

void Application::emit(std::string_view event, std::string const& payload_json) {
    if (!impl_->alive.load()) return;
    // The event name is copied because the caller's view may be gone when the task runs. Nothing
    // is awaited, so emit does not report whether a page received it.
    run_on_main([impl = impl_.get(), event = std::string(event), payload_json] { impl->deliver(event, payload_json); });
}

bool Application::has_window(std::string_view label) const {
    if (!impl_->alive.load()) return false;
    // Waits for the main thread's answer, unlike the window commands below, which only post their
    // work.
    return call_on_main([impl = impl_.get(), label = std::string(label)] { return impl->find(label) != nullptr; });
}

Status Application::build_window(WindowOptions const& options) {
    if (!impl_->alive.load()) return make_error("the application is not running");
    return call_on_main([impl = impl_.get(), options] { return impl->build(options); });
}

namespace {

template <class F>
void with_window(Application::Impl* impl, std::string_view label, F f) {
    if (!impl->alive.load()) return;
    run_on_main([impl, label = std::string(label), f] {
        // The label is resolved when the task runs, so a window closed in the meantime is skipped
        // silently.
        if (auto* w = impl->find(label)) f(*w);
    });
}

}  // namespace

void Application::unminimize_window(std::string_view label) {
    with_window(impl_.get(), label, [](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void Application::show_window(std::string_view label) {
    with_window(impl_.get(), label, [](WebWindow& w) { gtk_widget_show(w.window); });
}

void Application::hide_window(std::string_view label) {
    with_window(impl_.get(), label, [](WebWindow& w) { gtk_widget_hide(w.window); });
}

void Application::focus_window(std::string_view label) {
    with_window(impl_.get(), label, [](WebWindow& w) {
        gtk_window_present_with_time(GTK_WINDOW(w.window), GDK_CURRENT_TIME);
        // Presenting the window does not pick a widget inside it; the grab sends the keys to the
        // page.
        gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
}

void Application::set_always_on_top(std::string_view label, bool on) {
    with_window(impl_.get(), label, [on](WebWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
}

void Application::close_window(std::string_view label) {
    // Takes the same delete-event route as a close by the user, so a handler of that event can
    // still cancel it.
    with_window(impl_.get(), label, [](WebWindow& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

bool Application::window_visible(std::string_view label) const {
    if (!impl_->alive.load()) return false;
    return call_on_main([impl = impl_.get(), label = std::string(label)] {
        auto* w = impl->find(label);
        return w && gtk_widget_get_mapped(w->window);
    });
}

std::string Application::window_uri(std::string_view label) const {
    if (!impl_->alive.load()) return {};
    return call_on_main([impl = impl_.get(), label = std::string(label)] {
        auto* w = impl->find(label);
        char const* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
        // The address belongs to the web view, so it is copied on the main thread before
        // returning.
        return std::string(uri ? uri : "");
    });
}

void Application::exit(int code) {
    run_on_main([impl = impl_.get(), code] {
        // Stored before the quit because run() reads it once the loop has returned. There is no
        // alive check, so a call during start-up is accepted too.
        impl->exit_code = code;
        if (impl->gtk) g_application_quit(G_APPLICATION(impl->gtk));
    });
}

}  // namespace vld::desktop
