#pragma once
// The one object through which everything touches downloads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/engine/engine_options.h"
#include "core/engine/runner.h"
#include "core/engine/task.h"
#include "core/manager/run_threads.h"
#include "core/net/http_client.h"
#include "core/video/ytdlp_task.h"

namespace vld::manager {

// Members all have initializers, so callers may name only the ones they set.
struct AddHttpOptions {
    std::string url{};  // an http or https link is kept in its normal form (net::normalize_link)
    std::string dir{};
    net::HeaderList headers{};
    std::optional<std::string> filename{};
    std::optional<std::uint32_t> connections{};
    std::uint64_t max_rate = 0;  // bytes per second, 0 = none
    bool start_paused = false;
};

struct AddYtdlpOptions {
    std::string url{};
    std::string dir{};
    std::optional<std::string> filename{};
    std::string format_selector{};
    net::HeaderList headers{};
    std::optional<std::string> cookie_file{};
    std::optional<std::string> title{};
    bool start_paused = false;
};

// A row of the task file's text, kept with the state of its task it was built from: what only a
// running task's progress moves, and all the rest.
template <class Task>
struct KeptRow {
    std::weak_ptr<Task> task;  // a row belongs to the task object it was built from
    std::string state;
    std::string progress;
    std::string text;
};

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // The run of a video task; installed by the program around the manager. It is called on a thread
    // of its own and the run lasts until it returns. Until one is installed, queued video tasks wait.
    using YtdlpRunner = video::YtdlpRunner;
    // The run of an HTTP task, run_http_task unless replaced (tests of the scheduling order).
    using HttpRunner = std::function<void(std::shared_ptr<EventSink>, engine::HttpTaskPtr, net::ClientHandle,
                                          engine::EngineOptions const&)>;

    // data_dir holds tasks.json; tests hand in a private folder and shorter timings.
    Manager(net::ClientHandle client, std::filesystem::path data_dir, engine::EngineOptions options = {});
    // Stops the tick, pauses what runs (in memory only) and waits for every run to end.
    ~Manager();
    Manager(Manager const&) = delete;
    Manager& operator=(Manager const&) = delete;

    // Until the sink is set, nothing is scheduled and events are dropped.
    void set_app(std::shared_ptr<EventSink> app) EXCLUDES(app_m_);
    std::shared_ptr<EventSink> app() const EXCLUDES(app_m_);
    void set_ytdlp_runner(YtdlpRunner runner) EXCLUDES(runner_m_);
    void set_http_runner(HttpRunner runner) EXCLUDES(runner_m_);
    engine::EngineOptions const& options() const { return options_; }

    // The new task's id; 0 when no id is left (nothing is added then).
    std::uint64_t add_http(AddHttpOptions const& options);
    std::uint64_t add_ytdlp(AddYtdlpOptions const& options);
    json list_tasks() const;
    std::optional<json> snapshot(std::uint64_t id) const;
    void pause_task(std::uint64_t id);
    void resume_task(std::uint64_t id);
    void remove_task(std::uint64_t id, bool delete_files);
    // Sets an HTTP task's own rate limit in bytes per second (0 lifts it), also while it runs; the
    // limit stays through pauses and is saved with the task. False when no HTTP task has the id.
    bool set_task_rate(std::uint64_t id, std::uint64_t rate);

    std::optional<std::string> proxy() const EXCLUDES(proxy_m_);
    void set_proxy(std::optional<std::string> p) EXCLUDES(proxy_m_);
    net::ClientHandle client() const EXCLUDES(client_m_);
    void set_client(net::ClientHandle c) EXCLUDES(client_m_);
    std::uint32_t max_concurrent() const { return max_concurrent_.load(); }
    void set_max_concurrent(std::uint32_t n) { max_concurrent_.store(n); }

    void emit_task_json(json const& snapshot) const;
    void emit(std::string_view event, json const& payload) const;

