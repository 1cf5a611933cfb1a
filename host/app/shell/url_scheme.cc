/*
 * Registers the program as the user's handler for its link scheme. The icon is written first and
 * may fail without consequence; a failure to make the applications folder or write the entry ends
 * the registration with that error. Only a written entry can be loaded back through GIO and set as
 * default.
 */
#include "host/app/shell/url_scheme.h"

#include <gio/gdesktopappinfo.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/autostart.h"
#include "platform/paths.h"

namespace vld::host {

// The path is quoted for Exec because a space in it would otherwise split the command; the
// launcher replaces %u with one link.
std::string url_scheme_entry_text(std::filesystem::path const& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velodra\n"
           "Comment=Velodra 多线程下载器\n"
           "Exec=" +
           platform::desktop_exec_argument(exe.native()) +
           " %u\n"
           "Icon=velodra\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "Categories=Network;FileTransfer;\n"
           "MimeType=" +
           std::string(kSchemeMimeType) + ";\n";
}

Status register_url_scheme(std::string const& icon_png) {
    auto exe = platform::program_path();
    // Desktop entries are UTF-8 text, so a path with other bytes cannot be written into Exec.
    if (!exe || !text::is_valid_utf8(exe->native())) return make_error("the program's path is unknown");
    auto data = platform::user_data_dir();
    if (data.empty()) return make_error("no data folder");

    if (!icon_png.empty()) {
        auto icons = data / "icons" / "hicolor" / "256x256" / "apps";
        // Without the icon the entry still opens links; the desktop shows a generic one.
        if (files::make_dirs(icons, 0755)) (void)files::write_file_atomic(icons / "velodra.png", icon_png, 0644);
    }
    auto apps = data / "applications";
    if (auto made = files::make_dirs(apps, 0755); !made) return made;
    auto entry = apps / "velodra.desktop";
    if (auto written = files::write_file_atomic(entry, url_scheme_entry_text(*exe), 0644); !written) return written;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return make_error("the desktop entry does not load");
    GError* err = nullptr;
    // On failure GLib hands over err, so its message is copied before the error is freed.
    bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), std::string(kSchemeMimeType).c_str(), &err);
    g_object_unref(info);
    if (!ok) {
        std::string text = err ? err->message : "the default handler was not set";
        if (err) g_error_free(err);
        return make_error(text);
    }
    return ok_status();
}

}  // namespace vld::host
