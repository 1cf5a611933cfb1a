#include "core/settings/app_settings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/fatal.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/paths.h"
#include "platform/secret_store.h"

namespace vld::settings {

namespace fs = std::filesystem;

namespace {

// The file's keys in the order the file lists them.
constexpr std::array<std::string_view, 18> kKeys = {
    "defaultConnections", "maxConcurrent", "maxRateKB",   "hfConnectionCap", "hfToken",       "defaultDir",
    "showProgressOnStart", "autoLaunch",   "askVideoQuality", "lang",         "proxyEnabled",  "proxyType",
    "proxyHost",          "proxyPort",     "proxyUser",   "proxyPass",       "cookieBrowser", "usageStats"};

bool is_known_key(std::string_view k) {
    for (auto known : kKeys)
        if (known == k) return true;
    return false;
}

Error type_error(std::string_view key, std::string_view expected) {
    return make_error("invalid value for \"" + std::string(key) + "\": expected " + std::string(expected));
}

// A JSON integer within [lo, hi]; fractions and exponents are not integers.
template <class T>
std::optional<T> integer_in_range(json const& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // "-0" is read as a signed zero.
            if (i == 0) return T{0};
            return std::nullopt;
        } else {
            if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Reads one of the eighteen keys into the record.
Status read_known(AppSettings& s, std::string const& key, json const& v) {
    auto text = [&](std::string& out) -> Status {
        if (!v.is_string()) return type_error(key, "a string");
        out = v.get<std::string>();
        return ok_status();
    };
    auto secret = [&](std::string& out) -> Status {
        if (!v.is_string()) return type_error(key, "a string");
        out = platform::read_secret(v.get<std::string>());
        return ok_status();
    };
    auto flag = [&](bool& out) -> Status {
        if (!v.is_boolean()) return type_error(key, "true or false");
        out = v.get<bool>();
        return ok_status();
    };
    auto number = [&]<class T>(T& out, std::string_view what) -> Status {
        auto n = integer_in_range<T>(v);
        if (!n) return type_error(key, what);
        out = *n;
        return ok_status();
    };
    if (key == "defaultConnections") return number(s.default_connections, "an unsigned 32-bit integer");
    if (key == "maxConcurrent") return number(s.max_concurrent, "an unsigned 32-bit integer");
    if (key == "maxRateKB") return number(s.max_rate_kb, "an unsigned 64-bit integer");
    if (key == "hfConnectionCap") return number(s.hf_connection_cap, "a signed 32-bit integer");
    if (key == "hfToken") return secret(s.hf_token);
    if (key == "defaultDir") return text(s.default_dir);
    if (key == "showProgressOnStart") return flag(s.show_progress_on_start);
    if (key == "autoLaunch") return flag(s.auto_launch);
    if (key == "askVideoQuality") return flag(s.ask_video_quality);
    if (key == "lang") return text(s.lang);
    if (key == "proxyEnabled") return flag(s.proxy_enabled);
    if (key == "proxyType") return text(s.proxy_type);
    if (key == "proxyHost") return text(s.proxy_host);
    if (key == "proxyPort") return text(s.proxy_port);
    if (key == "proxyUser") return text(s.proxy_user);
    if (key == "proxyPass") return secret(s.proxy_pass);
    if (key == "cookieBrowser") return text(s.cookie_browser);
    if (key == "usageStats") return flag(s.usage_stats);
    fatal("settings: unhandled key");
}

nlohmann::ordered_json to_ordered(json const& v) {
    switch (v.type()) {
        case json::value_t::object: {
            auto o = nlohmann::ordered_json::object();
            for (auto const& [k, item] : v.items()) o[k] = to_ordered(item);
            return o;
        }
        case json::value_t::array: {
            auto a = nlohmann::ordered_json::array();
            for (auto const& item : v) a.push_back(to_ordered(item));
            return a;
        }
        case json::value_t::string: return v.get<std::string>();
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case json::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

// The data folder holds secrets sealed and tasks with their headers: only its owner may look in.
void tighten_dir(fs::path const& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string default_proxy_type() { return "http"; }
std::string default_lang() { return "zh-CN"; }

fs::path data_dir() {
    auto config = platform::user_config_dir();
    if (config.empty()) return fs::path(".") / "vld";
    return config / "vld";
}

fs::path settings_file_path() { return data_dir() / "settings.json"; }

Result<AppSettings> parse_settings(std::string_view text) {
    auto doc = read_json(text, 128);
    if (!doc) return Error{doc.error()};
    json const& v = doc->value;
    if (!v.is_object()) return make_error("settings must be a JSON object");
    for (auto const& k : doc->duplicate_top_keys)
        if (is_known_key(k)) return make_error("duplicate key \"" + k + "\"");
    AppSettings s;
    for (auto const& [key, value] : v.items()) {
        if (is_known_key(key)) {
            if (auto st = read_known(s, key, value); !st) return Error{st.error()};
        } else {
            s.extra[key] = value;
        }
    }
    return s;
}

json settings_to_json(AppSettings const& s) {
    json j = json::object();
    for (auto const& [k, v] : s.extra)
        if (!is_known_key(k)) j[k] = v;
    j["defaultConnections"] = s.default_connections;
    j["maxConcurrent"] = s.max_concurrent;
    j["maxRateKB"] = s.max_rate_kb;
    j["hfConnectionCap"] = s.hf_connection_cap;
    j["hfToken"] = s.hf_token;
    j["defaultDir"] = s.default_dir;
    j["showProgressOnStart"] = s.show_progress_on_start;
    j["autoLaunch"] = s.auto_launch;
    j["askVideoQuality"] = s.ask_video_quality;
    j["lang"] = s.lang;
    j["proxyEnabled"] = s.proxy_enabled;
    j["proxyType"] = s.proxy_type;
    j["proxyHost"] = s.proxy_host;
    j["proxyPort"] = s.proxy_port;
    j["proxyUser"] = s.proxy_user;
    j["proxyPass"] = s.proxy_pass;
    j["cookieBrowser"] = s.cookie_browser;
    j["usageStats"] = s.usage_stats;
    return j;
}

std::string settings_file_text(AppSettings const& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["defaultConnections"] = s.default_connections;
    o["maxConcurrent"] = s.max_concurrent;
    o["maxRateKB"] = s.max_rate_kb;
    o["hfConnectionCap"] = s.hf_connection_cap;
    o["hfToken"] = platform::seal_secret(s.hf_token);
    o["defaultDir"] = s.default_dir;
    o["showProgressOnStart"] = s.show_progress_on_start;
    o["autoLaunch"] = s.auto_launch;
    o["askVideoQuality"] = s.ask_video_quality;
    o["lang"] = s.lang;
    o["proxyEnabled"] = s.proxy_enabled;
    o["proxyType"] = s.proxy_type;
    o["proxyHost"] = s.proxy_host;
    o["proxyPort"] = s.proxy_port;
    o["proxyUser"] = s.proxy_user;
    o["proxyPass"] = platform::seal_secret(s.proxy_pass);
    o["cookieBrowser"] = s.cookie_browser;
    o["usageStats"] = s.usage_stats;
    for (auto const& [k, v] : s.extra)
        if (!is_known_key(k)) o[k] = to_ordered(v);
    return dump_pretty(o);
}

void save_settings_json(AppSettings const& s) {
    auto path = settings_file_path();
    auto dir = path.parent_path();
    if (auto st = files::make_dirs(dir, 0700); !st)
        std::fprintf(stderr, "[settings] cannot create %s: %s\n", dir.c_str(), st.error().c_str());
    tighten_dir(dir);
    if (auto st = files::write_file_atomic(path, settings_file_text(s), 0600); !st)
        std::fprintf(stderr, "[settings] cannot write %s: %s\n", path.c_str(), st.error().c_str());
}

AppSettings load_settings() {
    auto path = settings_file_path();
    struct stat st {};
    // Only a file that is certainly not there makes a first run; a file that cannot be looked at is
    // left alone like one that cannot be parsed.
    bool existed = ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;

    std::optional<AppSettings> s;
    if (auto text = files::read_file(path); text && text::is_valid_utf8(*text)) {
        if (auto parsed = parse_settings(*text)) s = std::move(*parsed);
    }
    if (!s) {
        auto defaults = parse_settings("{}");
        if (!defaults) fatal("默认设置");
        s = std::move(*defaults);
    }
    if (s->default_dir.empty()) s->default_dir = system_download_dir();
    if (!existed) {
        s->lang = lang_from_locale(platform::locale_name());
        save_settings_json(*s);
    }
    return std::move(*s);
}

std::string lang_from_locale(std::string_view locale) {
    auto l = text::to_lower_ascii(locale);
    if (l.starts_with("zh")) {
        for (auto mark : {"tw", "hk", "mo", "hant"})
            if (text::contains(l, mark)) return "zh-TW";
        return "zh-CN";
    }
    if (!l.empty()) return "en";
    return "zh-CN";
}

std::string system_download_dir() {
    auto dir = platform::user_download_dir();
    if (dir.empty()) return {};
    return text::lossy_utf8(dir.native());
}

}  // namespace vld::settings
