/*
 * The installer's settings are gathered here from the process: the environment, the build setting
 * and the location of the executable. KernelJob then carries them through one procedure and
 * forwards progress and log lines to the program.
 */
#include "core/tools/tool_env.h"

#include <cstdlib>

#ifndef VLD_MIRROR_ENDPOINTS
#define VLD_MIRROR_ENDPOINTS ""
#endif

namespace vld::tools {

std::vector<std::string> split_endpoints(std::string_view list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        auto j = list.find_first_of("; ,\t\r\n", i);
        if (j == std::string_view::npos) j = list.size();
        // Neighbouring separators give j == i and add nothing: "a, b" yields "a" and "b".
        if (j > i) out.emplace_back(list.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::optional<fs::path> running_program_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

ToolEnv program_tool_env(fs::path data_dir, std::shared_ptr<EventSink> events) {
    ToolEnv env;
    env.data_dir = std::move(data_dir);
    env.program_dir = running_program_dir();
    // An unset or empty variable keeps the default. Trailing slashes are cut because release paths
    // are joined to this base.
    if (char const* base = std::getenv("VELODRA_GITHUB_BASE"); base && *base) {
        std::string b = base;
        while (b.ends_with('/')) b.pop_back();
        env.github_base = b;
    }
    env.mirror_endpoints = split_endpoints(VLD_MIRROR_ENDPOINTS);
    env.events = std::move(events);
    return env;
}

KernelJob::KernelJob(ToolEnv e, net::ClientHandle c) : env(std::move(e)), client(std::move(c)) {}

fs::path KernelJob::bin() const { return bin_dir(env.data_dir); }

void KernelJob::progress(double pct, std::string_view message) const {
    emit_kernel_progress(env.events.get(), pct, message);
}

void KernelJob::log(std::string_view text) const { kernel_log(env.data_dir, text); }

}  // namespace vld::tools
