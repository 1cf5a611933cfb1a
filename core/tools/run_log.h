#pragma once
// "ytdlp.log" in the data folder's "logs": every yt-dlp run and tool installation leaves its lines here.
// No timestamps, no rotation; a log that cannot be opened loses its lines and nothing else.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"

namespace vld::video {

std::filesystem::path run_log_path(std::filesystem::path const& data_dir);
// Appends one line (a newline is added); failures are ignored. Safe from any thread.
void append_run_log(std::filesystem::path const& data_dir, std::string_view line);

// One run's writer: the file is opened once, lines are written whole under the writer's lock.
class RunLog {
public:
    explicit RunLog(int fd) : fd_(fd) {}
    RunLog(RunLog const&) = delete;
    RunLog& operator=(RunLog const&) = delete;
    void append(std::string_view line);

private:
    std::mutex m_;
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

}  // namespace vld::video
