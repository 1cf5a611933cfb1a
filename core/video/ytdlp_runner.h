#pragma once
// The run of a video task: yt-dlp as a child process, its output turned into progress, the YouTube
// retries, and the file this run wrote.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/event_sink.h"
#include "core/engine/ticker.h"
#include "core/video/ytdlp_command.h"
#include "core/video/ytdlp_task.h"

namespace vld::video {

namespace fs = std::filesystem;

// The most bytes of a file name's stem that yt-dlp is given: its longest additions
// (".f<format>.<ext>.part-Frag<n>.part") still fit in 255. A title is made safe before it is cut,
// so none of its characters grows afterwards.
inline constexpr std::size_t kStemBytesForYtdlp = 191;

struct VideoRunOptions {
    std::chrono::milliseconds speed_interval{700};
    // The speed is what arrived within this window, so it reads 0 once nothing has for that long.
    std::chrono::milliseconds speed_window{3000};
    // A stream that receives nothing for this long ends the run.
    std::chrono::milliseconds stall_limit{60000};
};

// Blocking: the whole run with its retries, on the calling thread (the manager gives each run a
// thread of its own). data_dir holds the tools, the run log and "yt-cookies.txt".
// The speed samples and the stall rule run on `sampler` (a ticker of the run's own when none).
void run_ytdlp_task(std::shared_ptr<EventSink> app, YtdlpTaskPtr task, std::optional<std::string> proxy,
                    fs::path const& data_dir, VideoRunOptions const& options = {}, engine::Ticker* sampler = nullptr);
// The hook for Manager::set_ytdlp_runner.
YtdlpRunner ytdlp_runner(fs::path data_dir, VideoRunOptions options = {});

// One attempt in the given mode, followed by the retries it leads to.
void run_ytdlp_download(std::shared_ptr<EventSink> const& app, YtdlpTaskPtr const& task,
                        std::optional<std::string> const& proxy, AttemptMode mode, fs::path const& data_dir,
                        VideoRunOptions const& options = {}, engine::Ticker* sampler = nullptr);

// The newest finished media file of the folder changed since start - 2 s; skip names for which
// `skip` holds.
std::optional<std::string> find_output_file(fs::path const& dir, std::chrono::system_clock::time_point start,
                                            std::function<bool(std::string const&)> const& skip = {});
bool has_short_extension(std::string_view name);
// A finished media file's name: one of the media extensions, ".part" and ".ytdl" being none of them.
bool has_media_extension(std::string_view name);
// The requested name counts as absent: yt-dlp names the file after the video.
bool wants_automatic_name(std::optional<std::string> const& requested);
// Literal text inside a yt-dlp output template.
std::string escape_template(std::string_view text);

}  // namespace vld::video
