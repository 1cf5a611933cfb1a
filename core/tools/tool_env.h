#pragma once
// Everything the tool installer takes from the program around it, in one record, so that tests
// hand in loopback hosts, a fake program folder and short timings; and the context of one
// install or update procedure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/event_sink.h"
#include "core/base/result.h"
#include "core/net/http_client.h"
#include "core/tools/kernel_state.h"

namespace vld::tools {

namespace fs = std::filesystem;

struct ToolTimings {
    // A download that receives nothing for this long fails, counted from the moment the request
    // is sent and again after every chunk.
    std::chrono::milliseconds stall_limit{30000};
    // With the slow-speed check on: once this much time has passed, an average below the floor fails.
    std::chrono::milliseconds slow_check_after{15000};
    std::uint64_t slow_floor_bytes_per_s = 51200;
    // Every download, whatever its source: receiving less than the floor over a whole window fails,
    // so a mirror that trickles a few bytes now and then cannot hold an install for hours.
    std::chrono::milliseconds trickle_window{30000};
    std::uint64_t trickle_floor_bytes_per_s = 1024;
    // The most one download writes into the tools folder; a body announced or sent longer fails.
    std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
    // The most one install unpacks out of an archive.
    std::uint64_t max_install_bytes = std::uint64_t{1} << 30;
    // Mirror candidates probed at one time.
    std::size_t max_probe_threads = 16;
    std::chrono::milliseconds progress_interval{300};
    std::chrono::milliseconds checksum_fetch_limit{5000};
    std::chrono::milliseconds manifest_fetch_limit{8000};
    std::chrono::milliseconds probe_limit{6000};
    std::chrono::milliseconds release_page_limit{5000};
    // The daily check waits this long after start-up before it looks at yt-dlp.
    std::chrono::milliseconds auto_check_delay{20000};
};

struct ToolEnv {
    fs::path data_dir;
    // The folder of the program's executable, where the offline package lies; none when unknown.
    std::optional<fs::path> program_dir;
    // GitHub's web host, to which the release paths are joined.
    std::string github_base = "https://github.com";
    // Mirror manifest endpoints in their fixed order; none means the mirror step contacts nothing.
    std::vector<std::string> mirror_endpoints;
    ToolTimings timings;
    // "kernel:progress" goes here; none drops the events.
    std::shared_ptr<EventSink> events;
    // Wall time for "lastAutoCheck"; none means the system clock.
    std::shared_ptr<Clock const> clock;
};

// The real hosts, for the program's entry point only: GitHub from VELODRA_GITHUB_BASE (else
// https://github.com), the mirrors from the build setting, the program folder from the running
// executable.
ToolEnv program_tool_env(fs::path data_dir, std::shared_ptr<EventSink> events);

// Endpoints separated by ";", "," or white space; empty ones skipped. (A ";" in a CMake compile
// definition splits it, so the build setting is best given with commas.)
std::vector<std::string> split_endpoints(std::string_view list);

// The folder of the running executable; none when it cannot be determined.
std::optional<fs::path> running_program_dir();

enum class GithubState { untried, reachable, failed };

// One install or update procedure. It belongs to the thread running that procedure.
struct KernelJob {
    KernelJob(ToolEnv env, net::ClientHandle client);

    ToolEnv env;
    net::ClientHandle client;
    // Fetched at most once per procedure; a failure is kept too.
    std::optional<Result<ManifestDe>> mirror_manifest;
    GithubState github_state = GithubState::untried;

    fs::path bin() const;
    void progress(double pct, std::string_view message) const;
    void log(std::string_view text) const;
};

}  // namespace vld::tools
