#pragma once
// The one object through which everything touches downloads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/engine/engine_options.h"
#include "core/engine/runner.h"
#include "core/engine/task.h"
#include "core/manager/run_threads.h"
#include "core/net/http_client.h"
#include "core/video/ytdlp_task.h"

namespace vld::engine {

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

// A row of the task file's text, kept with the state of its task it was built from.
template <class Task>
struct KeptRow {
    std::weak_ptr<Task> task;  // a row belongs to the task object it was built from
    std::string key;
    std::string text;
};

class Manager : public std::enable_shared_from_this<Manager> {
public:
    // The run of a video task; installed by the program around the manager. It is called on a thread
    // of its own and the run lasts until it returns. Until one is installed, queued video tasks wait.
    using YtdlpRunner = video::YtdlpRunner;
    // The run of an HTTP task, run_http_task unless replaced (tests of the scheduling order).
    using HttpRunner =
        std::function<void(std::shared_ptr<EventSink>, HttpTaskPtr, net::ClientHandle, EngineOptions const&)>;

    // data_dir holds tasks.json; tests hand in a private folder and shorter timings.
    Manager(net::ClientHandle client, std::filesystem::path data_dir, EngineOptions options = {});
    // Stops the tick, pauses what runs (in memory only) and waits for every run to end.
    ~Manager();
    Manager(Manager const&) = delete;
    Manager& operator=(Manager const&) = delete;

    // Until the sink is set, nothing is scheduled and events are dropped.
    void set_app(std::shared_ptr<EventSink> app);
    std::shared_ptr<EventSink> app() const;
    void set_ytdlp_runner(YtdlpRunner runner);
    void set_http_runner(HttpRunner runner);
    EngineOptions const& options() const { return options_; }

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

    std::optional<std::string> proxy() const;
    void set_proxy(std::optional<std::string> p);
    net::ClientHandle client() const;
    void set_client(net::ClientHandle c);
    std::uint32_t max_concurrent() const { return max_concurrent_.load(); }
    void set_max_concurrent(std::uint32_t n) { max_concurrent_.store(n); }

    void emit_task_json(json const& snapshot) const;
    void emit(std::string_view event, json const& payload) const;

    void schedule();
    void save_tasks();
    // A save on the manager's saver thread: requests that arrive while one is written are served by
    // one more save after it, so a burst of adds costs one write.
    void request_save();
    // Blocks until every requested save is written.
    void wait_saved();
    void restore_tasks();
    // Runs schedule every second and save_tasks every second tick until stop_tick.
    void start_tick();
    void stop_tick();

    std::filesystem::path tasks_file_path() const;
    std::filesystem::path const& data_dir() const { return data_dir_; }

    HttpTaskPtr http_task(std::uint64_t id) const;
    video::YtdlpTaskPtr ytdlp_task(std::uint64_t id) const;
    // True while some run (HTTP or video) is alive; for shutdown and tests.
    std::size_t live_runs() const;
    // Blocks until no run is alive or the timeout passes; true when none is left.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct Tick;
    // The next id, above every id handed out or restored; none once the last one is gone.
    std::optional<std::uint64_t> take_id();
    // A finished task no longer holds its name, so a later task may have made a file of that name
    // since; that file is not this task's to delete.
    bool later_task_has_file(HttpTask const& task) const;
    // Lock order: schedule_m_ or save_m_, then a map lock, then one task's locks (emit_m, life_m,
    // record_m, segments_m, then its name, url or error lock).
    bool start_http_run(HttpTaskPtr const& task);
    bool start_ytdlp_run(video::YtdlpTaskPtr const& task);
    // The run lets go of the task: the files of a task removed meanwhile are deleted now.
    void end_http_run(HttpTask& task);
    void run_ended(std::uint64_t id);
    void forget_run(std::uint64_t id);
    // Queues the id for the next pass.
    void enqueue(std::uint64_t id);
    // Queues every task whose status is queued, however it got there.
    void requeue();
    // The runs this manager started whose task is still active.
    std::size_t active_count() const;
    json http_row(HttpTask const& task) const;
    // The pretty text of the whole list, or none when no row changed since the last one; under save_m_.
    std::optional<std::string> changed_tasks_text();
    void stop_saver();
    json video_row(video::YtdlpTask const& task, json const& headers) const;

    std::filesystem::path const data_dir_;
    EngineOptions const options_;
    mutable std::mutex app_m_;
    std::shared_ptr<EventSink> app_;
    mutable std::mutex proxy_m_;
    std::optional<std::string> proxy_;
    mutable std::mutex client_m_;
    net::ClientHandle client_;
    mutable std::mutex http_m_;
    std::map<std::uint64_t, HttpTaskPtr> http_tasks_;
    mutable std::mutex ytdlp_m_;
    std::map<std::uint64_t, video::YtdlpTaskPtr> ytdlp_tasks_;
    std::map<std::uint64_t, json> video_file_headers_;  // under ytdlp_m_: sealed once, as for HTTP tasks
    mutable std::mutex runner_m_;
    YtdlpRunner ytdlp_runner_;
    HttpRunner http_runner_;
    // One scheduling pass at a time, so the limit holds across callers.
    std::mutex schedule_m_;
    // A leaf lock, taken after schedule_m_ and never while a map lock is held.
    mutable std::mutex queue_m_;
    // Ids that may be queued, oldest first; an id leaves when a pass takes it.
    std::set<std::uint64_t> queued_ids_;
    // Ids of the tasks whose run is alive, once per run.
    std::multiset<std::uint64_t> started_ids_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::uint64_t> next_id_{1};  // 0: no id left
    std::atomic<std::uint32_t> max_concurrent_{3};
    // Serialises saves so an older text can never be written after a newer one.
    std::mutex save_m_;
    bool saved_once_ = false;                                             // under save_m_
    std::map<std::uint64_t, KeptRow<HttpTask>> row_cache_;                // under save_m_
    std::map<std::uint64_t, KeptRow<video::YtdlpTask>> video_row_cache_;  // under save_m_
    std::mutex saver_m_;
    std::condition_variable saver_cv_;
    bool save_wanted_ = false;  // under saver_m_
    bool saving_ = false;
    bool saver_stop_ = false;
    std::thread saver_;
    std::unique_ptr<Tick> tick_;
    RunClocks clocks_;
    mutable std::mutex runs_m_;
    mutable std::condition_variable runs_cv_;
    std::size_t live_runs_ = 0;
    // Last, so it goes first: its threads may still be leaving a run's job when the rest is gone.
    RunThreads run_threads_{std::chrono::seconds(5)};
};

// Reads the "id" member as an unsigned number, 0 when there is none.
std::uint64_t task_id_of(json const& v);

// The "headers" object of a task-file row: name to value, a name given twice keeps its last value;
// Cookie and Authorization values sealed.
json file_headers_object(net::HeaderList const& headers);

}  // namespace vld::engine
