#pragma once
// Starting with the desktop session, hidden: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/velodra.desktop, that runs the program with "--hidden".
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace vld::platform {

// A program path as one Exec argument of a desktop entry: quoted and escaped by the desktop-entry rules.
std::string desktop_exec_argument(std::string_view path);

// Where the entry lives; empty when there is no config folder.
std::filesystem::path autostart_file_path();

// The entry's text for a program path, its Exec line quoted and escaped by the desktop-entry rules.
std::string autostart_entry_text(std::filesystem::path const& exe);

// on: writes the entry for exe; off: removes it (an entry that is not there is no failure).
Status set_autostart(bool on, std::filesystem::path const& exe);

}  // namespace vld::platform
