#pragma once
// Where the tools live, and whether video downloads can run.
#include <filesystem>
#include <optional>

namespace vld::tools {

namespace fs = std::filesystem;

// The tools folder "bin" inside the data folder.
fs::path bin_dir(fs::path const& data_dir);
// bin/yt-dlp/yt-dlp_linux when it exists; else bin/yt-dlp_linux when that is a regular file;
// else the folder path although it is missing.
fs::path ytdlp_exe_path(fs::path const& data_dir);
fs::path ffmpeg_exe_path(fs::path const& data_dir);
fs::path ffprobe_exe_path(fs::path const& data_dir);
fs::path deno_exe_path(fs::path const& data_dir);
// yt-dlp and ffmpeg present; ffprobe and deno do not count.
bool kernel_ready_check(fs::path const& data_dir);

}  // namespace vld::tools
