/*
 * Keeps the settings as one record and moves it between memory, JSON and the settings file. A
 * single table ties the JSON keys to the members of AppSettings, and reading, writing and the
 * duplicate check all go through it; keys outside the table travel in extra, so they survive a
 * load and a save. load_settings falls back to defaults when the file is missing or cannot be
 * used, and writes a file only on a first run. Secrets are sealed on the way to the file text and
 * opened again when a record is read.
 */
#include "core/settings/app_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/base/fatal.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/paths.h"
#include "platform/secret_store.h"

namespace vld::settings {

namespace fs = std::filesystem;

namespace {

// The eighteen keys: what each one holds and how it is read and written. The file lists them in this
// order; a secret is sealed in the file and plain everywhere else.
struct Field {
    using Member = std::variant<std::uint32_t AppSettings::*, std::uint64_t AppSettings::*, std::int32_t AppSettings::*,
                                bool AppSettings::*, std::string AppSettings::*>;
    std::string_view key;
    // The type of the member decides which JSON value is accepted and what the type error says. A
    // new integer type needs an alternative here and its own integer_kind, which has no general
    // body to fall back on.
    Member member;
    bool secret = false;
};

Field const kFields[] = {
    {"defaultConnections", &AppSettings::default_connections},
    {"maxConcurrent", &AppSettings::max_concurrent},
    {"maxRateKB", &AppSettings::max_rate_kb},
    {"hfConnectionCap", &AppSettings::hf_connection_cap},
    {"hfToken", &AppSettings::hf_token, true},
    {"defaultDir", &AppSettings::default_dir},
    {"showProgressOnStart", &AppSettings::show_progress_on_start},
    {"autoLaunch", &AppSettings::auto_launch},
    {"askVideoQuality", &AppSettings::ask_video_quality},
    {"lang", &AppSettings::lang},
    {"proxyEnabled", &AppSettings::proxy_enabled},
    {"proxyType", &AppSettings::proxy_type},
    {"proxyHost", &AppSettings::proxy_host},
    {"proxyPort", &AppSettings::proxy_port},
    {"proxyUser", &AppSettings::proxy_user},
    {"proxyPass", &AppSettings::proxy_pass, true},
    {"cookieBrowser", &AppSettings::cookie_browser},
    {"usageStats", &AppSettings::usage_stats},
};
static_assert(std::size(kFields) == 18);

Field const* find_field(std::string_view key) {
    for (auto const& f : kFields)
        if (f.key == key) return &f;
    return nullptr;
}

bool is_known_key(std::string_view k) { return find_field(k) != nullptr; }

Error type_error(std::string_view key, std::string_view expected) {
    return make_error("invalid value for \"" + std::string(key) + "\": expected " + std::string(expected));
}

// A JSON integer within [lo, hi]; fractions and exponents are not integers.
template <class T>
std::optional<T> integer_in_range(json const& v) {
    // The unsigned test must come first: is_number_integer is also true for unsigned numbers, and
    // a value above the signed 64-bit range read as int64_t would turn negative. For an unsigned
    // 32-bit key 4294967295 passes and 4294967296 does not.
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

// What an integer key holds, as its type error says.
template <class T>
constexpr std::string_view integer_kind();
template <>
constexpr std::string_view integer_kind<std::uint32_t>() {
    return "an unsigned 32-bit integer";
}
template <>
constexpr std::string_view integer_kind<std::uint64_t>() {
    return "an unsigned 64-bit integer";
}
template <>
constexpr std::string_view integer_kind<std::int32_t>() {
    return "a signed 32-bit integer";
}

// Reads one of the eighteen keys into the record.
Status read_field(AppSettings& s, Field const& field, json const& v) {
    // T is the type of the member itself, so each alternative gets its own branch at compile time.
    // The value is checked before out is assigned, so a refused one leaves the record as it was.
    return std::visit(
        [&]<class T>(T AppSettings::*member) -> Status {
            T& out = s.*member;
            if constexpr (std::is_same_v<T, bool>) {
                if (!v.is_boolean()) return type_error(field.key, "true or false");
                out = v.get<bool>();
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (!v.is_string()) return type_error(field.key, "a string");
                out = field.secret ? platform::read_secret(v.get<std::string>()) : v.get<std::string>();
            } else {
                auto n = integer_in_range<T>(v);
                if (!n) return type_error(field.key, integer_kind<T>());
                out = *n;
            }
            return ok_status();
        },
        field.member);
}

// The value of one key; `sealed` gives a secret as the file holds it.
template <class Json>
Json field_value(AppSettings const& s, Field const& field, bool sealed) {
    return std::visit(
        [&]<class T>(T AppSettings::*member) -> Json {
            if constexpr (std::is_same_v<T, std::string>) {
                if (sealed && field.secret) return platform::seal_secret(s.*member);
            }
            return s.*member;
        },
        field.member);
}

// Values in extra are held as json while the file text is built as ordered_json, so they are
// rebuilt piece by piece. Signed and unsigned numbers keep separate cases, as a value above the
// int64_t range would not survive the signed one.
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
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>();
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>();
        case json::value_t::number_float:
            return v.get<double>();
        default:
            return nullptr;
    }
}

// The data folder holds secrets sealed and tasks with their headers: only its owner may look in.
void tighten_dir(fs::path const& dir) {
    // lstat does not follow a link, so a symbolic link in the folder's place fails S_ISDIR and its
    // target is left alone. Mode 0755 gives 0755 & 077 = 055 and is set to 0700; a folder already
    // at 0700 gives 0 and is not touched.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string default_proxy_type() { return "http"; }
std::string default_lang() { return "zh-CN"; }

fs::path data_dir() {
    // Without a config folder the path is relative and depends on the directory the program runs
    // in.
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
    // Keys absent from the text keep the values a new AppSettings starts with, so "{}" gives the
    // defaults, which load_settings relies on. One bad value under a known key refuses the whole
    // text.
    AppSettings s;
    for (auto const& [key, value] : v.items()) {
        if (auto const* field = find_field(key)) {
            if (auto st = read_field(s, *field, value); !st) return Error{st.error()};
        } else {
            s.extra[key] = value;
        }
    }
    return s;
}

// Gives hfToken and proxyPass in plain text, so the result is not for the disk; settings_file_text
// builds the sealed form.
json settings_to_json(AppSettings const& s) {
    json j = json::object();
    for (auto const& [k, v] : s.extra)
        if (!is_known_key(k)) j[k] = v;
    for (auto const& f : kFields) j[std::string(f.key)] = field_value<json>(s, f, false);
    return j;
}

std::string settings_file_text(AppSettings const& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto const& f : kFields) o[std::string(f.key)] = field_value<nlohmann::ordered_json>(s, f, true);
    // The extras come after the table here, so the test matters: an extra named "hfToken" would
    // otherwise replace the sealed value with unsealed text.
    for (auto const& [k, v] : s.extra)
        if (!is_known_key(k)) o[k] = to_ordered(v);
    return dump_pretty(o);
}

// Failures go to stderr and the caller is not told. The write is tried even when the folder could
// not be made, and reports its own error.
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
    // Text that cannot be read, is not UTF-8 or does not parse leaves s empty, and the defaults
    // take over as a whole; nothing is merged from a damaged file.
    if (auto text = files::read_state_file(path); text && text::is_valid_utf8(*text)) {
        if (auto parsed = parse_settings(*text)) s = std::move(*parsed);
    }
    if (!s) {
        auto defaults = parse_settings("{}");
        if (!defaults) fatal("默认设置");
        s = std::move(*defaults);
    }
    if (s->default_dir.empty()) s->default_dir = system_download_dir();
    // A file that exists but could not be used is not overwritten here, so its content stays as it
    // was. The locale sets the language on a first run only; later the stored value counts.
    if (!existed) {
        s->lang = lang_from_locale(platform::locale_name());
        save_settings_json(*s);
    }
    return std::move(*s);
}

// "zh_TW.UTF-8" is lowered to "zh_tw.utf-8", holds "tw" and gives "zh-TW"; "zh_CN" has no mark and
// gives "zh-CN". Other languages, "fr_FR" among them, get "en", and an empty locale gives "zh-CN".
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
    // A native path can hold bytes that are not UTF-8, while a JSON string must be UTF-8, and
    // load_settings puts this path into default_dir, which is saved as JSON.
    return text::lossy_utf8(dir.native());
}

}  // namespace vld::settings
