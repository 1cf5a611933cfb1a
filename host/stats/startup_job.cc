#include "host/stats/startup_job.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/settings/runtime_flags.h"
#include "core/tools/kernel_procedures.h"
#include "core/tools/tool_paths.h"
#include "host/stats/usage_stats.h"

namespace vld::host::stats {
namespace {

tools::ToolEnv tool_env_of(HostState const& state) {
    if (state.tool_env) return *state.tool_env;
    tools::ToolEnv env;
    env.data_dir = state.data_dir;
    return env;
}

// The procedures block for as long as their downloads take, so they run on a blocking worker.
void start_tool_job(HostState const& state, void (*procedure)(tools::ToolEnv const&, net::ClientHandle)) {
    if (!state.runtime || !state.mgr) return;
    auto job = [](Runtime& rt, tools::ToolEnv env, net::ClientHandle client,
                  void (*procedure)(tools::ToolEnv const&, net::ClientHandle)) -> Task<void> {
        co_await rt.blocking([&] { procedure(env, client); });
    };
    state.runtime->spawn(job(*state.runtime, tool_env_of(state), state.mgr->client(), procedure));
}

}  // namespace

Task<void> startup_job(HostState state, StartupOptions options) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.delay);
    co_await timer.async_wait(asio::use_awaitable);

    bool stats_on = options.stats_enabled ? options.stats_enabled() : settings::usage_stats_enabled();
    if (stats_on && state.runtime) {
        SystemClock system_clock;
        Clock const& clock = options.clock ? *options.clock : system_clock;
        report_usage(state.data_dir, clock, [&](std::string const& iid, std::string const& event) {
            send_usage_event(*state.runtime, options.api, iid, event);
        });
    }

    if (tools::kernel_ready_check(state.data_dir)) {
        if (options.start_daily_check)
            options.start_daily_check();
        else
            start_tool_job(state, &tools::auto_update_ytdlp);
    } else if (tools::offline_package_manifest(tool_env_of(state).program_dir)) {
        if (options.start_offline_install)
            options.start_offline_install();
        else
            start_tool_job(state, &tools::install_kernel_at_startup);
    }
}

void start_startup_job(HostState const& state, StartupOptions options) {
    if (!state.runtime) return;
    state.runtime->spawn(startup_job(state, std::move(options)));
}

}  // namespace vld::host::stats
