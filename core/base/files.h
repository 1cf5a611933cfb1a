#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/fd.h"
#include "core/base/result.h"

namespace vld::files {

namespace fs = std::filesystem;

std::optional<std::string> read_file(fs::path const& path);

// Writes to a unique temporary file beside the target, flushes it, then renames it over the target,
// so a reader sees the old text or the new one and never a torn file. Files are created with `mode`.
Status write_file_atomic(fs::path const& path, std::string_view data, unsigned mode = 0600);

// Creates the folder and its missing ancestors; new folders get `mode`.
Status make_dirs(fs::path const& dir, unsigned mode = 0700);

}  // namespace vld::files
