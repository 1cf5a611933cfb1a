// Task commands: adding, pausing, resuming, removing and listing downloads, and the few answers
// about links, tools, version and quitting.
#include <algorithm>

#include "core/base/text.h"
#include "core/net/link_normalize.h"
#include "core/tools/tool_paths.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "host/commands/commands.h"

namespace vld::host::cmd {

namespace {

constexpr std::string_view kNoIdLeft = "任务编号已用尽，无法添加新任务";

// The manager answers 0 when every id is taken. A new task is answered once the list that holds it
// is on disk, so a crash right after the answer keeps it; adds meanwhile share that write.
Reply added(Call& c, std::uint64_t id) {
    if (id == 0) return Error{std::string(kNoIdLeft)};
    c.answer_after_save();
    return json(id);
}

}  // namespace

Reply app_version(Call&) { return json(std::string(kAppVersion)); }

Reply download_add(Call& c) {
    auto& mgr = c.mgr();
    manager::AddHttpOptions o;
    o.url = c.text("url");
    o.dir = c.text("dir");
    o.filename = c.opt_text("filename");
    o.connections = c.opt_count("connections");
    if (auto refused = manager::link_scheme_error(o.url)) return Error{std::move(*refused)};
    o.dir = manager::task_dir(o.dir, c.settings().copy());
    return added(c, mgr.add_http(o));
}

Reply download_pause(Call& c) {
    auto& mgr = c.mgr();
    mgr.pause_task(c.id("id"));
    return json(nullptr);
}

Reply download_resume(Call& c) {
    auto& mgr = c.mgr();
    mgr.resume_task(c.id("id"));
    return json(nullptr);
}

Reply download_set_rate(Call& c) {
    auto& mgr = c.mgr();
    auto id = c.id("id");
    mgr.set_task_rate(id, c.id("maxRate"));
    return json(nullptr);
}

Reply download_remove(Call& c) {
    auto& mgr = c.mgr();
    auto& app = c.app();
    auto id = c.id("id");
    bool delete_file = c.flag("deleteFile");
    mgr.remove_task(id, delete_file);
    app.emit("task:remove", json{{"id", id}});
    auto label = progress_label(id);
    if (app.has_window(label)) app.close_window(label);
    return json(nullptr);
}

Reply download_list(Call& c) { return c.mgr().list_tasks(); }

Reply default_download_dir(Call& c) {
    std::string dir;
    {
        auto& cell = c.settings();
        std::lock_guard lock(cell.m);
        dir = cell.value.default_dir;
    }
    if (dir.empty()) dir = settings::system_download_dir();
    return json(dir);
}

Reply tasks_add(Call& c) {
    auto& mgr = c.mgr();
    auto st = c.settings().copy();
    auto opts = c.value("opts");
    auto plan = plan_task_add(opts, st, c.data_dir());
    if (!plan) return Error{plan.error()};
    if (plan->video) return added(c, mgr.add_ytdlp(plan->ytdlp));
    return added(c, mgr.add_http(plan->http));
}

Reply tasks_remove_all(Call& c) {
    auto& mgr = c.mgr();
    auto& app = c.app();
    bool delete_file = c.flag("deleteFile");
    auto snaps = mgr.list_tasks();
    std::vector<std::uint64_t> http_ids, video_ids;
    for (auto const& s : snaps) {
        if (!s.is_object()) continue;
        auto it = s.find("id");
        if (it == s.end()) continue;
        auto id = as_id(*it);
        if (!id) continue;
        auto label = progress_label(*id);
        if (app.has_window(label)) app.close_window(label);
        auto kind = json_text(s, "kind");
        (kind && *kind == "http" ? http_ids : video_ids).push_back(*id);
    }
    // The snapshots come sorted by id, which is also the order of each of the manager's maps.
    for (auto id : http_ids) mgr.remove_task(id, delete_file);
    for (auto id : video_ids) mgr.remove_task(id, delete_file);
    return json(nullptr);
}

Reply is_ytdlp(Call& c) { return json(video::is_ytdlp_link(c.text("url"))); }

Reply kernel_ready(Call& c) { return json(tools::kernel_ready_check(c.data_dir())); }

Reply app_quit(Call& c) {
    auto& mgr = c.mgr();
    auto& app = c.app();
    mgr.save_tasks();
    app.exit(0);
    return json(nullptr);
}

Reply ytdlp_build_selector(Call& c) { return json(video::ytdlp_build_selector(c.text("choice"))); }

}  // namespace vld::host::cmd
