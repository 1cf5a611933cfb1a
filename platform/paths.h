#pragma once
// Where the per-user folders are, the locale and the program's own path. Every lookup reads the
// environment afresh (GLib caches its answers for the life of the process, which would pin the
// folders of the first caller), so a caller that moves XDG_* or HOME sees the move at once.
#include <filesystem>
#include <optional>
#include <string>

namespace vld::platform {

// $HOME when set, else the home folder of the password database; empty when neither is known.
std::filesystem::path home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty without a home.
std::filesystem::path user_config_dir();

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty without a home.
std::filesystem::path user_data_dir();

// The XDG user folder DOWNLOAD: the XDG_DOWNLOAD_DIR line of $XDG_CONFIG_HOME/user-dirs.dirs, else the
// variable XDG_DOWNLOAD_DIR, else ~/Downloads; empty without a home. The folder need not exist.
std::filesystem::path user_download_dir();

// The locale name of the user's messages: the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty; "" when none is.
std::string locale_name();

// The running program's own file (/proc/self/exe, without the " (deleted)" of a replaced file); none
// when it cannot be read.
std::optional<std::filesystem::path> program_path();

}  // namespace vld::platform
