// Window commands: the openers behind the pages' window buttons, and the start data a page takes.
#include "core/engine/rate_limiter.h"
#include "host/commands/commands.h"
#include "host/services/windows.h"

namespace vld::host::cmd {

// Window builds wait for the desktop's main loop, so the openers run on a blocking worker. Jobs
// are named before they are awaited (see Runtime::blocking).
namespace {

Reply null_or_error(Status const& st) {
    if (!st) return Error{st.error()};
    return json(nullptr);
}

// A progress window's page takes its start data once it listens to "task:update": the task is read
// again then, so that what happened between the opener and the page's listener is not lost. The
// task's own rate limit goes beside the snapshot for the speed tab.
void refresh_progress_start(Call& c, json& start) {
    auto it = start.find("taskId");
    if (it == start.end()) return;
    auto id = as_id(*it);
    if (!id) return;
    auto& mgr = c.mgr();
    start["snap"] = mgr.snapshot(*id).value_or(json(nullptr));
    auto task = mgr.http_task(*id);
    start["maxRate"] = task ? task->limiter->rate() : 0;
}

}  // namespace

Task<Reply> win_new_download(Call& c) {
    auto given = c.opt_value("prefill");
    auto& cell = c.settings();
    json prefill = given && given->is_object() ? std::move(*given) : json::object();
    std::uint32_t connections;
    std::string dir;
    {
        std::lock_guard lock(cell.m);
        connections = cell.value.default_connections;
        dir = cell.value.default_dir;
    }
    auto fill = [&](char const* key, json value) {
        auto it = prefill.find(key);
        if (it == prefill.end() || it->is_null()) prefill[key] = std::move(value);
    };
    fill("connections", connections);
    fill("dir", dir);
    auto job = [host = c.window_host(), prefill = std::move(prefill)] {
        return open_new_download_window(host, prefill);
    };
    auto st = co_await c.runtime().blocking(std::move(job));
    co_return null_or_error(st);
}

Reply win_take_prefill(Call& c) {
    auto& store = c.prefills();
    auto const& label = c.window_label();
    auto v = store.take(label);
    if (!v) return json(nullptr);
    if (label.starts_with(kProgressPrefix) && v->is_object()) refresh_progress_start(c, *v);
    return std::move(*v);
}

Task<Reply> win_open_progress(Call& c) {
    auto& mgr = c.mgr();
    auto id = c.id("taskId");
    json snap = mgr.snapshot(id).value_or(json(nullptr));
    auto job = [host = c.window_host(), id, snap = std::move(snap)] { return open_progress_window(host, id, snap); };
    auto st = co_await c.runtime().blocking(std::move(job));
    co_return null_or_error(st);
}

Task<Reply> win_open_quality(Call& c) {
    auto prefill = c.value("prefill");
    auto job = [host = c.window_host(), prefill = std::move(prefill)] { return open_quality_window(host, prefill); };
    auto st = co_await c.runtime().blocking(std::move(job));
    co_return null_or_error(st);
}

Task<Reply> win_open_dialog(Call& c) {
    auto kind = c.text("kind");
    json data = kind == "about" ? json{{"version", std::string(kAppVersion)}} : json::object();
    auto job = [host = c.window_host(), kind = std::move(kind), data = std::move(data)] {
        return open_dialog_window(host, kind, data);
    };
    auto st = co_await c.runtime().blocking(std::move(job));
    co_return null_or_error(st);
}

Task<Reply> win_open_settings(Call& c) {
    auto job = [host = c.window_host()] { return open_settings_window(host); };
    auto st = co_await c.runtime().blocking(std::move(job));
    co_return null_or_error(st);
}

}  // namespace vld::host::cmd
