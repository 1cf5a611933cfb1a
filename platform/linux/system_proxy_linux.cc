#include <gio/gio.h>

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "platform/system_proxy.h"

namespace vld::platform {
namespace {

constexpr char kGnomeProxySchema[] = "org.gnome.system.proxy";

std::optional<std::string> env_value(char const* name) {
    char const* v = std::getenv(name);
    if (!v) return std::nullopt;
    auto t = std::string(text::trim_ascii(v));
    // A ";" would split the list it goes into.
    if (t.empty() || t.find(';') != std::string::npos) return std::nullopt;
    return t;
}

std::optional<std::string> first_env(std::initializer_list<char const*> names) {
    for (auto n : names)
        if (auto v = env_value(n)) return v;
    return std::nullopt;
}

std::string join(std::vector<std::pair<std::string, std::string>> const& entries) {
    std::string out;
    for (auto const& [name, address] : entries) {
        if (!out.empty()) out += ';';
        out += name + "=" + address;
    }
    return out;
}

// As curl reads them: the upper-case HTTP_PROXY is not taken, since CGI servers set it from a
// request header.
std::optional<std::string> from_environment() {
    std::vector<std::pair<std::string, std::string>> entries;
    if (auto v = first_env({"https_proxy", "HTTPS_PROXY"})) entries.emplace_back("https", *v);
    if (auto v = first_env({"http_proxy"})) entries.emplace_back("http", *v);
    // all_proxy serves every scheme; as a second "http" entry it only counts when no other is set,
    // and a scheme-less one means an HTTP proxy, as it does for curl.
    if (auto v = first_env({"all_proxy", "ALL_PROXY"})) entries.emplace_back("http", *v);
    if (entries.empty()) return std::nullopt;
    return join(entries);
}

GSettingsSchema* lookup_schema(char const* id) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    return src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
}

// A GSettings object for a schema that is installed; none otherwise (g_settings_new would abort).
GSettings* open_settings(char const* id, std::initializer_list<char const*> keys) {
    GSettingsSchema* schema = lookup_schema(id);
    if (!schema) return nullptr;
    for (auto k : keys) {
        if (!g_settings_schema_has_key(schema, k)) {
            g_settings_schema_unref(schema);
            return nullptr;
        }
    }
    GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return s;
}

std::optional<std::string> gnome_address(char const* scheme) {
    std::string id = std::string(kGnomeProxySchema) + "." + scheme;
    GSettings* s = open_settings(id.c_str(), {"host", "port"});
    if (!s) return std::nullopt;
    gchar* host = g_settings_get_string(s, "host");
    gint port = g_settings_get_int(s, "port");
    std::string h = host ? std::string(text::trim_ascii(host)) : std::string();
    g_free(host);
    g_object_unref(s);
    if (h.empty() || port <= 0 || port > 65535 || h.find_first_of(";=") != std::string::npos) return std::nullopt;
    if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

std::optional<std::string> from_gnome() {
    GSettings* s = open_settings(kGnomeProxySchema, {"mode"});
    if (!s) return std::nullopt;
    gchar* mode = g_settings_get_string(s, "mode");
    bool manual = mode && std::string_view(mode) == "manual";
    g_free(mode);
    g_object_unref(s);
    if (!manual) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> entries;
    for (char const* scheme : {"https", "http", "socks"})
        if (auto a = gnome_address(scheme)) entries.emplace_back(scheme, *a);
    if (entries.empty()) return std::nullopt;
    return join(entries);
}

}  // namespace

std::optional<std::string> system_proxy_server() {
    if (auto env = from_environment()) return env;
    return from_gnome();
}

}  // namespace vld::platform
