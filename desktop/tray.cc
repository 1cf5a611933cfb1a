/*
 * Puts an icon with a menu in the notification area. create_tray moves the options into a
 * heap-allocated state, builds the GTK menu from them, stores the icon image and hands both to the
 * indicator. Choosing an entry goes through on_item, which passes the entry's id to the on_menu
 * callback. The state stays allocated after success because the menu's handlers hold a raw pointer
 * to it.
 */
#include "desktop/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "core/base/files.h"
#include "platform/private_dir.h"

namespace vld::desktop {

namespace {

struct TrayState {
    TrayOptions opts;
    AppIndicator* indicator = nullptr;
    // Separators have no entry here, so positions count only the real items.
    std::vector<std::string> ids;  // one per menu item, by position
};

void on_item(GtkMenuItem* item, gpointer data) {
    auto* state = static_cast<TrayState*>(data);
    auto* id = static_cast<std::string const*>(g_object_get_data(G_OBJECT(item), "vld-id"));
    if (id && state->opts.on_menu) state->opts.on_menu(*id);
}

}  // namespace

Status create_tray(TrayOptions options) {
    auto* state = new TrayState{std::move(options), nullptr, {}};
    auto* menu = gtk_menu_new();
    GtkWidget* first = nullptr;
    // Each menu item keeps a pointer into this vector. Reserving room for all items up front
    // prevents a reallocation that would leave those pointers dangling.
    state->ids.reserve(state->opts.items.size());
    for (auto const& item : state->opts.items) {
        if (item.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        auto* mi = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        state->ids.push_back(item.id);
        g_object_set_data(G_OBJECT(mi), "vld-id", &state->ids.back());
        g_signal_connect(mi, "activate", G_CALLBACK(on_item), state);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        if (!first) first = mi;
    }
    gtk_widget_show_all(menu);

    // The indicator takes its image by name from a folder, so the embedded icon is written to the
    // private per-user folder first.
    std::string icon_dir;
    std::string icon_name = "vld-tray-icon";
    if (state->opts.icon_png) {
        auto dir = platform::private_dir("icons");
        // A failed write leaves `icon_dir` empty, and the indicator is then created without an
        // icon name instead of failing.
        if (dir && files::write_file_atomic(*dir / (icon_name + ".png"), *state->opts.icon_png, 0600))
            icon_dir = dir->string();
    }
    state->indicator = icon_dir.empty()
                           ? app_indicator_new(state->opts.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                           : app_indicator_new_with_path(state->opts.id.c_str(), icon_name.c_str(),
                                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (!state->indicator) {
        gtk_widget_destroy(menu);
        delete state;
        return make_error("the tray icon could not be created");
    }
    app_indicator_set_title(state->indicator, state->opts.tooltip.c_str());
    app_indicator_set_menu(state->indicator, GTK_MENU(menu));
    // Separators are skipped, so this is the first real entry.
    if (first) app_indicator_set_secondary_activate_target(state->indicator, first);
    app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok_status();
}

}  // namespace vld::desktop
