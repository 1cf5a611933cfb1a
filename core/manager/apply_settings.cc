#include "core/manager/apply_settings.h"

#include <limits>
#include <mutex>

#include "core/base/text.h"
#include "core/engine/rate_limiter.h"
#include "core/settings/runtime_flags.h"
#include "platform/autostart.h"
#include "platform/paths.h"

namespace vld::manager {

namespace {

// The proxy text last handed to the manager, with why it cannot be used: a run that got that very
// text fails with the reason instead of starting yt-dlp.
struct AppliedProxy {
    std::mutex m;
    std::optional<std::string> text;
    std::optional<std::string> refusal;
};

AppliedProxy& applied_proxy() {
    static AppliedProxy a;
    return a;
}

}  // namespace

std::optional<std::string> ytdlp_proxy_text(settings::AppSettings const& s) {
    // With the proxy on, yt-dlp always gets one, even one it cannot use: without "--proxy" it would go
    // direct.
    if (!s.proxy_enabled) return std::nullopt;
    std::string url = net::proxy_scheme(s.proxy_type) + "://";
    // yt-dlp reads the credentials back out of the URL: a raw "/", "?", "#" or "@" would end the
    // authority early, and "+" would turn into a space for SOCKS.
    if (!s.proxy_user.empty())
        url += text::percent_encode_all(s.proxy_user) + ":" + text::percent_encode_all(s.proxy_pass) + "@";
    return url + net::proxy_url_host(s.proxy_host) + ":" + s.proxy_port;
}

std::optional<net::ProxyConfig> proxy_config(settings::AppSettings const& s) {
    if (!s.proxy_enabled) return std::nullopt;
    return net::ProxyConfig{s.proxy_type, s.proxy_host, s.proxy_port, s.proxy_user, s.proxy_pass};
}

std::optional<std::string> proxy_refusal(settings::AppSettings const& s) {
    if (!s.proxy_enabled) return std::nullopt;
    auto problem = net::proxy_problem(s.proxy_host, s.proxy_port);
    if (!problem) return std::nullopt;
    return "代理不可用：" + *problem;
}

std::optional<std::string> refusal_of_proxy_text(std::string_view text) {
    auto& a = applied_proxy();
    std::lock_guard lock(a.m);
    if (!a.text || *a.text != text) return std::nullopt;
    return a.refusal;
}

video::YtdlpRunner refusing_unusable_proxy(video::YtdlpRunner run) {
    return [run = std::move(run)](std::shared_ptr<EventSink> app, video::YtdlpTaskPtr task,
                                  std::optional<std::string> proxy) {
        auto refusal = proxy ? refusal_of_proxy_text(*proxy) : std::nullopt;
        if (!refusal) {
            run(std::move(app), std::move(task), std::move(proxy));
            return;
        }
        MutexLock lock(task->emit_m);
        // A pause or removal that came first leaves the task alone.
        if (!task->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Error)) return;
        task->set_error(std::move(*refusal));
        if (app && !task->removed.load()) app->emit("task:update", video::ytdlp_task_to_json(*task));
    };
}

std::uint32_t clamp_concurrency(std::uint32_t n) { return n < 1 ? 1 : n > 32 ? 32 : n; }

std::uint64_t global_rate_bytes(std::uint64_t kb) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return kb > kMax / 1024 ? kMax : kb * 1024;
}

// Autostart is a convenience of the desktop session: a failure leaves it as it was, unreported.
void apply_autostart(bool on) {
    if (on) {
        if (auto exe = platform::program_path()) (void)platform::set_autostart(true, *exe);
    } else {
        (void)platform::set_autostart(false, {});
    }
}

void apply_settings(manager::Manager& manager, settings::AppSettings const& s) {
    {
        auto& a = applied_proxy();
        std::lock_guard lock(a.m);
        a.text = ytdlp_proxy_text(s);
        a.refusal = proxy_refusal(s);
    }
    manager.set_proxy(ytdlp_proxy_text(s));
    manager.set_client(net::build_http_client(proxy_config(s)));
    manager.set_max_concurrent(clamp_concurrency(s.max_concurrent));
    manager.schedule();
    engine::global_rate_limiter().set_rate(global_rate_bytes(s.max_rate_kb));
    settings::set_cookie_browser_setting(std::string(text::trim_unicode(s.cookie_browser)));
    settings::set_usage_stats_enabled(s.usage_stats);
    apply_autostart(s.auto_launch);
}

}  // namespace vld::manager
