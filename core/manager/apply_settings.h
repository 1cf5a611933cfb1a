#pragma once
// Makes a settings record take effect on the task manager and the system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/manager/manager.h"
#include "core/net/http_client.h"
#include "core/settings/app_settings.h"

namespace vld::manager {

// The proxy text handed to yt-dlp: scheme://[user:pass@]host:port, user and password percent-encoded
// (all but letters, digits and "-._~"); none unless the proxy is on. Host and port go in as stored,
// also when they cannot be used, so that yt-dlp never goes direct.
std::optional<std::string> ytdlp_proxy_text(settings::AppSettings const& s);

// The proxy of the shared HTTP client: present when the proxy is on (one that cannot be used then
// fails every request).
std::optional<net::ProxyConfig> proxy_config(settings::AppSettings const& s);

// "代理不可用：" and the reason, when the proxy is on and cannot be used; none otherwise.
std::optional<std::string> proxy_refusal(settings::AppSettings const& s);
// The refusal of the settings last applied, when `text` is their yt-dlp proxy text.
std::optional<std::string> refusal_of_proxy_text(std::string_view text);

// The video runner as the program installs it: a run whose proxy cannot be used fails with the
// refusal before yt-dlp starts.
video::YtdlpRunner refusing_unusable_proxy(video::YtdlpRunner run);

// The running-task limit: 0 becomes 1, above 32 becomes 32.
std::uint32_t clamp_concurrency(std::uint32_t max_concurrent);

// maxRateKB in bytes per second, saturating instead of wrapping to a small (or zero, unlimited) rate.
std::uint64_t global_rate_bytes(std::uint64_t max_rate_kb);

// The autostart entry follows autoLaunch; failures leave it as it was.
void apply_autostart(bool on);

// The caller holds the settings mutex. Never fails: what cannot be applied (autostart) stays as it was.
void apply_settings(manager::Manager& manager, settings::AppSettings const& s);

}  // namespace vld::manager
