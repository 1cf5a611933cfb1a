#pragma once
// "ytdlp.log" in the data folder's "logs": every yt-dlp run and tool installation leaves its lines here.
// No timestamps; a log that cannot be opened loses its lines and nothing else.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"

namespace vld::tools {

// A log of this size moves to "ytdlp.log.1" (replacing an older one) before the next line starts a new one.
inline constexpr std::uint64_t kRunLogCap = 5 * 1024 * 1024;

std::filesystem::path run_log_path(std::filesystem::path const& data_dir);
// Appends one line (a newline is added); failures are ignored. Safe from any thread.
void append_run_log(std::filesystem::path const& data_dir, std::string_view line);

// One run's writer: the file is opened once (and again when the log moves aside), lines are written
// whole under the writer's lock.
class RunLog {
public:
    RunLog(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    RunLog(RunLog const&) = delete;
    RunLog& operator=(RunLog const&) = delete;
    void append(std::string_view line);

private:
    std::mutex m_;
    std::filesystem::path const path_;
    files::UniqueFd fd_;  // none: lines are dropped
};
using RunLogPtr = std::shared_ptr<RunLog>;

RunLogPtr open_ytdlp_log(std::filesystem::path const& data_dir);
void append_ytdlp_log(RunLog& log, std::string_view line);

// The "CMD:" text of a run: the program and every argument in double quotes, with proxy
// credentials and the values of Cookie, Authorization and Proxy-Authorization headers masked.
std::string masked_command_line(std::string_view program, std::vector<std::string> const& args);
// A proxy URL with its user information replaced by "***".
std::string mask_proxy_url(std::string_view proxy);

}  // namespace vld::tools
