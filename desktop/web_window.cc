/*
 * Builds the application's web windows and carries calls between their pages and the host.
 * build_web_window ties one content manager, one webview and one GTK window to a WebWindow record
 * kept in the application's map by label. A page call enters at on_page_message, which checks the
 * page's address and passes the call to the on_call callback or to host_operation; the answer
 * returns through a PageReply, possibly later. Other handlers keep navigation inside the
 * application and give frameless windows resize edges. The signal handlers share the record by raw
 * pointer, so on_destroy disconnects the webview's handlers before the record is freed.
 */
#include <cstdio>

#include "core/base/json.h"
#include "desktop/app_impl.h"
#include "desktop/main_thread.h"

namespace vld::desktop {

namespace {

// Width of the strip along each side of the webview that acts as a resize handle.
constexpr int kResizeBorder = 6;

// `value_json` must already be JSON text, since it is spliced in as it stands: "null" gives
// {"ok":true,"value":null}. Error text is plain, so envelope_error lets the JSON writer escape it.
std::string envelope_ok(std::string const& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }
std::string envelope_error(std::string const& text) { return dump_compact(json{{"ok", false}, {"error", text}}); }

// Sends one answer back to the page's promise, on the main thread. The answer is made in a context
// of our own: the one that carried the message is gone once the signal has returned.
PageReply make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    // The reply is used after the signal has returned, so it needs a reference of its own; Hold
    // gives it up.
    webkit_script_message_reply_ref(reply);
    struct Hold {
        WebKitScriptMessageReply* reply;
        JSCContext* ctx;
        ~Hold() {
            // The last owner of Hold may be on any thread, so the release is sent to the main
            // thread. The pointer is copied out because this object is gone by the time queued
            // work runs.
            auto* r = reply;
            run_on_main([r] { webkit_script_message_reply_unref(r); });
        }
    };
    // Made in place: a temporary Hold would give the reference up at once, and an answer that comes
    // after the signal has returned would find the reply gone (the page then sees undefined).
    auto hold = std::shared_ptr<Hold>(new Hold{reply, ctx});
    // On failure `value` must be a JSON string, as get_ref throws for other types. The body is
    // built on the answering thread; only the JSC and WebKit calls move to the main thread.
    auto send = [hold](bool ok, json const& value) {
        std::string body = ok ? envelope_ok(dump_compact(value)) : envelope_error(value.get_ref<std::string const&>());
        // Capturing `hold` again keeps the reply alive until the queued work has run, even if
        // every PageReply copy is dropped meanwhile.
        run_on_main([hold, body] {
            JSCValue* v = jsc_value_new_string(hold->ctx, body.c_str());
            webkit_script_message_reply_return_value(hold->reply, v);
            g_object_unref(v);
        });
    };
    return PageReply(std::move(send), "the call was dropped without an answer");
}

// substr shortens itself on a short string, so an address such as "x:" compares unequal without
// throwing.
bool is_web_uri(std::string_view uri) { return uri.substr(0, 7) == "http://" || uri.substr(0, 8) == "https://"; }

// Runs one built-in operation. Branches that produce a value, wait for the user or fail answer for
// themselves and return; the others fall through to the null answer at the end.
void host_operation(WebWindow& w, std::string const& name, json const& args, PageReply const& reply) {
    auto& app = *w.app;
    if (app.opts.allows && !app.opts.allows(w.label, name)) {
        reply.reject("the window `" + w.label + "` may not use " + name);
        return;
    }
    auto* win = GTK_WINDOW(w.window);
    if (name == "window.minimize") {
        gtk_window_iconify(win);
    } else if (name == "window.toggle_maximize") {
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
    } else if (name == "window.close") {
        // This asks for a close as the title bar button would, so on_delete can still keep the
        // window open.
        gtk_window_close(win);
    } else if (name == "window.is_maximized") {
        // gboolean is an int; the comparison makes the page receive true or false rather than a
        // number.
        reply.resolve(json(gtk_window_is_maximized(win) != FALSE));
        return;
    } else if (name == "window.start_dragging") {
        // The window manager needs the button, screen position and time of the press that began
        // the drag, which on_press recorded. Without a recorded press nothing moves, yet the page
        // still gets its null answer.
        if (w.press_button != 0)
            gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), static_cast<gint>(w.press_x),
                                       static_cast<gint>(w.press_y), w.press_time);
    } else if (name == "app.version") {
        reply.resolve(json(app.opts.app_version));
        return;
    } else if (name == "dialog.message") {
        // The page is answered once the box is shown, not when the user dismisses it.
        show_message_box(app, json_text(args, "text").value_or(""));
    } else if (name == "dialog.confirm") {
        // The callback keeps a copy of the reply and answers when the box is closed. Returning
        // here keeps the null answer below from being sent first.
        show_question_box(app, json_text(args, "text").value_or(""), [reply](bool ok) { reply.resolve(json(ok)); });
        return;
    } else if (name == "opener.open") {
        auto url = json_text(args, "url").value_or("");
        if (app.opts.opener_allows && !app.opts.opener_allows(url)) {
            reply.reject("the opener does not open " + url);
            return;
        }
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            std::string text = err ? err->message : "the opener failed";
            if (err) g_error_free(err);
            reply.reject(text);
            return;
        }
    } else {
        reply.reject("unknown host operation " + name);
        return;
    }
    reply.resolve(json(nullptr));
}

