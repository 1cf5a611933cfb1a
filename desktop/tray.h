#pragma once
// The notification-area icon with its menu (a StatusNotifier item through libayatana-appindicator).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace vld::desktop {

struct TrayItem {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
};

enum class PointerButton { left, right, middle };

// A pointer event on the icon, as far as the tray host reports them.
struct TrayPointer {
    enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
    PointerButton button = PointerButton::left;
    bool up = true;  // for a click: the release rather than the press
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    std::optional<std::string> icon_png;
    std::vector<TrayItem> items;
    bool menu_on_left_click = false;
    std::function<void(std::string const& id)> on_menu;
    std::function<void(TrayPointer const&)> on_pointer;
};

// Main thread. The icon lives until the process ends. A StatusNotifier host shows the menu on its
// own clicks and reports no pointer events; a middle click activates the first item.
Status create_tray(TrayOptions options);

}  // namespace vld::desktop
