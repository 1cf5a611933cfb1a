// Native dialogs, message boxes, clipboard and opener. Dialogs are shown without a nested main loop:
// the caller's thread waits for the answer while the main loop goes on.
#include <cstdio>
#include <future>

#include "core/base/text.h"
#include "desktop/app_impl.h"
#include "desktop/main_thread.h"

namespace vld::desktop {

namespace {

using Pick = std::optional<std::string>;

// Allocated on the heap for one dialog: run_picker creates it and takes the future,
// on_pick_response fills the promise and deletes it.
struct PickState {
    std::promise<Pick> answer;
};

// Runs on the main loop when the dialog is answered. Anything but an accept leaves `chosen` empty,
// so cancelling and closing both reach the caller as nullopt.
void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<PickState*>(data);
    Pick chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // GTK returns an allocated name in the file system's encoding, or null when the choice has
        // no local path. The name is converted to UTF-8 before it is freed.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = text::lossy_utf8(name);
            g_free(name);
        }
    }
    // This wakes the thread waiting in run_picker. Its future shares the result, so the promise
    // may be deleted right afterwards.
    state->answer.set_value(std::move(chosen));
    delete state;
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
}

// Builds the dialog on the main loop and waits here for the user's answer.
Pick run_picker(Application::Impl& app, std::function<GtkFileChooserNative*()> make) {
    // The answer arrives through the main loop, so waiting for it on the loop's own thread would
    // block for ever.
    if (on_main_thread()) {
        std::fprintf(stderr, "[desktop] a file dialog was asked for on the main thread; refused\n");
        return std::nullopt;
    }
    if (!app.alive.load()) return std::nullopt;
    auto* state = new PickState;
    auto answer = state->answer.get_future();
    // From here the queued work, and then the response handler, own `state`; this thread keeps
    // only the future.
    run_on_main([state, make = std::move(make)] {
        auto* dialog = make();
        g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return answer.get();
}

// Only the OK response counts as true, so cancelling or closing the box reports false. `done` is
// empty for a plain message and calling an empty std::function throws, hence the test.
void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* done = static_cast<std::function<void(bool)>*>(data);
    if (*done) (*done)(response == GTK_RESPONSE_OK);
    delete done;
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Must run on the main thread. It returns as soon as the box is shown; the answer comes later
// through `done`.
void show_box(Application::Impl& app, std::string const& text, bool question, std::function<void(bool)> done) {
    auto* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                       question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                       question ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", text.c_str());
    // The pages' questions say what "确定" and "取消" do, so the buttons carry those words whatever
    // the system's language.
    if (question)
        gtk_dialog_add_buttons(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), app.opts.app_name.c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    // The signal carries one raw pointer, so the callback moves to the heap and on_box_response
    // deletes it.
    g_signal_connect(box, "response", G_CALLBACK(on_box_response), new std::function<void(bool)>(std::move(done)));
    gtk_widget_show(box);
}

// GTK passes null when the clipboard holds no text, an image for instance; the cached text then
// becomes empty.
void on_clipboard_text(GtkClipboard*, gchar const* text, gpointer data) {
    auto* app = static_cast<Application::Impl*>(data);
    app->clipboard_text = text ? text : "";
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    gtk_clipboard_request_text(clipboard, on_clipboard_text, data);
}

}  // namespace

void show_message_box(Application::Impl& app, std::string const& text) { show_box(app, text, false, {}); }

void show_question_box(Application::Impl& app, std::string const& text, std::function<void(bool)> done) {
    show_box(app, text, true, std::move(done));
}

// Keeps `clipboard_text` current: the request at the end fetches what was there before the signal
// was connected, and each owner change fetches again. clipboard_read on the main thread relies on
// this copy.
void Application::Impl::watch_clipboard() {
    auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    g_signal_connect(clipboard, "owner-change", G_CALLBACK(on_owner_change), this);
    gtk_clipboard_request_text(clipboard, on_clipboard_text, this);
}

std::optional<std::string> Application::pick_folder() {
    return run_picker(*impl_, [] {
        return gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    });
}

std::optional<std::string> Application::pick_save_path(std::string const& proposed_name,
                                                       std::optional<std::string> const& start_dir) {
    return run_picker(*impl_, [proposed_name, start_dir] {
        auto* d = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(d);
        // GTK 3 does not ask before an existing file is chosen unless told to.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (start_dir) gtk_file_chooser_set_current_folder(chooser, start_dir->c_str());
        gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
        return d;
    });
}

std::optional<std::string> Application::pick_open_file(std::string const& title,
                                                       std::vector<FileFilter> const& filters) {
    return run_picker(*impl_, [title, filters] {
        auto* d = gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        for (auto const& f : filters) {
            auto* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Patterns in one filter are alternatives: with "*.json" and "*.txt", a file matching
            // either is listed.
            for (auto const& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
        }
        return d;
    });
}

void Application::message_box(std::string const& text) {
    if (!impl_->alive.load()) return;
    run_on_main([impl = impl_.get(), text] { show_message_box(*impl, text); });
}

std::string Application::clipboard_read() {
    // The main thread cannot wait for its own loop to deliver the text, so it gets the cached
    // copy.
    if (on_main_thread()) return impl_->clipboard_text;
    if (!impl_->alive.load()) return {};
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    run_on_main([answer] {
        // The C callback takes a single pointer, so a heap-held shared_ptr keeps the promise alive
        // until the text arrives, and the callback deletes it.
        auto* holder = new std::shared_ptr<std::promise<std::string>>(answer);
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, gchar const* text, gpointer data) {
                auto* h = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
                (*h)->set_value(text ? text : "");
                delete h;
            },
            holder);
    });
    return got.get();
}

bool Application::clipboard_write(std::string const& text) {
    if (!impl_->alive.load()) return false;
    return call_on_main([impl = impl_.get(), text] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
        // Updating the cache here lets a read on the main thread see the new text at once, without
        // waiting for the owner-change round trip.
        impl->clipboard_text = text;
        return true;
    });
}

Status Application::open_uri(std::string const& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return ok_status();
    std::string text = err ? err->message : "the opener failed";
    if (err) g_error_free(err);
    return make_error(text);
}

Status Application::open_path(std::string const& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    return open_uri(text);
}

}  // namespace vld::desktop
