#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/thread_name.h"
#include "core/engine/naming.h"
#include "core/engine/resume_record.h"
#include "core/engine/runner.h"
#include "core/manager/manager.h"
#include "core/tools/run_log.h"
#include "core/tools/tool_paths.h"

namespace vld::manager {

namespace {

constexpr char kKernelNeeded[] = "需要升级解析内核后才能下载视频";

bool active_http(engine::TaskStatus s) {
    return s == engine::TaskStatus::Connecting || s == engine::TaskStatus::Downloading;
}
bool active_video(engine::TaskStatus s) { return active_http(s) || s == engine::TaskStatus::Merging; }

bool present(std::filesystem::path const& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

struct Manager::Tick {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

Manager::Manager(net::ClientHandle client, std::filesystem::path data_dir, engine::EngineOptions options)
    : data_dir_(std::move(data_dir)), options_(options), client_(std::move(client)) {}

Manager::~Manager() {
    stop_tick();
    stop_saver();
    shutting_down_.store(true);
    {
        // A scheduling pass in flight has counted what it started once it lets go.
        MutexLock lock(schedule_m_);
    }
    std::vector<engine::HttpTaskPtr> http;
    std::vector<video::YtdlpTaskPtr> videos;
    {
        MutexLock lock(http_m_);
        for (auto const& [id, t] : http_tasks_) http.push_back(t);
    }
    {
        MutexLock lock(ytdlp_m_);
        for (auto const& [id, t] : ytdlp_tasks_) videos.push_back(t);
    }
    for (auto const& t : http)
        t->status.transition_any({engine::TaskStatus::Connecting, engine::TaskStatus::Downloading},
                                 engine::TaskStatus::Paused);
    for (auto const& v : videos) {
        if (v->status.transition_any(
                {engine::TaskStatus::Connecting, engine::TaskStatus::Downloading, engine::TaskStatus::Merging},
                engine::TaskStatus::Paused))
            v->kill_process();
    }
    {
        MutexLock lock(runs_m_);
        runs_cv_.wait(lock, [&]() REQUIRES(runs_m_) { return live_runs_ == 0; });
    }
    for (auto const& t : http) engine::name_reservations().release(t->id);
}

void Manager::start_tick() {
    if (tick_) return;
    tick_ = std::make_unique<Tick>();
    Tick* t = tick_.get();
    t->thread = std::thread([this, t] {
        set_thread_name("vld-tick");
        std::uint64_t n = 0;
        std::unique_lock lock(t->m);
        for (;;) {
            if (t->cv.wait_for(lock, options_.tick_interval, [&] { return t->stop; })) return;
            lock.unlock();
            schedule();
            if (n % 2 == 1) save_list(false, true);
            // Freed memory stays with the process otherwise: the main window's first list of a
            // restored long list would hold as much again as the list itself.
            if (trim_in_ticks_.load() > 0 && trim_in_ticks_.fetch_sub(1) == 1) (void)::malloc_trim(0);
            ++n;
            lock.lock();
        }
    });
}

void Manager::stop_tick() {
    if (!tick_) return;
    {
        std::lock_guard lock(tick_->m);
        tick_->stop = true;
    }
    tick_->cv.notify_all();
    if (tick_->thread.joinable()) tick_->thread.join();
    tick_.reset();
}

void Manager::enqueue(std::uint64_t id) {
    MutexLock lock(queue_m_);
    queued_ids_.insert(id);
}

void Manager::mark_changed(std::uint64_t id) {
    MutexLock lock(queue_m_);
    changed_ids_.insert(id);
}

std::size_t Manager::active_count() const {
    std::vector<std::uint64_t> started;
    {
        MutexLock lock(queue_m_);
        // A task's next run may start before its last one has let go: count the task once.
        std::unique_copy(started_ids_.begin(), started_ids_.end(), std::back_inserter(started));
    }
    std::size_t active = 0;
    for (auto id : started) {
        if (auto t = http_task(id))
            active += active_http(t->status.load());
        else if (auto v = ytdlp_task(id))
            active += active_video(v->status.load());
    }
    return active;
}

void Manager::schedule() {
    if (shutting_down_.load() || !app()) return;
    MutexLock pass(schedule_m_);
    if (shutting_down_.load()) return;
    std::size_t limit = std::max<std::uint32_t>(max_concurrent_.load(), 1);
    // Only the runs this manager started can be active, so a pass looks at those and at the queue,
    // never at the whole list.
    std::size_t active = active_count();
    std::optional<std::uint64_t> from = 0;
    while (active < limit && from) {
        std::uint64_t id;
        {
            MutexLock lock(queue_m_);
            auto it = queued_ids_.lower_bound(*from);
            if (it == queued_ids_.end()) break;
            id = *it;
            queued_ids_.erase(it);
        }
        // Each id at most once a pass, also one put back below.
        from = id < std::numeric_limits<std::uint64_t>::max() ? std::optional<std::uint64_t>(id + 1) : std::nullopt;
        if (auto t = http_task(id)) {
            if (start_http_run(t))
                ++active;
            else if (t->status.load() == engine::TaskStatus::Queued)
                enqueue(id);  // its old run still winds down, or no thread was to be had
        } else if (auto v = ytdlp_task(id)) {
            if (start_ytdlp_run(v))
                ++active;
            else if (v->status.load() == engine::TaskStatus::Queued)
                enqueue(id);  // no runner yet, or its old run still winds down
        }
        // Otherwise removed, or no longer queued: a later resume queues it again.
    }
}

bool Manager::start_http_run(engine::HttpTaskPtr const& task) {
    {
        // A run of this task that is still winding down starts the next one when it ends.
        MutexLock lock(task->life_m);
        if (task->live_run.load() || task->removed.load()) return false;
        task->live_run.store(true);
    }
    bool started;
    {
        MutexLock lock(task->error_m);
        started = task->status.transition(engine::TaskStatus::Queued, engine::TaskStatus::Connecting);
        if (started) task->error.reset();
    }
    if (!started) {
        // A removal that came in since the pick has left its file deletion and the name to this
        // run, which now never starts: carry them out here.
        end_http_run(*task);
        return false;
    }
    task->last_downloaded.store(task_downloaded_bytes(*task));
    auto sink = app();
    auto client = this->client();
    HttpRunner runner;
    {
        MutexLock lock(runner_m_);
        runner = http_runner_;
    }
    if (!runner)
        runner = [this](std::shared_ptr<EventSink> a, engine::HttpTaskPtr t, net::ClientHandle c,
                        engine::EngineOptions const& o) {
            run_http_task(std::move(a), std::move(t), std::move(c), o, clocks_);
        };
    count_run_start(task->id);
    try {
        run_threads_.run([this, task, sink, client, runner] {
            set_thread_name(thread_name("vld-run-", task->id));
            try {
                runner(sink, task, client, options_);
            } catch (std::exception const& e) {
                MutexLock lock(task->error_m);
                if (task->status.transition_any({engine::TaskStatus::Connecting, engine::TaskStatus::Downloading},
                                                engine::TaskStatus::Error))
                    task->error = std::string("网络错误：") + e.what();
            }
            end_http_run(*task);
            run_threads_.ending();
            run_ended(task->id);
        });
    } catch (std::system_error const&) {
        // No thread to be had: back to the queue for a later pass.
        task->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Queued);
        end_http_run(*task);
        forget_run(task->id);
        uncount_run();
        return false;
    }
    return true;
}

void Manager::end_http_run(engine::HttpTask& task) {
    bool delete_files;
    {
        MutexLock lock(task.life_m);
        task.live_run.store(false);
        delete_files = task.delete_files_on_exit;
        task.delete_files_on_exit = false;
    }
    if (task.removed.load()) {
        if (delete_files) engine::delete_task_files(task);
        engine::name_reservations().release(task.id);
    } else if (task.status.load() == engine::TaskStatus::Done) {
        // Only live tasks hold names: once the file is finished, the name is the file's on disk.
        engine::name_reservations().release(task.id);
    }
}

void Manager::forget_run(std::uint64_t id) {
    MutexLock lock(queue_m_);
    if (auto it = started_ids_.find(id); it != started_ids_.end()) started_ids_.erase(it);
    // The run's last state, for the next save, which no longer sees the run.
    changed_ids_.insert(id);
}

void Manager::count_run_start(std::uint64_t id) {
    {
        MutexLock lock(runs_m_);
        ++live_runs_;
    }
    MutexLock lock(queue_m_);
    started_ids_.insert(id);
}

void Manager::uncount_run() {
    MutexLock lock(runs_m_);
    --live_runs_;
    runs_cv_.notify_all();
}

void Manager::run_ended(std::uint64_t id) {
    forget_run(id);
    // A freed slot, or this very task queued again while its run wound down.
    if (!shutting_down_.load()) schedule();
    uncount_run();
}

bool Manager::start_ytdlp_run(video::YtdlpTaskPtr const& task) {
    if (task->removed.load() || task->live_run.exchange(true)) return false;
    bool ready = tools::kernel_ready_check(data_dir_);
    YtdlpRunner runner;
    {
        MutexLock lock(runner_m_);
        runner = ytdlp_runner_;
    }
    if ((ready && !runner) || !task->status.transition(engine::TaskStatus::Queued, engine::TaskStatus::Connecting)) {
        task->live_run.store(false);
        return false;
    }
    auto proxy = this->proxy();
    if (!ready) {
        tools::append_run_log(
            data_dir_, "[#" + std::to_string(task->id) +
                           "] 内核未就绪：yt-dlp=" + (present(tools::ytdlp_exe_path(data_dir_)) ? "true" : "false") +
                           " ffmpeg=" + (present(tools::ffmpeg_exe_path(data_dir_)) ? "true" : "false"));
        task->set_error(std::string(kKernelNeeded));
        task->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Error);
        task->live_run.store(false);
        mark_changed(task->id);
        if (!task->removed.load()) emit_task_json(video::ytdlp_task_to_json(*task));
        emit("kernel:needed", json{{"id", task->id}});
        return true;
    }
    auto sink = app();
    count_run_start(task->id);
    try {
        run_threads_.run([this, task, sink, runner, proxy] {
            set_thread_name(thread_name("vld-run-", task->id));
            try {
                runner(sink, task, proxy);
            } catch (std::exception const& e) {
                if (task->status.transition_any(
                        {engine::TaskStatus::Connecting, engine::TaskStatus::Downloading, engine::TaskStatus::Merging},
                        engine::TaskStatus::Error))
                    task->set_error(std::string(e.what()));
            }
            task->live_run.store(false);
            run_threads_.ending();
            run_ended(task->id);
        });
    } catch (std::system_error const&) {
        task->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Queued);
        task->live_run.store(false);
        forget_run(task->id);
        uncount_run();
        return false;
    }
    return true;
}

}  // namespace vld::manager