    void schedule() EXCLUDES(schedule_m_);
    // Writes every change of every task, progress included.
    void save_tasks() EXCLUDES(save_m_);
    // A save on the manager's saver thread: requests that arrive while one is written are served by
    // one more save after it, so a burst of adds costs one write.
    void request_save() EXCLUDES(saver_m_);
    // Blocks until the saves requested before the call are written (an add requests one).
    void wait_saved() EXCLUDES(saver_m_);
    // Runs done once the saves requested before the call are written: at once on the calling thread
    // when they are, else on the saver thread after the save that covers them. done must not throw.
    void when_saved(std::function<void()> done) EXCLUDES(saver_m_);
    // Runs on the saver thread before each save it writes; tests hold a save with it.
    void set_save_hook(std::function<void()> hook) EXCLUDES(saver_m_);
    void restore_tasks();
    // Runs schedule every second and, every second tick, a save of what changed (progress alone at
    // most every progress save interval) until stop_tick.
    void start_tick();
    // The least time between two writes of the list that only running tasks' progress asks for (30 s);
    // their resume records hold the positions meanwhile.
    void set_progress_save_interval(std::chrono::milliseconds interval) EXCLUDES(save_m_);
    void stop_tick();

    std::filesystem::path tasks_file_path() const;
    std::filesystem::path const& data_dir() const { return data_dir_; }

    engine::HttpTaskPtr http_task(std::uint64_t id) const EXCLUDES(http_m_);
    video::YtdlpTaskPtr ytdlp_task(std::uint64_t id) const EXCLUDES(ytdlp_m_);
    // True while some run (HTTP or video) is alive; for shutdown and tests.
    std::size_t live_runs() const EXCLUDES(runs_m_);
    // Blocks until no run is alive or the timeout passes; true when none is left.
    bool wait_idle(std::chrono::milliseconds timeout) const EXCLUDES(runs_m_);

private:
    struct Tick;
    // The next id, above every id handed out or restored; none once the last one is gone.
    std::optional<std::uint64_t> take_id();
    // A finished task no longer holds its name, so a later task may have made a file of that name
    // since; that file is not this task's to delete.
    bool later_task_has_file(engine::HttpTask const& task) const;
    // Lock order: schedule_m_ or save_m_, then a map lock, then one task's locks (emit_m or record_m,
    // then segments_m, then its name, url or error lock; life_m alone).
    bool start_http_run(engine::HttpTaskPtr const& task);
    bool start_ytdlp_run(video::YtdlpTaskPtr const& task);
    // The run lets go of the task: the files of a task removed meanwhile are deleted now.
    void end_http_run(engine::HttpTask& task);
    void run_ended(std::uint64_t id);
    void forget_run(std::uint64_t id);
    // A run counts as live from before its thread starts until it has let go of its task.
    void count_run_start(std::uint64_t id);
    void uncount_run();
    // Queues the id for the next pass.
    void enqueue(std::uint64_t id);
    // Has the next save look at this task; saves but the full one look only at marked tasks and at
    // those whose run is alive.
    void mark_changed(std::uint64_t id);
    // The runs this manager started whose task is still active.
    std::size_t active_count() const;
    json http_row(engine::HttpTask const& task) const;
    // Writes the list when a row changed: looking at every task or only at the marked and running
    // ones; with wait_for_progress, a change of progress alone only once its interval has passed.
    void save_list(bool every_task, bool wait_for_progress) EXCLUDES(save_m_);
    // The pretty text of the whole list, or none when nothing is to be written.
    std::optional<std::string> changed_tasks_text(bool every_task, bool wait_for_progress) REQUIRES(save_m_);
    void stop_saver();
    json video_row(video::YtdlpTask const& task, json const& headers) const;