// Every path returns TRUE, which tells WebKit that the reply is taken care of, even when the
// answer comes later.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw_reply,
                         gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    // Made before any check, so that each early exit can reject and the page's promise does not
    // stay pending.
    auto reply = make_reply(raw_reply, w.app->reply_context);
    // Only the application's own pages may speak to the host; the check is on the page the webview
    // shows, which no other page can ever become (navigation away is refused below).
    char const* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !w.app->is_app_uri(uri)) {
        reply.reject("calls are accepted only from the application's own pages");
        return TRUE;
    }
    std::string text;
    // Pages send their call as JSON text. Any other type leaves `text` empty, which is not valid
    // JSON and is rejected below.
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    auto doc = read_json(text);
    if (!doc || !doc->value.is_object()) {
        reply.reject("a page call must be a JSON object");
        return TRUE;
    }
    auto const& msg = doc->value;
    auto kind = json_text(msg, "kind").value_or("");
    auto name = json_text(msg, "name").value_or("");
    // A call without arguments gets an empty object, so handlers need no separate case for it.
    json args = msg.contains("args") ? msg["args"] : json::object();
    if (kind == "invoke") {
        if (!w.app->opts.on_call) {
            reply.reject("no command handler");
            return TRUE;
        }
        // The handler gets its own copy of the reply and may answer after this function has
        // returned.
        w.app->opts.on_call(PageCall{w.label, name, std::move(args), reply});
    } else if (kind == "host") {
        host_operation(w, name, args, reply);
    } else {
        reply.reject("unknown call kind");
    }
    return TRUE;
}

// Pages of the application stay pages of the application: every frame may load only the app's
// scheme (and blank frames); web links that the user follows go to the system's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    // Other decisions, such as those about a response, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A request for a new window fails this test even for an application page, so it is never
    // loaded here.
    if (!new_window && (w.app->is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Only something the user did may open the browser. A clicked https link does; a page that
    // sets its location from a timer does not, and neither does a redirect.
    bool followed = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    webkit_navigation_action_is_user_gesture(action);
    if (is_web_uri(uri) && followed && !webkit_navigation_action_is_redirect(action)) {
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
            std::fprintf(stderr, "[desktop] opening %s: %s\n", uri.c_str(), err ? err->message : "failed");
            if (err) g_error_free(err);
        }
    }
    // Reached also after a link went to the browser: the webview itself must stay on its page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null means that no webview is created for a script's window.open.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE keeps the window open. FALSE, also the result when no callback is set, lets GTK destroy it,
// which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    auto& cb = w.app->opts.on_close_request;
    return cb && cb(w.label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    auto& windows = w->app->windows;
    auto it = windows.find(w->label);
    // The label alone is not enough: the entry is removed only if it holds this very record.
    if (it != windows.end() && it->second.get() == w) {
        // Keep the record alive until the signal has returned.
        auto owned = std::move(it->second);
        windows.erase(it);
        // The webview and its content manager may outlive the window for a moment; nothing of
        // theirs may reach the freed record.
        g_signal_handlers_disconnect_by_data(owned->content, owned.get());
        g_signal_handlers_disconnect_by_data(owned->view, owned.get());
        // Gives up the reference taken when build_web_window created the manager; the webview
        // holds its own.
        g_object_unref(owned->content);
        // Deletion waits for a later turn of the loop, so handlers still on the stack can finish
        // with the record. A raw pointer is captured because std::function needs a copyable
        // callable, which a unique_ptr capture would prevent.
        post_to_main([raw = owned.release()] { delete raw; });
    }
}

// Finds the resize edge under a point given in the webview's coordinates. Corners are tested first
// because a corner point also satisfies both side tests. In an 800 by 600 view, (3, 597) is left
// and bottom, so south-west; (400, 2) is north; (400, 300) gives nullopt.
std::optional<GdkWindowEdge> edge_at(WebWindow const& w, gdouble x, gdouble y) {
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
    bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

// Returns CSS cursor names, which GDK looks up in the cursor theme. The default case stands for
// the east edge.
char const* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        default:
            return "e-resize";
    }
}

// A decorated window is resized by its frame, and a maximized one has no edge to pull, so both
// leave the border strip to the page.
bool resize_edges_active(WebWindow const& w) {
    return w.frameless && w.resizable && !gtk_window_is_maximized(GTK_WINDOW(w.window));
}

