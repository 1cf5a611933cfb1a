#pragma once
// The tray icon's menu and what its choices and clicks do.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "host/commands/host_state.h"

namespace vld::host {

inline constexpr std::string_view kTrayId = "vld-tray";
inline constexpr std::string_view kTrayTooltip = "Velodra Download Manager";

struct TrayMenuItem {
    std::string id;  // empty for the separator
    std::string text;
};

// "show", "add", a separator, "quit"; the texts are fixed whatever the interface language.
std::vector<TrayMenuItem> tray_menu_items();

struct TrayPointerEvent {
    enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
    enum class Button { left, right, middle } button = Button::left;
    bool up = true;
};

void on_tray_menu(HostState const& state, std::string_view id);
// Only the release of a left click brings the main window forward.
void on_tray_icon(HostState const& state, TrayPointerEvent const& event);

// {"connections": defaultConnections, "dir": defaultDir}.
json tray_new_download_prefill(settings::AppSettings const& s);
// A job on the runtime: the settings copied, then the new-download window opened.
void open_new_download_from_tray(HostState const& state);

}  // namespace vld::host
