// The video and tools commands that run as tasks: the probe of a link, installing and updating
// the tools. Each waits on a blocking worker, never on the runtime's own threads.
#include "core/tools/kernel_procedures.h"
#include "core/video/ytdlp_probe.h"
#include "host/commands/commands.h"

namespace vld::host::cmd {

namespace {

// The tools' surroundings with progress events going to every window.
tools::ToolEnv tool_env_of(Call& c) {
    if (!c.state().tool_env) throw CallError("state not managed for command " + c.command() + ": ToolEnv");
    tools::ToolEnv env = *c.state().tool_env;
    if (!env.events) env.events = c.state().app;
    return env;
}

}  // namespace

Task<Reply> ytdlp_probe(Call& c) {
    auto& mgr = c.mgr();
    auto url = c.text("url");
    auto headers = c.opt_value("headers").value_or(json(nullptr));
    auto proxy = mgr.proxy();
    auto data_dir = c.data_dir();
    auto job = [url, headers, proxy, data_dir] { return video::ytdlp_probe(url, headers, proxy, data_dir); };
    auto info = co_await c.runtime().blocking(std::move(job));
    if (!info) co_return Error{info.error()};
    co_return video::to_json(*info);
}

Task<Reply> kernel_install(Call& c) {
    auto& mgr = c.mgr();
    auto env = tool_env_of(c);
    auto client = mgr.client();
    auto job = [env, client] { return tools::kernel_install(env, client); };
    auto st = co_await c.runtime().blocking(std::move(job));
    if (!st) co_return Error{st.error()};
    co_return json(nullptr);
}

Task<Reply> kernel_update(Call& c) {
    auto& mgr = c.mgr();
    auto env = tool_env_of(c);
    auto client = mgr.client();
    auto job = [env, client] { return tools::kernel_update(env, client); };
    auto version = co_await c.runtime().blocking(std::move(job));
    if (!version) co_return Error{version.error()};
    co_return json(*version);
}

}  // namespace vld::host::cmd
