// Dialogs, clipboard and opener: what a page cannot do by itself.
#include "core/base/text.h"
#include "host/commands/commands.h"

namespace vld::host::cmd {

namespace {

// A cancelled dialog is a success with null, not an error. JSON strings must be UTF-8 while a path
// may hold other bytes, hence the conversion.
json path_or_null(std::optional<std::string> const& path) {
    if (!path) return json(nullptr);
    return json(text::lossy_utf8(*path));
}

}  // namespace

Task<Reply> choose_dir(Call& c) {
    auto app = c.state().app;
    // Called only for its check: without an app it throws here, before the job uses the captured
    // pointer.
    c.app();
    auto job = [app] { return app->pick_folder(); };
    auto chosen = co_await c.runtime().blocking(std::move(job));
    co_return path_or_null(chosen);
}

Task<Reply> choose_save_as(Call& c) {
    auto app = c.state().app;
    c.app();
    auto& cell = c.settings();
    auto name = c.text("name");
    std::optional<std::string> start_dir;
    {
        // The lock covers just this copy and is released before the co_await, so an open dialog
        // never blocks the settings.
        std::lock_guard lock(cell.m);
        if (!cell.value.default_dir.empty()) start_dir = cell.value.default_dir;
    }
    auto job = [app, name, start_dir] { return app->pick_save_path(name, start_dir); };
    auto chosen = co_await c.runtime().blocking(std::move(job));
    co_return path_or_null(chosen);
}

Reply clipboard_read(Call& c) { return json(c.app().clipboard_read()); }

Reply clipboard_write(Call& c) {
    auto& app = c.app();
    // A failed write resolves with false instead of rejecting.
    return json(app.clipboard_write(c.text("text")));
}

Reply open_path(Call& c) {
    auto& app = c.app();
    auto st = app.open_path(c.text("path"));
    if (!st) return Error{st.error()};
    return json(nullptr);
}

Reply open_url(Call& c) {
    auto& app = c.app();
    auto url = c.text("url");
    if (!url.starts_with("http://") && !url.starts_with("https://")) return make_error("只允许打开网页链接");
    auto st = app.open_url(url);
    if (!st) return Error{st.error()};
    return json(nullptr);
}

}  // namespace vld::host::cmd