    std::filesystem::path const data_dir_;
    engine::EngineOptions const options_;
    mutable Mutex app_m_ ACQUIRED_AFTER(schedule_m_);
    std::shared_ptr<EventSink> app_ GUARDED_BY(app_m_);
    mutable Mutex proxy_m_ ACQUIRED_AFTER(schedule_m_);
    std::optional<std::string> proxy_ GUARDED_BY(proxy_m_);
    mutable Mutex client_m_ ACQUIRED_AFTER(schedule_m_);
    net::ClientHandle client_ GUARDED_BY(client_m_);
    mutable Mutex http_m_ ACQUIRED_AFTER(schedule_m_, save_m_);
    std::map<std::uint64_t, engine::HttpTaskPtr> http_tasks_ GUARDED_BY(http_m_);
    mutable Mutex ytdlp_m_ ACQUIRED_AFTER(schedule_m_, save_m_, http_m_);
    std::map<std::uint64_t, video::YtdlpTaskPtr> ytdlp_tasks_ GUARDED_BY(ytdlp_m_);
    // Sealed once, as for HTTP tasks.
    std::map<std::uint64_t, json> video_file_headers_ GUARDED_BY(ytdlp_m_);
    mutable Mutex runner_m_ ACQUIRED_AFTER(schedule_m_);
    YtdlpRunner ytdlp_runner_ GUARDED_BY(runner_m_);
    HttpRunner http_runner_ GUARDED_BY(runner_m_);
    // One scheduling pass at a time, so the limit holds across callers.
    Mutex schedule_m_;
    // A leaf lock, taken after schedule_m_ or save_m_ and never while a map lock is held.
    mutable Mutex queue_m_ ACQUIRED_AFTER(schedule_m_, save_m_);
    // Ids that may be queued, oldest first; an id leaves when a pass takes it.
    std::set<std::uint64_t> queued_ids_ GUARDED_BY(queue_m_);
    // Ids of the tasks whose run is alive, once per run.
    std::multiset<std::uint64_t> started_ids_ GUARDED_BY(queue_m_);
    // Ids of the tasks changed outside a run since the last save took them.
    std::set<std::uint64_t> changed_ids_ GUARDED_BY(queue_m_);
    std::atomic<bool> shutting_down_{false};
    // Ticks to go before the pages that a long list took are handed back: by then its caller has
    // sent it and let it go.
    mutable std::atomic<int> trim_in_ticks_{0};
    std::atomic<std::uint64_t> next_id_{1};  // 0: no id left
    std::atomic<std::uint32_t> max_concurrent_{3};
    // Serialises saves so an older text can never be written after a newer one.
    Mutex save_m_;
    bool saved_once_ GUARDED_BY(save_m_) = false;
    std::chrono::steady_clock::time_point last_write_ GUARDED_BY(save_m_){};
    std::chrono::milliseconds progress_save_interval_ GUARDED_BY(save_m_){30000};
    // Set by a restore: the save after it ends the load.
    bool trim_after_save_ GUARDED_BY(save_m_) = false;
    std::map<std::uint64_t, KeptRow<engine::HttpTask>> row_cache_ GUARDED_BY(save_m_);
    std::map<std::uint64_t, KeptRow<video::YtdlpTask>> video_row_cache_ GUARDED_BY(save_m_);
    Mutex saver_m_;
    CondVar saver_cv_;
    // Save requests counted: asked so far, taken by the save under way or done, covered by finished
    // saves, and the latest that a caller waits for.
    std::uint64_t saves_asked_ GUARDED_BY(saver_m_) = 0;
    std::uint64_t saves_taken_ GUARDED_BY(saver_m_) = 0;
    std::uint64_t saves_done_ GUARDED_BY(saver_m_) = 0;
    std::uint64_t save_awaited_ GUARDED_BY(saver_m_) = 0;
    bool saver_stop_ GUARDED_BY(saver_m_) = false;
    // Callers of when_saved with their ticket, oldest first.
    std::deque<std::pair<std::uint64_t, std::function<void()>>> save_waiters_ GUARDED_BY(saver_m_);
    std::function<void()> save_hook_ GUARDED_BY(saver_m_);
    // Started under saver_m_; fixed once saver_stop_ is set, so stopping joins it without the lock.
    std::thread saver_;
    std::unique_ptr<Tick> tick_;
    engine::RunClocks clocks_;
    mutable Mutex runs_m_ ACQUIRED_AFTER(schedule_m_);
    mutable CondVar runs_cv_;
    std::size_t live_runs_ GUARDED_BY(runs_m_) = 0;
    // Last, so it goes first: its threads may still be leaving a run's job when the rest is gone.
    RunThreads run_threads_{std::chrono::seconds(5)};
};

// Reads the "id" member as an unsigned number, 0 when there is none.
std::uint64_t task_id_of(json const& v);

// The "headers" object of a task-file row: name to value, a name given twice keeps its last value;
// Cookie and Authorization values sealed.
json file_headers_object(net::HeaderList const& headers);

}  // namespace vld::manager
