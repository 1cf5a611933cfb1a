#include "core/tools/tool_paths.h"

namespace vld::tools {

fs::path bin_dir(fs::path const& data_dir) { return data_dir / "bin"; }

fs::path ytdlp_exe_path(fs::path const& data_dir) {
    std::error_code ec;
    auto folder = bin_dir(data_dir) / "yt-dlp" / "yt-dlp_linux";
    if (fs::exists(fs::symlink_status(folder, ec))) return folder;
    auto flat = bin_dir(data_dir) / "yt-dlp_linux";
    if (fs::is_regular_file(flat, ec)) return flat;
    return folder;
}

fs::path ffmpeg_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / "ffmpeg"; }
fs::path ffprobe_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / "ffprobe"; }
fs::path deno_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / "deno"; }

bool kernel_ready_check(fs::path const& data_dir) {
    std::error_code ec;
    return fs::exists(ytdlp_exe_path(data_dir), ec) && fs::exists(ffmpeg_exe_path(data_dir), ec);
}

}  // namespace vld::tools
