#pragma once
// Where the tools live, what each tool is, and whether video downloads can run.
// Every name that differs by platform (program files, release assets, archive forms) is in
// tool_paths.cc and nowhere else.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vld::tools {

namespace fs = std::filesystem;

enum class ToolId { ytdlp, ffmpeg, deno };

// The static description of one tool. Three constant instances; no other tool exists.
struct KernelComponent {
    ToolId id;
    std::string_view key;           // its key in a manifest and in "kernel.json"
    std::string_view display_name;  // names the tool in every progress text and log line
    std::string_view exe;
    std::span<std::string_view const> files;  // what an archive must yield, for tools without a folder
    std::string_view github_zip_path;
    std::string_view github_checksum_path;
    std::string_view asset_name;
    std::optional<std::string_view> folder;
    double progress_base;
    double progress_span;
};

extern KernelComponent const kYtdlp;
extern KernelComponent const kFfmpeg;
extern KernelComponent const kDeno;

// True when a download URL or an offline file name names an archive: lower-cased and cut at the
// first "?", it ends with one of the archive suffixes of the release assets.
bool is_archive_name(std::string_view url_or_name);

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

// The offline package: the folder "kernel" beside the program when kernel/manifest.json is a
// regular file there; none otherwise, also when the program's folder is unknown.
std::optional<fs::path> offline_package_manifest(std::optional<fs::path> const& program_dir);

}  // namespace vld::tools
