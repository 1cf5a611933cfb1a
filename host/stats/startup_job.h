#pragma once
// The job that the set-up step starts once: usage statistics when allowed, then the tools (the daily
// yt-dlp check when they are installed, else the install from an offline package beside the
// program).
#include <chrono>
#include <functional>
#include <memory>

#include "core/base/clock.h"
#include "host/commands/host_state.h"
#include "host/services/runtime.h"
#include "host/stats/api_routes.h"

namespace vld::host::stats {

struct StartupOptions {
    std::chrono::milliseconds delay{1500};
    ApiConfig api;
    std::shared_ptr<Clock const> clock;  // the system clock when none
    // The usage-statistics flag that applying the settings sets, when empty.
    std::function<bool()> stats_enabled;
    // The tools' jobs, started and not awaited; the real procedures on a blocking worker when empty.
    std::function<void()> start_daily_check;
    std::function<void()> start_offline_install;
};

Task<void> startup_job(HostState state, StartupOptions options = {});
// Starts startup_job on the state's runtime; nothing waits for it.
void start_startup_job(HostState const& state, StartupOptions options = {});

}  // namespace vld::host::stats
