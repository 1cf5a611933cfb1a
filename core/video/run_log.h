#pragma once
// "ytdlp.log" in the data folder's "logs": every yt-dlp run and tool installation leaves its lines here.
#include <filesystem>
#include <string_view>

namespace vld::video {

std::filesystem::path run_log_path(std::filesystem::path const& data_dir);
// Appends one line (a newline is added); failures are ignored. Safe from any thread.
void append_run_log(std::filesystem::path const& data_dir, std::string_view line);

}  // namespace vld::video
