#pragma once
// The two process-wide values that applying the settings sets and other rooms read: the browser whose
// cookies yt-dlp reads, and whether usage statistics may be sent. Safe from any thread.
#include <string>
#include <string_view>

namespace vld::settings {

// "" = none. Already trimmed when set through apply_settings.
std::string cookie_browser_setting();
void set_cookie_browser_setting(std::string_view browser);

// True until settings are applied, as the settings' own default.
bool usage_stats_enabled();
void set_usage_stats_enabled(bool on);

}  // namespace vld::settings
