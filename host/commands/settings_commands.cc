// The settings commands: the record as the pages see it, and saving a page's changes.
#include "core/manager/apply_settings.h"
#include "core/net/http_client.h"
#include "host/commands/commands.h"

namespace vld::host::cmd {

namespace {

json settings_json(SettingsCell const& cell) {
    std::lock_guard lock(cell.m);
    try {
        return settings::settings_to_json(cell.value);
    } catch (std::exception const&) {
        return json::object();
    }
}

}  // namespace

Reply settings_get(Call& c) { return settings_json(c.settings()); }

// Never holds the settings lock while the settings are applied or the manager works: the lock is
// taken three times (read, store, read back).
Reply settings_save(Call& c) {
    auto& mgr = c.mgr();
    auto& cell = c.settings();
    auto& app = c.app();
    auto given = c.value("settings");

    json merged = settings_json(cell);
    if (merged.is_object() && given.is_object())
        for (auto const& [key, value] : given.items()) merged[key] = value;

    auto parsed = settings::parse_settings(dump_compact(merged));
    if (!parsed) return Error{parsed.error()};
    // A proxy that is on must be one the downloads can use: they never go direct instead.
    if (parsed->proxy_enabled)
        if (auto problem = net::proxy_problem(parsed->proxy_host, parsed->proxy_port)) return Error{*problem};

    settings::save_settings_json(*parsed);
    manager::apply_settings(mgr, *parsed);
    {
        std::lock_guard lock(cell.m);
        cell.value = std::move(*parsed);
    }
    json stored = settings_json(cell);
    app.emit("settings:changed", stored);
    return stored;
}

}  // namespace vld::host::cmd
