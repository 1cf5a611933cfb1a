#pragma once
// The settings record, its file "settings.json" and the per-user data folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"

namespace vld::settings {

struct AppSettings {
    std::uint32_t default_connections = 8;
    std::uint32_t max_concurrent = 3;
    std::uint64_t max_rate_kb = 0;
    std::int32_t hf_connection_cap = 4;
    std::string hf_token;
    std::string default_dir;
    bool show_progress_on_start = true;
    bool auto_launch = false;
    bool ask_video_quality = true;
    std::string lang = "zh-CN";
    bool proxy_enabled = false;
    std::string proxy_type = "http";
    std::string proxy_host;
    std::string proxy_port;
    std::string proxy_user;
    std::string proxy_pass;
    std::string cookie_browser;
    bool usage_stats = true;
    std::map<std::string, json> extra;  // other keys, ascending byte order

    bool operator==(AppSettings const&) const = default;
};

std::string default_proxy_type();
std::string default_lang();

// $XDG_CONFIG_HOME/vld, else ./vld.
std::filesystem::path data_dir();
std::filesystem::path settings_file_path();

Result<AppSettings> parse_settings(std::string_view text);
// The eighteen keys and the extra keys; secrets in plain text.
json settings_to_json(AppSettings const& s);
// Text of settings.json: the eighteen keys in their fixed order, then the extra keys; secrets sealed.
std::string settings_file_text(AppSettings const& s);
void save_settings_json(AppSettings const& s);
AppSettings load_settings();

// First-run language from a locale name ("zh-HK", "en_US.UTF-8", "").
std::string lang_from_locale(std::string_view locale);
std::string system_download_dir();

}  // namespace vld::settings
