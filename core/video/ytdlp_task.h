#pragma once
// The video task record and its snapshot. Its run lives with the rest of the video code.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/engine/task.h"
#include "platform/process.h"

namespace vld::video {

using engine::TaskStatus;

struct YtdlpTask {
    std::string const source_url;
    std::string const canonical_url;  // normalize_video_url(source_url)
    net::HeaderList const headers;
    std::string const dir;
    std::string const format_selector;
    std::optional<std::string> const cookie_file;
    std::uint64_t const id;

    // Lock order within a task: emit_m or life_m_, then one of filename_m, title_m, progress_m,
    // error_m and process_m, each held for one read or write. Across objects: the manager's map of
    // video tasks before any of them.
    mutable Mutex filename_m ACQUIRED_AFTER(emit_m, life_m_);
    std::optional<std::string> filename GUARDED_BY(filename_m);  // requested name; later the final one ("savedName")
    mutable Mutex title_m ACQUIRED_AFTER(emit_m);
    std::optional<std::string> title GUARDED_BY(title_m);
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> total_known{false};
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> speed{0};
    mutable Mutex progress_m ACQUIRED_AFTER(emit_m);
    double progress GUARDED_BY(progress_m) = 0.0;
    mutable Mutex error_m ACQUIRED_AFTER(emit_m);
    std::optional<std::string> error GUARDED_BY(error_m);
    mutable Mutex process_m ACQUIRED_AFTER(emit_m);
    std::shared_ptr<platform::ChildProcess> process GUARDED_BY(process_m);  // the running yt-dlp, if any
    engine::StatusCell status{TaskStatus::Connecting};

    std::atomic<bool> live_run{false};
    // Set by removal. The runner tests it under emit_m before each "task:update", so a removal that
    // sets it under the same lock is never followed by an update.
    std::atomic<bool> removed{false};
    mutable Mutex emit_m;

    // The file in the folder that this task itself put there (its finished download); set by the runner,
    // and for a task restored as done.
    std::atomic<bool> made_file{false};

    YtdlpTask(std::uint64_t id, std::string source_url, std::string dir, std::optional<std::string> filename,
              std::string format_selector, net::HeaderList headers, std::optional<std::string> cookie_file);

    std::optional<std::string> get_filename() const;
    std::optional<std::string> get_title() const;
    std::optional<std::string> get_error() const;
    void set_error(std::optional<std::string> e);
    double get_progress() const;
    void set_progress(double p);
    // Ends the running child's whole process group, if one runs.
    void kill_process();

    // Where yt-dlp writes for this task: every partial and intermediate file, so that no other task
    // ever resumes, reuses or overwrites them. The finished file is moved out into the folder.
    std::filesystem::path work_dir() const;
    // Deletes what this task made: its finished file and its work folder. With a run in flight, the
    // run deletes them once its yt-dlp has ended.
    void delete_own_files();
    // Deletes the work folder only, for a removal that keeps the files: its pieces can serve no
    // later task. With a run in flight, the run deletes it once its yt-dlp has ended.
    void delete_work_folder();
    // Bracket one run (with its retries) for delete_own_files and delete_work_folder.
    void begin_run();
    void end_run();

private:
    void delete_now() REQUIRES(life_m_);
    Mutex life_m_;
    bool running_ GUARDED_BY(life_m_) = false;
    bool delete_requested_ GUARDED_BY(life_m_) = false;
    bool work_delete_requested_ GUARDED_BY(life_m_) = false;
};
using YtdlpTaskPtr = std::shared_ptr<YtdlpTask>;

// The run of a video task, as the manager calls it: on a thread of its own, until it returns.
using YtdlpRunner = std::function<void(std::shared_ptr<EventSink>, YtdlpTaskPtr, std::optional<std::string> proxy)>;

json ytdlp_task_to_json(YtdlpTask const& task);

}  // namespace vld::video
