#pragma once
// The procedures that drive the tools from outside: the commands' back ends (`kernel_install`,
// `kernel_update`, `kernel_ready`), the start-up install and the daily yt-dlp check.
//
// Each one blocks the calling thread until it ends (network transfers, hashing, yt-dlp's
// "--version"); the command layer runs them on a blocking worker, never on the main thread.
//
// Locks: `install_kernel` holds the install lock of the tools folder for its whole run. Every
// procedure holds a tool's lock while it looks whether the tool is there and while it installs or
// updates it, so two procedures never download one tool at the same time. Order: the install lock
// before a tool lock; never two tool locks at once.
#include <filesystem>
#include <mutex>
#include <string>

#include "core/base/result.h"
#include "core/net/http_client.h"
#include "core/tools/tool_env.h"
#include "core/tools/tool_paths.h"

namespace vld::tools {

std::unique_lock<std::mutex> lock_install(std::filesystem::path const& data_dir);
std::unique_lock<std::mutex> lock_tool(std::filesystem::path const& data_dir, KernelComponent const& tool);

// Installs whatever of yt-dlp, ffmpeg and deno is missing, offline package first. A deno failure
// is only logged.
Status install_kernel(ToolEnv const& env, net::ClientHandle client);
// `kernel_install`: the same.
Status kernel_install(ToolEnv const& env, net::ClientHandle client);
// `kernel_update`: yt-dlp always from the network, ffmpeg and deno only when missing; the text
// the new yt-dlp prints for "--version".
Result<std::string> kernel_update(ToolEnv const& env, net::ClientHandle client);
// `kernel_ready`.
bool kernel_ready(ToolEnv const& env);

// The start-up job's install from an offline package; the result is dropped.
void install_kernel_at_startup(ToolEnv const& env, net::ClientHandle client);
// The start-up job's daily check: deno if missing, then (after the start-up delay, at most once a
// day) yt-dlp's newest version from GitHub or the mirrors when it is newer than the local one.
void auto_update_ytdlp(ToolEnv const& env, net::ClientHandle client);

// yt-dlp's "--version" output, trimmed; "" when it cannot be started. read_ytdlp_version also
// gives "" unless the exit code is 0.
std::string read_tool_version(std::filesystem::path const& data_dir);
std::string read_ytdlp_version(std::filesystem::path const& data_dir);

// The tag of yt-dlp's latest release from the final URL of GitHub's latest-release page; none when
// the request fails or the last path part does not begin with a digit.
std::optional<std::string> github_latest_tag(KernelJob const& job);

}  // namespace vld::tools
