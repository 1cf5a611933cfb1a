#pragma once
// The video task record and its snapshot. Its run lives with the rest of the video code.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/event_sink.h"
#include "core/base/json.h"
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

    mutable std::mutex filename_m;
    std::optional<std::string> filename;  // requested name; later the final one ("savedName")
    mutable std::mutex title_m;
    std::optional<std::string> title;
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> total_known{false};
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> speed{0};
    mutable std::mutex progress_m;
    double progress = 0.0;
    mutable std::mutex error_m;
    std::optional<std::string> error;
    mutable std::mutex process_m;
    std::shared_ptr<platform::ChildProcess> process;  // the running yt-dlp, if any
    engine::StatusCell status{TaskStatus::Connecting};

    std::atomic<bool> live_run{false};
    // Set by removal. The runner tests it under emit_m before each "task:update", so a removal that
    // sets it under the same lock is never followed by an update.
    std::atomic<bool> removed{false};
    mutable std::mutex emit_m;

    // The file in the folder that this task itself put there (its finished download); set by the runner,
    // and for a task restored as done.
    std::atomic<bool> made_file{false};

    YtdlpTask(std::uint64_t id, std::string source_url, std::string dir, std::optional<std::string> filename,
              std::string format_selector, net::HeaderList headers, std::optional<std::string> cookie_file);

    std::optional<std::string> get_filename() const;
    std::optional<std::string> get_title() const;
    std::optional<std::string> get_error() const;
    void set_error(std::optional<std::string> e);
    // Ends the running child's whole process group, if one runs.
    void kill_process();

    // Where yt-dlp writes for this task: every partial and intermediate file, so that no other task
    // ever resumes, reuses or overwrites them. The finished file is moved out into the folder.
    std::filesystem::path work_dir() const;
    // Deletes what this task made: its finished file and its work folder. With a run in flight, the
    // run deletes them once its yt-dlp has ended.
    void delete_own_files();
    // Bracket one run (with its retries) for delete_own_files.
    void begin_run();
    void end_run();

private:
    void delete_now();
    std::mutex life_m_;
    bool running_ = false;
    bool delete_requested_ = false;
};
using YtdlpTaskPtr = std::shared_ptr<YtdlpTask>;

// The run of a video task, as the manager calls it: on a thread of its own, until it returns.
using YtdlpRunner = std::function<void(std::shared_ptr<EventSink>, YtdlpTaskPtr, std::optional<std::string> proxy)>;

json ytdlp_task_to_json(YtdlpTask const& task);

}  // namespace vld::video
