#pragma once
// The per-user private folder that stands in for the system temporary folder: $XDG_RUNTIME_DIR/velodra,
// else $XDG_CACHE_HOME/velodra (else ~/.cache/velodra), mode 0700, checked with lstat to be a real
// folder of ours.
#include <filesystem>
#include <string_view>

#include "core/base/result.h"

namespace vld::platform {

// The folder, with an optional subfolder (for example "velodra-info"), created 0700 when missing.
Result<std::filesystem::path> private_dir(std::string_view sub = {});
// Creates a new file exclusively (O_EXCL, O_NOFOLLOW), mode 0600, and writes data to it.
Status write_private_file(std::filesystem::path const& path, std::string_view data);
// Writes a new 0600 file beside the target under a unique name, then renames it over the target.
Status replace_private_file(std::filesystem::path const& path, std::string_view data);

}  // namespace vld::platform
