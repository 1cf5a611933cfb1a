/*
 * Holds the fixed facts about the three tools and turns a data folder into the paths where their
 * programs are looked for. The records are constant, and their views point at string literals or
 * at the arrays defined above them, so nothing here owns memory. Most path functions only join
 * names, while the yt-dlp one looks at the disk on each call because its program can sit in two
 * places.
 */
#include "core/tools/tool_paths.h"

#include <array>
#include <string>

namespace vld::tools {

namespace {

constexpr std::array<std::string_view, 1> kYtdlpFiles{"yt-dlp_linux"};
constexpr std::array<std::string_view, 2> kFfmpegFiles{"ffmpeg", "ffprobe"};
constexpr std::array<std::string_view, 1> kDenoFiles{"deno"};

// The Linux release assets: yt-dlp's folder build as a zip (a single program file still accepted),
// ffmpeg and ffprobe under a top folder with bin/ in a tar.xz, deno as a zip.
constexpr std::array<std::string_view, 2> kArchiveSuffixes{".zip", ".tar.xz"};

}  // namespace

// The last two numbers are the start and width of the tool's stretch of the progress bar. Here 2 +
// 29 ends at 31, ffmpeg runs from 32 to 86 and deno from 87 to 99, so the stretches do not
// overlap.
KernelComponent const kYtdlp{
    ToolId::ytdlp,
    "yt-dlp",
    "解析组件 yt-dlp",
    "yt-dlp_linux",
    kYtdlpFiles,
    "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux.zip",
    "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
    "yt-dlp_linux.zip",
    "yt-dlp",
    2,
    29,
};

KernelComponent const kFfmpeg{
    ToolId::ffmpeg,
    "ffmpeg",
    "媒体组件 ffmpeg",
    "ffmpeg",
    kFfmpegFiles,
    "/yt-dlp/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-linux64-gpl.tar.xz",
    "/yt-dlp/FFmpeg-Builds/releases/download/latest/checksums.sha256",
    "ffmpeg-master-latest-linux64-gpl.tar.xz",
    std::nullopt,
    32,
    54,
};

KernelComponent const kDeno{
    ToolId::deno,
    "deno",
    "运行组件 Deno",
    "deno",
    kDenoFiles,
    "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip",
    "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum",
    "deno-x86_64-unknown-linux-gnu.zip",
    std::nullopt,
    87,
    12,
};

bool is_archive_name(std::string_view s) {
    // The query goes first, so "a.ZIP?x=1" is tested as "a.zip". With no "?" find gives npos and
    // substr keeps the whole text.
    s = s.substr(0, s.find('?'));
    std::string lower(s);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto suffix : kArchiveSuffixes)
        if (std::string_view(lower).ends_with(suffix)) return true;
    return false;
}

fs::path bin_dir(fs::path const& data_dir) { return data_dir / "bin"; }

fs::path ytdlp_exe_path(fs::path const& data_dir) {
    std::error_code ec;
    auto folder = bin_dir(data_dir) / *kYtdlp.folder / kYtdlp.exe;
    // symlink_status does not follow a link, so even a dangling link here selects the folder path.
    // kernel_ready_check follows links and then reports the tool as missing.
    if (fs::exists(fs::symlink_status(folder, ec))) return folder;
    auto flat = bin_dir(data_dir) / kYtdlp.exe;
    if (fs::is_regular_file(flat, ec)) return flat;
    return folder;
}

fs::path ffmpeg_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / kFfmpeg.exe; }
// Depends on "ffprobe" staying second in kFfmpegFiles.
fs::path ffprobe_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / kFfmpegFiles[1]; }
fs::path deno_exe_path(fs::path const& data_dir) { return bin_dir(data_dir) / kDeno.exe; }

bool kernel_ready_check(fs::path const& data_dir) {
    std::error_code ec;
    return fs::exists(ytdlp_exe_path(data_dir), ec) && fs::exists(ffmpeg_exe_path(data_dir), ec);
}

std::optional<fs::path> offline_package_manifest(std::optional<fs::path> const& program_dir) {
    if (!program_dir || program_dir->empty()) return std::nullopt;
    auto folder = *program_dir / "kernel";
    std::error_code ec;
    if (!fs::is_regular_file(folder / "manifest.json", ec)) return std::nullopt;
    return folder;
}

}  // namespace vld::tools
