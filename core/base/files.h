#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fd.h"
#include "core/base/result.h"

namespace vld::files {

namespace fs = std::filesystem;

std::optional<std::string> read_file(fs::path const& path);

// The most that a file of our own state (settings, tool state, statistics, a resume record) may hold.
inline constexpr std::size_t kStateFileLimit = 16u << 20;

// Reads a file of our own state, which is a plain file or nothing: a link is not followed, a FIFO or
// a device is not opened for reading (one would block, the other never ends), and a file of more than
// limit bytes is not read. Any of these reads as no file.
std::optional<std::string> read_state_file(fs::path const& path, std::size_t limit = kStateFileLimit);

// Writes to a unique temporary file beside the target, flushes it, then renames it over the target,
// so a reader sees the old text or the new one and never a torn file. Files are created with `mode`.
Status write_file_atomic(fs::path const& path, std::string_view data, unsigned mode = 0600);

// Creates the folder and its missing ancestors; new folders get `mode`.
Status make_dirs(fs::path const& dir, unsigned mode = 0700);

}  // namespace vld::files
