#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/base/files.h"
#include "platform/paths.h"

namespace vld::platform {

namespace fs = std::filesystem;

namespace {

std::string env(char const* name) {
    char const* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// XDG base folders given as relative paths are to be ignored.
fs::path xdg_or(char const* name, fs::path const& below_home) {
    fs::path p = env(name);
    if (!p.empty() && p.is_absolute()) return p;
    auto home = home_dir();
    if (home.empty()) return {};
    return home / below_home;
}

// One XDG_DOWNLOAD_DIR="..." line of user-dirs.dirs, read the way GLib reads it: "$HOME" or an
// absolute path inside double quotes, no escapes, a trailing slash dropped.
std::optional<fs::path> parse_download_line(std::string_view line, fs::path const& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    auto skip_blank = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blank();
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    skip_blank();
    if (!line.starts_with('=')) return std::nullopt;
    line.remove_prefix(1);
    skip_blank();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    bool relative = false;
    if (line.starts_with("$HOME")) {
        line.remove_prefix(5);
        relative = true;
    } else if (!line.starts_with('/')) {
        return std::nullopt;
    }
    auto close = line.rfind('"');
    if (close == std::string_view::npos) return std::nullopt;
    line = line.substr(0, close);
    if (line.ends_with('/')) line.remove_suffix(1);
    if (!relative) return fs::path(line);
    if (home.empty()) return std::nullopt;
    while (line.starts_with('/')) line.remove_prefix(1);
    return line.empty() ? home : home / fs::path(line);
}

}  // namespace

fs::path home_dir() {
    auto home = env("HOME");
    if (!home.empty()) return home;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0])
        return found->pw_dir;
    return {};
}

fs::path user_config_dir() { return xdg_or("XDG_CONFIG_HOME", ".config"); }

fs::path user_data_dir() { return xdg_or("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path user_download_dir() {
    auto home = home_dir();
    auto config = user_config_dir();
    if (!config.empty()) {
        if (auto text = files::read_file(config / "user-dirs.dirs")) {
            std::optional<fs::path> found;
            std::string_view rest = *text;
            while (!rest.empty()) {
                auto nl = rest.find('\n');
                auto line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                // The last line that names the folder wins, as in GLib.
                if (auto p = parse_download_line(line, home)) found = std::move(p);
            }
            if (found) return *found;
        }
    }
    fs::path from_env = env("XDG_DOWNLOAD_DIR");
    if (!from_env.empty() && from_env.is_absolute()) return from_env;
    if (home.empty()) return {};
    return home / "Downloads";
}

std::string locale_name() {
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = env(name);
        if (!v.empty()) return v;
    }
    return {};
}

std::optional<fs::path> program_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    // A program file replaced while running (an upgrade) reads as "<path> (deleted)"; the path
    // itself names the new file.
    constexpr std::string_view deleted = " (deleted)";
    auto text = p.native();
    if (text.ends_with(deleted) && !fs::exists(p, ec)) p = text.substr(0, text.size() - deleted.size());
    return p;
}

}  // namespace vld::platform
