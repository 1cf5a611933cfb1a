/*
 * Gives a command checked access to the shared state and to the arguments of the one invocation it
 * serves. Whatever is absent or of the wrong type becomes a CallError whose text names the command
 * or the argument, so command code can use the results without testing them. The required readers
 * are built on the optional ones, which find the argument through member and check its type.
 */
#include "host/commands/call.h"

#include <limits>

#include "core/base/text.h"

namespace vld::host {

Call::Call(HostState state, Invocation invocation) : state_(std::move(state)), inv_(std::move(invocation)) {}

// Must not return: the accessors below dereference their pointer right after calling it. missing
// and mistyped carry the same duty for the argument readers.
void Call::not_managed(std::string_view what) const {
    throw CallError("state not managed for command " + inv_.command + ": " + std::string(what));
}

manager::Manager& Call::mgr() const {
    if (!state_.mgr) not_managed("Manager");
    return *state_.mgr;
}

SettingsCell& Call::settings() const {
    if (!state_.settings) not_managed("AppSettings");
    return *state_.settings;
}

PrefillStore& Call::prefills() const {
    if (!state_.prefills) not_managed("PrefillStore");
    return *state_.prefills;
}

AppHandle& Call::app() const {
    if (!state_.app) not_managed("AppHandle");
    return *state_.app;
}

Runtime& Call::runtime() const {
    if (!state_.runtime) not_managed("Runtime");
    return *state_.runtime;
}

WindowHost Call::window_host() const {
    // These calls are made only for their checks. A missing part is reported here by name, the app
    // first, before the window host is built.
    app();
    prefills();
    runtime();
    return state_.window_host();
}

std::filesystem::path Call::data_dir() const {
    // A directory set in the state wins over the settings' own.
    if (!state_.data_dir.empty()) return state_.data_dir;
    return settings::data_dir();
}

std::string const& Call::window_label() const {
    if (!inv_.window_label) throw CallError("current webview is not a WebviewWindow");
    return *inv_.window_label;
}

json const* Call::member(std::string_view key) const {
    // Arguments that are not an object count as having no members, so a required one is reported
    // as missing. The pointer returned leads into inv_ and lives no longer than this Call.
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(key);
    return it == inv_.args.end() ? nullptr : &*it;
}

void Call::missing(std::string_view key) const {
    throw CallError("command " + inv_.command + " missing required argument \"" + std::string(key) + "\"");
}

void Call::mistyped(std::string_view key, std::string_view want) const {
    throw CallError("invalid argument \"" + std::string(key) + "\" for command " + inv_.command + ": expected " +
                    std::string(want));
}

namespace {
constexpr std::string_view kText = "a string";
constexpr std::string_view kId = "an unsigned 64-bit integer";
constexpr std::string_view kCount = "an unsigned 32-bit integer";
constexpr std::string_view kFlag = "a boolean";
}  // namespace

std::string Call::text(std::string_view key) const {
    // opt_text has already thrown for a wrong type, so an empty result means null or absent, and
    // member tells them apart: {"key":null} is reported as mistyped, {} as missing. id, count and
    // flag work the same way.
    auto v = opt_text(key);
    if (!v) {
        if (member(key)) mistyped(key, kText);
        missing(key);
    }
    return *v;
}

std::uint64_t Call::id(std::string_view key) const {
    auto v = opt_id(key);
    if (!v) {
        if (member(key)) mistyped(key, kId);
        missing(key);
    }
    return *v;
}

std::uint32_t Call::count(std::string_view key) const {
    auto v = opt_count(key);
    if (!v) {
        if (member(key)) mistyped(key, kCount);
        missing(key);
    }
    return *v;
}

bool Call::flag(std::string_view key) const {
    auto v = opt_flag(key);
    if (!v) {
        if (member(key)) mistyped(key, kFlag);
        missing(key);
    }
    return *v;
}

json Call::value(std::string_view key) const {
    auto m = member(key);
    // Only absence is an error here. A null is handed back as a value, unlike in opt_value, where
    // it counts as none.
    if (!m) missing(key);
    return *m;
}

std::optional<std::string> Call::opt_text(std::string_view key) const {
    auto m = member(key);
    // Null and absent are the same to the optional readers; a value of another type still throws
    // rather than passing for none.
    if (!m || m->is_null()) return std::nullopt;
    if (!m->is_string()) mistyped(key, kText);
    return m->get<std::string>();
}

std::optional<std::uint64_t> Call::opt_id(std::string_view key) const {
    auto m = member(key);
    if (!m || m->is_null()) return std::nullopt;
    auto v = as_id(*m);
    if (!v) mistyped(key, kId);
    return v;
}

std::optional<std::uint32_t> Call::opt_count(std::string_view key) const {
    auto m = member(key);
    if (!m || m->is_null()) return std::nullopt;
    // A value that as_count does not accept is an error, never a silent none.
    auto v = as_count(*m);
    if (!v) mistyped(key, kCount);
    return v;
}

std::optional<bool> Call::opt_flag(std::string_view key) const {
    auto m = member(key);
    if (!m || m->is_null()) return std::nullopt;
    // No conversion takes place: 1 and "true" are both mistyped.
    if (!m->is_boolean()) mistyped(key, kFlag);
    return m->get<bool>();
}

std::optional<json> Call::opt_value(std::string_view key) const {
    auto m = member(key);
    if (!m || m->is_null()) return std::nullopt;
    return *m;
}

}  // namespace vld::host
