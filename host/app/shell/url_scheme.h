#pragma once
// The `velodra://` scheme, registered for the current user the freedesktop way: a desktop entry in
// $XDG_DATA_HOME/applications that handles x-scheme-handler/velodra, set as its default, and the
// program's icon in the user's icon theme.
#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace vld::host {

inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/velodra";

// The entry's text for a program path; the Exec line passes the link as one argument.
std::string url_scheme_entry_text(std::filesystem::path const& exe);

// Writes the entry (overwriting the old one, so it follows the program when it moves) and makes it
// the default handler. Each step is tried whatever became of the ones before it.
Status register_url_scheme(std::string const& icon_png);

}  // namespace vld::host
