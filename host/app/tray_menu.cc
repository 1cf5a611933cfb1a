/*
 * Defines the tray menu and carries out its choices. The ids listed in tray_menu_items come back
 * as plain strings in on_tray_menu, so both must be changed together; an unknown or empty id does
 * nothing.
 */
#include "host/app/tray_menu.h"

namespace vld::host {

std::vector<TrayMenuItem> tray_menu_items() {
    return {{"show", "显示主窗口"}, {"add", "新建下载"}, {"", ""}, {"quit", "退出"}};
}

void on_tray_menu(HostState const& state, std::string_view id) {
    if (id == "show") {
        show_main_window(state.window_host());
    } else if (id == "add") {
        open_new_download_from_tray(state);
    } else if (id == "quit") {
        // The exit goes ahead whatever the save reports.
        if (state.mgr) state.mgr->save_tasks();
        state.app->exit(0);
    }
}

void on_tray_icon(HostState const& state, TrayPointerEvent const& event) {
    if (event.kind == TrayPointerEvent::Kind::click && event.button == TrayPointerEvent::Button::left && event.up)
        show_main_window(state.window_host());
}

json tray_new_download_prefill(settings::AppSettings const& s) {
    return json{{"connections", s.default_connections}, {"dir", s.default_dir}};
}

void open_new_download_from_tray(HostState const& state) {
    // The job runs after this call may have returned, so it holds its own copy of the state.
    // Settings are read inside the job and reflect the values at that time.
    state.runtime->post([state] {
        auto prefill = tray_new_download_prefill(state.settings->copy());
        // A window that cannot be built leaves nothing to tell the user in.
        (void)open_new_download_window(state.window_host(), std::move(prefill));
    });
}

}  // namespace vld::host
