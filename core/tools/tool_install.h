#pragma once
// Putting a checked tool file in place: the yt-dlp folder build (staging, swap, rollback), single
// files taken out of an archive (zip or tar.xz), or a plain program file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/tools/tool_paths.h"

namespace vld::tools {

namespace fs = std::filesystem;

// The most one install writes out of an archive: several times the real tools (the static ffmpeg
// and ffprobe together are a few hundred MB), yet a small archive of zeros cannot fill the disk.
inline constexpr std::uint64_t kMaxInstallBytes = std::uint64_t{1} << 30;

// An archive member name as a path below the starting folder, or none when it holds a NUL, is
// absolute, has a drive or root prefix, or has a ".." part. "/" and "\" both separate.
std::optional<fs::path> safe_member_path(std::string_view raw);

// Fills "{folder}.new" from the archive (or copies a plain file in as exe), checks that exe is at
// its top, then swaps it with the installed folder through "{folder}.old", rolling back on failure.
// The swap is refused while a yt-dlp child runs. Links and unsafe names in the archive are skipped.
// Unpacking more than max_bytes in all fails the install.
Status install_tool_folder(fs::path const& source, fs::path const& bin, std::string_view folder, std::string_view exe,
                           bool archive, std::uint64_t max_bytes = kMaxInstallBytes);
// The same, reading the source from an open descriptor (from its start).
Status install_tool_folder_fd(int source_fd, fs::path const& bin, std::string_view folder, std::string_view exe,
                              bool archive, std::uint64_t max_bytes = kMaxInstallBytes);

// Puts the regular archive members whose last name parts match the wanted names (ASCII case
// ignored) into bin under the wanted names, mode 0755: all of them or, when one is missing, none.
// Writing more than max_bytes in all fails.
Status extract_named_files(fs::path const& archive, fs::path const& bin, std::span<std::string_view const> names,
                           std::uint64_t max_bytes = kMaxInstallBytes);
Status extract_named_files_fd(int archive_fd, fs::path const& bin, std::span<std::string_view const> names,
                              std::uint64_t max_bytes = kMaxInstallBytes);

// The failure text of an install stopped at max_bytes.
std::string install_too_large_text(std::uint64_t max_bytes);

// The offline package's way: folder install for a tool with a folder, named files for an archive,
// else a copy to exe. The source is never moved or deleted.
Status install_downloaded_file(fs::path const& source, fs::path const& bin, KernelComponent const& tool, bool archive);
Status install_downloaded_file_fd(int source_fd, fs::path const& bin, KernelComponent const& tool, bool archive,
                                  std::uint64_t max_bytes = kMaxInstallBytes);

}  // namespace vld::tools
