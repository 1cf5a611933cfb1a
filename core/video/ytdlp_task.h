#pragma once
// The video task record and its snapshot. Its run lives with the rest of the video code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    YtdlpTask(std::uint64_t id, std::string source_url, std::string dir, std::optional<std::string> filename,
              std::string format_selector, net::HeaderList headers, std::optional<std::string> cookie_file);

    std::optional<std::string> get_filename() const;
    std::optional<std::string> get_title() const;
    std::optional<std::string> get_error() const;
    void set_error(std::optional<std::string> e);
    // Ends the running child's whole process group, if one runs.
    void kill_process();
};
using YtdlpTaskPtr = std::shared_ptr<YtdlpTask>;

json ytdlp_task_to_json(YtdlpTask const& task);

}  // namespace vld::video
