/*
 * Keeps HTTP and video tasks in two maps and turns requests to add, pause, resume or remove them
 * into status changes. Adding and resuming queue the id, mark it for the next save and send the
 * task as an event; a scheduling pass then follows. Pausing, resuming and removing fetch the task
 * under its map lock and change it after that lock is released, while the shared pointer keeps the
 * object alive. The event sink, proxy, client and runners sit behind small locks separate from the
 * maps, so they can be replaced while tasks run.
 */
#include "core/manager/manager.h"

#include <algorithm>
#include <limits>

#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/resume_record.h"
#include "core/net/link_normalize.h"

namespace vld::manager {

namespace {

std::uint32_t clamp_connections(std::uint32_t n) { return std::clamp<std::uint32_t>(n, 1, engine::kMaxConnections); }

// A list this long costs the process enough (a few KB a task with its text) to hand its pages back.
constexpr std::size_t kLongList = 1000;

}  // namespace

void Manager::set_app(std::shared_ptr<EventSink> app) {
    MutexLock lock(app_m_);
    app_ = std::move(app);
}

std::shared_ptr<EventSink> Manager::app() const {
    MutexLock lock(app_m_);
    return app_;
}

void Manager::set_ytdlp_runner(YtdlpRunner runner) {
    MutexLock lock(runner_m_);
    ytdlp_runner_ = std::move(runner);
}

void Manager::set_http_runner(HttpRunner runner) {
    MutexLock lock(runner_m_);
    http_runner_ = std::move(runner);
}

// Lock-free, since adds may come from several threads. If two callers both read 7, one moves the
// counter to 8 and gets 7; the other's failed exchange reloads next with 8 and it tries again,
// checking for 0 first.
std::optional<std::uint64_t> Manager::take_id() {
    auto next = next_id_.load();
    for (;;) {
        if (next == 0) return std::nullopt;
        // The last id leaves the counter at 0: no id is left, and none wraps onto a task in the list.
        auto after = next == std::numeric_limits<std::uint64_t>::max() ? 0 : next + 1;
        if (next_id_.compare_exchange_weak(next, after)) return next;
    }
}

std::uint64_t Manager::add_http(AddHttpOptions const& o) {
    auto id = take_id();
    if (!id) return 0;
    auto connections = clamp_connections(o.connections.value_or(8));
    std::string filename = o.filename ? engine::safe_file_name(*o.filename) : std::string();
    auto status = o.start_paused ? engine::TaskStatus::Paused : engine::TaskStatus::Queued;
    // One form of the link from here on: the transfer, the naming and the host checks all read it.
    std::string url = net::normalize_link(o.url).value_or(o.url);
    auto task =
        engine::new_task(*id, std::move(url), o.dir, std::move(filename), connections, o.headers, o.max_rate, status);
    // Built before the task enters the map, so no thread that finds it there can see it half set
    // up.
    task->file_headers = file_headers_object(task->headers);
    {
        MutexLock lock(http_m_);
        http_tasks_[*id] = task;
    }
    // Queued after the insertion: a pass takes an id out of the queue, so one that came before its
    // task was in the map could be used up without a start.
    if (status == engine::TaskStatus::Queued) enqueue(*id);
    // Marked before the save is requested, because saves other than the full one look just at
    // marked tasks and those with a live run.
    mark_changed(*id);
    engine::emit_task_update(app().get(), *task);
    request_save();
    schedule();
    return *id;
}

std::uint64_t Manager::add_ytdlp(AddYtdlpOptions const& o) {
    auto taken = take_id();
    if (!taken) return 0;
    std::uint64_t id = *taken;
    std::optional<std::string> filename;
    if (o.filename) filename = engine::safe_file_name(*o.filename);
    auto task = std::make_shared<video::YtdlpTask>(id, o.url, o.dir, std::move(filename), o.format_selector, o.headers,
                                                   o.cookie_file);
    if (o.title) {
        MutexLock lock(task->title_m);
        task->title = *o.title;
    }
    // The status is settled before the map shows the task to other threads; a task added paused
    // also stays out of the queue until it is resumed.
    task->status.store(o.start_paused ? engine::TaskStatus::Paused : engine::TaskStatus::Queued);
    auto headers = file_headers_object(task->headers);
    {
        // The task and its headers go in under one lock, so a reader holding it finds both or
        // neither.
        MutexLock lock(ytdlp_m_);
        ytdlp_tasks_[id] = task;
        video_file_headers_[id] = std::move(headers);
    }
    if (!o.start_paused) enqueue(id);
    mark_changed(id);
    emit_task_json(video::ytdlp_task_to_json(*task));
    request_save();
    schedule();
    return id;
}

json Manager::list_tasks() const {
    json out = json::array();
    {
        MutexLock lock(http_m_);
        for (auto const& [id, t] : http_tasks_) out.push_back(engine::task_to_json(*t));
    }
    {
        MutexLock lock(ytdlp_m_);
        for (auto const& [id, t] : ytdlp_tasks_) out.push_back(video::ytdlp_task_to_json(*t));
    }
    // Each map is in id order but the ids are shared out between them: HTTP tasks 1 and 4 and
    // video tasks 2 and 3 arrive as 1, 4, 2, 3 and leave as 1, 2, 3, 4.
    std::stable_sort(out.begin(), out.end(),
                     [](json const& a, json const& b) { return task_id_of(a) < task_id_of(b); });
    if (out.size() >= kLongList) trim_in_ticks_.store(2);
    return out;
}

std::optional<json> Manager::snapshot(std::uint64_t id) const {
    if (auto t = http_task(id)) return engine::task_to_json(*t);
    if (auto v = ytdlp_task(id)) return video::ytdlp_task_to_json(*v);
    return std::nullopt;
}

void Manager::pause_task(std::uint64_t id) {
    if (auto t = http_task(id)) {
        // A task in any other state, such as a finished one, fails the transition and is neither
        // changed nor announced.
        if (t->status.transition_any(
                {engine::TaskStatus::Connecting, engine::TaskStatus::Downloading, engine::TaskStatus::Queued},
                engine::TaskStatus::Paused)) {
            t->speed.store(0);
            bool has_segments;
            {
                MutexLock lock(t->segments_m);
                has_segments = !t->segments.empty();
            }
            // Without segments there is no position to record, so no resume record is written.
            if (has_segments) engine::save_resume_state(*t);
            engine::emit_task_update(app().get(), *t);
        }
    } else if (auto v = ytdlp_task(id)) {
        // A queued task has no process to kill. If it leaves Queued between the two attempts, the
        // second one catches it in its new state.
        if (v->status.transition(engine::TaskStatus::Queued, engine::TaskStatus::Paused)) {
            emit_task_json(video::ytdlp_task_to_json(*v));
        } else if (v->status.transition_any(
                       {engine::TaskStatus::Connecting, engine::TaskStatus::Downloading, engine::TaskStatus::Merging},
                       engine::TaskStatus::Paused)) {
            v->speed.store(0);
            // Killed after the status change, so whoever sees the process end finds the task
            // already paused.
            v->kill_process();
            emit_task_json(video::ytdlp_task_to_json(*v));
        }
    }
    save_tasks();
    schedule();
}

void Manager::resume_task(std::uint64_t id) {
    if (auto t = http_task(id)) {
        bool resumed;
        {
            // The status and the error change under one lock, so a reader holding error_m does not
            // meet a queued task that still carries its old error. The error goes just when the
            // transition succeeded.
            MutexLock lock(t->error_m);
            resumed = t->status.transition_any({engine::TaskStatus::Paused, engine::TaskStatus::Error},
                                               engine::TaskStatus::Queued);
            if (resumed) t->error.reset();
        }
        if (resumed) {
            enqueue(id);
            mark_changed(id);
            engine::emit_task_update(app().get(), *t);
        }
    } else if (auto v = ytdlp_task(id)) {
        if (v->status.transition_any({engine::TaskStatus::Paused, engine::TaskStatus::Error},
                                     engine::TaskStatus::Queued)) {
            enqueue(id);
            // No save is requested here; the mark has the next one pick the change up.
            mark_changed(id);
            emit_task_json(video::ytdlp_task_to_json(*v));
        }
    }
    schedule();
}

bool Manager::set_task_rate(std::uint64_t id, std::uint64_t rate) {
    auto t = http_task(id);
    if (!t) return false;
    // The limiter belongs to the task, not to a run, so the new rate needs no restart.
    t->limiter->set_rate(rate);
    save_tasks();
    return true;
}

// Takes the task out of its map first, so later lookups miss it, then ends it and deals with its
// files. An id in neither map changes no task, though the save and the pass still run.
void Manager::remove_task(std::uint64_t id, bool delete_files) {
    engine::HttpTaskPtr t;
    {
        MutexLock lock(http_m_);
        if (auto it = http_tasks_.find(id); it != http_tasks_.end()) {
            t = it->second;
            http_tasks_.erase(it);
        }
    }
    if (t) {
        {
            // Waits for an emission in progress under emit_m; one that checks removed under the
            // same lock afterwards stays silent.
            MutexLock lock(t->emit_m);
            t->removed.store(true);
        }
        t->status.store(engine::TaskStatus::Error);
        bool now;
        {
            // Looking for a live run and leaving it the delete request happen under one hold of
            // life_m. With the lock let go in between, the run could end after the look and never
            // see the request.
            MutexLock lock(t->life_m);
            now = !t->live_run.load();
            if (!now) t->delete_files_on_exit = delete_files;
        }
        // With a live run, the run deletes once its workers have let go of the file.
        if (now) {
            if (delete_files && !later_task_has_file(*t)) engine::delete_task_files(*t);
            // Released after the deletion, so a new task cannot claim the name while the old files
            // are still being deleted.
            engine::name_reservations().release(t->id);
        }
    } else {
        video::YtdlpTaskPtr v;
        {
            MutexLock lock(ytdlp_m_);
            if (auto it = ytdlp_tasks_.find(id); it != ytdlp_tasks_.end()) {
                v = it->second;
                ytdlp_tasks_.erase(it);
                video_file_headers_.erase(id);
            }
        }
        if (v) {
            {
                // The runner emits under this lock, so no update can follow the removal.
                MutexLock lock(v->emit_m);
                v->removed.store(true);
            }
            v->status.store(engine::TaskStatus::Error);
            v->set_error(std::string("cancelled"));
            v->kill_process();
            // The work folder goes even when the files are to be kept.
            if (delete_files)
                v->delete_own_files();
            else
                v->delete_work_folder();
        }
    }
    save_tasks();
    schedule();
}

// Compares full paths with those of higher ids only: for task 5 in a list of 3, 5 and 9, just 9 is
// checked. A task without a name yet has no file to share. Takes http_m_, so the caller must not
// hold it.
bool Manager::later_task_has_file(engine::HttpTask const& task) const {
    auto name = task.get_filename();
    if (name.empty()) return false;
    auto path = task_file_path(task);
    MutexLock lock(http_m_);
    for (auto it = http_tasks_.upper_bound(task.id); it != http_tasks_.end(); ++it)
        if (task_file_path(*it->second) == path) return true;
    return false;
}

std::optional<std::string> Manager::proxy() const {
    MutexLock lock(proxy_m_);
    return proxy_;
}

void Manager::set_proxy(std::optional<std::string> p) {
    MutexLock lock(proxy_m_);
    proxy_ = std::move(p);
}

net::ClientHandle Manager::client() const {
    MutexLock lock(client_m_);
    return client_;
}

void Manager::set_client(net::ClientHandle c) {
    MutexLock lock(client_m_);
    client_ = std::move(c);
}

void Manager::emit_task_json(json const& snapshot) const { emit("task:update", snapshot); }

void Manager::emit(std::string_view event, json const& payload) const {
    // Works on its own copy of the pointer: app_m_ is free during the call, and the sink outlives
    // it even if set_app replaces it meanwhile.
    auto a = app();
    if (!a) return;
    try {
        a->emit(event, payload);
    } catch (...) {
        // A failed emission is ignored.
    }
}

engine::HttpTaskPtr Manager::http_task(std::uint64_t id) const {
    MutexLock lock(http_m_);
    auto it = http_tasks_.find(id);
    return it == http_tasks_.end() ? nullptr : it->second;
}

// Null when the id is unknown or removed. A task returned here may leave the map at any moment, so
// the pointer does not prove it is still listed.
video::YtdlpTaskPtr Manager::ytdlp_task(std::uint64_t id) const {
    MutexLock lock(ytdlp_m_);
    auto it = ytdlp_tasks_.find(id);
    return it == ytdlp_tasks_.end() ? nullptr : it->second;
}

std::size_t Manager::live_runs() const {
    MutexLock lock(runs_m_);
    return live_runs_;
}

bool Manager::wait_idle(std::chrono::milliseconds timeout) const {
    MutexLock lock(runs_m_);
    // Returns at once when nothing runs; at the timeout the count is checked a last time and that
    // result is returned. A run may start right after, so true holds only if nothing schedules any
    // more.
    return runs_cv_.wait_for(lock, timeout, [&]() REQUIRES(runs_m_) { return live_runs_ == 0; });
}

}  // namespace vld::manager
