#include <unistd.h>

#include <cerrno>

#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/autostart.h"
#include "platform/paths.h"

namespace vld::platform {

namespace fs = std::filesystem;

// An Exec argument: quoted by the desktop-entry quoting rule, "%" kept literal, then escaped as a
// string value (which a reader undoes first, so its backslashes come out doubled).
std::string desktop_exec_argument(std::string_view path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

fs::path autostart_file_path() {
    auto config = user_config_dir();
    if (config.empty()) return {};
    return config / "autostart" / "velodra.desktop";
}

std::string autostart_entry_text(fs::path const& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velodra\n"
           "Exec=" +
           desktop_exec_argument(exe.native()) +
           " --hidden\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status set_autostart(bool on, fs::path const& exe) {
    auto path = autostart_file_path();
    if (path.empty()) return make_error("no config folder");
    if (!on) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(files::errno_text(errno));
        return ok_status();
    }
    // Desktop entries are UTF-8; a path that is not cannot be named in one.
    if (exe.empty() || !exe.is_absolute() || !text::is_valid_utf8(exe.native()))
        return make_error("program path cannot be written to a desktop entry");
    if (auto st = files::make_dirs(path.parent_path(), 0700); !st) return st;
    return files::write_file_atomic(path, autostart_entry_text(exe), 0644);
}

}  // namespace vld::platform