// Connected before WebKit's own handlers, so a press on a frameless window's edge resizes it and
// never reaches the page.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    // GDK also sends separate double and triple press events after the plain ones; those are
    // passed on without being recorded.
    if (e->type != GDK_BUTTON_PRESS) return FALSE;
    // Recorded for every button and before the edge test, since window.start_dragging arrives
    // later as a page message with no event of its own.
    w.press_button = e->button;
    w.press_x = e->x_root;
    w.press_y = e->y_root;
    w.press_time = e->time;
    if (e->button == 1 && resize_edges_active(w)) {
        if (auto edge = edge_at(w, e->x, e->y)) {
            gtk_window_begin_resize_drag(GTK_WINDOW(w.window), *edge, static_cast<gint>(e->button),
                                         static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
            return TRUE;
        }
    }
    return FALSE;
}

// Shows the resize cursor over an active edge. Returning TRUE there keeps the motion from WebKit,
// which could otherwise set the page's cursor again; elsewhere the event passes through.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    if (!resize_edges_active(w)) return FALSE;
    auto edge = edge_at(w, e->x, e->y);
    if (!edge) return FALSE;
    auto* gdk = gtk_widget_get_window(widget);
    auto* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), cursor_name(*edge));
    gdk_window_set_cursor(gdk, cursor);
    // The cursor is null when the theme lacks the name; GDK then uses the parent window's cursor.
    if (cursor) g_object_unref(cursor);
    return TRUE;
}

// A dialog has neither a minimise nor a maximise button.
void on_realize(GtkWidget* widget, gpointer data) {
    auto& w = *static_cast<WebWindow*>(data);
    (void)w;
    auto funcs = static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE);
    // The GDK window exists only once the widget is realized, so this cannot be done while the
    // window is being built.
    gdk_window_set_functions(gtk_widget_get_window(widget), funcs);
}

// Adds a script that runs before the page's own scripts, in the top frame only and just for
// addresses matching `allow`, a null-terminated list. The manager keeps its own reference, hence
// the unref.
void add_script(WebKitUserContentManager* content, std::string const& source, char const* const* allow) {
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

// Creates a window on the main thread and starts loading its page. Handlers receive w.get(), which
// stays valid when the unique_ptr later moves into the map, because the record itself does not
// move.
Status build_web_window(Application::Impl& app, WindowOptions const& o) {
    auto w = std::make_unique<WebWindow>();
    w->app = &app;
    w->label = o.label;
    w->frameless = !o.decorations;
    w->resizable = o.resizable;

    // One content manager per webview: the handler that receives a call knows the calling window.
    w->content = webkit_user_content_manager_new();
    // Connected before the channel is registered, so no message can arrive without a handler.
    g_signal_connect(w->content, "script-message-with-reply-received::vld", G_CALLBACK(on_page_message), w.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "vld", nullptr)) {
        g_object_unref(w->content);
        return make_error("the page channel of `" + o.label + "` could not be registered");
    }
    std::string pattern = app.scheme_root() + "*";
    char const* allow[] = {pattern.c_str(), nullptr};
    // The label is written as a JSON string so that quotes in it are escaped: main becomes const
    // __vldLabel = "main";. Scripts run in the order added, so the transport comes before the API
    // and the extra scripts.
    add_script(w->content, "const __vldLabel = " + dump_compact(json(o.label)) + ";\n" + kPageTransportJs, allow);
    add_script(w->content, kPageApiJs, allow);
    for (auto const& extra : app.opts.page_scripts) add_script(w->content, extra, allow);

    // Both properties can be set only during construction, which is why the view is made with
    // g_object_new.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", w->content, nullptr));
    auto* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Plain pages without animation or video: drawing them on the CPU costs little, while the
    // compositor's GL context and layer buffers cost well over 100 MiB in the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_press), w.get());
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(on_motion), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_decorated(win, o.decorations);
    gtk_window_set_resizable(win, o.resizable);
    // GTK sizes a non-resizable window from its content and ignores the default size, so the
    // wanted size is requested on the webview instead.
    if (o.resizable) {
        gtk_window_set_default_size(win, o.width, o.height);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
    }
    if (o.min_size) {
        GdkGeometry geo{};
        geo.min_width = o.min_size->first;
        geo.min_height = o.min_size->second;
        gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (o.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // Only a window lacking both buttons becomes a dialog; with either one allowed it keeps the
    // normal type.
    if (!o.minimizable && !o.maximizable) {
        gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
        g_signal_connect(w->window, "realize", G_CALLBACK(on_realize), w.get());
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
    gtk_application_add_window(app.gtk, win);

    // Leading slashes are dropped so that "/index.html" and "index.html" load the same address.
    std::string page = o.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    webkit_web_view_load_uri(w->view, (app.scheme_root() + page).c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    // `w` is empty after the move into the map, so the pointer is saved for the last step.
    auto* raw = w.get();
    app.windows.emplace(o.label, std::move(w));
    // A window created hidden is already loading its page and can be shown later.
    if (o.visible) gtk_widget_show(raw->window);
    return ok_status();
}

}  // namespace vld::desktop
