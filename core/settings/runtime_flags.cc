/*
 * Holds two process-wide values: a string guarded by a mutex and a flag kept in an atomic.
 */
#include "core/settings/runtime_flags.h"

#include <atomic>
#include <mutex>

namespace vld::settings {

namespace {

std::mutex g_cookie_browser_m;
std::string g_cookie_browser;
std::atomic<bool> g_usage_stats{true};

}  // namespace

std::string cookie_browser_setting() {
    std::lock_guard lock(g_cookie_browser_m);
    // The result is copied while the lock is still held, so a concurrent set cannot tear it.
    return g_cookie_browser;
}

void set_cookie_browser_setting(std::string_view browser) {
    std::lock_guard lock(g_cookie_browser_m);
    g_cookie_browser = std::string(browser);
}

bool usage_stats_enabled() { return g_usage_stats.load(); }
void set_usage_stats_enabled(bool on) { g_usage_stats.store(on); }

}  // namespace vld::settings
