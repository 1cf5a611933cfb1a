#pragma once
// Where a tool comes from: GitHub's release first while it works, then the mirrors fastest first
// (`update_component`); the offline package beside the program before both (`install_component`).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_client.h"
#include "core/tools/kernel_state.h"
#include "core/tools/tool_env.h"

namespace vld::tools {

// The asset's checksum from a release checksum file: the line "{hash} [*]{asset}" with a 64-character
// hash, else the only 64-hex-digit word of the text; lower-cased. None when neither is there.
std::optional<std::string> find_release_checksum(std::string_view text, std::string_view asset_name);

// The host of a URL, or the whole URL when it has none.
std::string host_label(std::string_view url);

struct ProbeResult {
    bool reachable = false;
    std::chrono::nanoseconds elapsed{0};
};

// GET with "Range: bytes=0-0", waiting only for the head; reachable on a 2xx answer.
ProbeResult probe_range(net::HttpClient const& client, std::string const& url, std::chrono::milliseconds limit);
// Reachable before unreachable, then shorter before longer.
bool by_probe_latency(ProbeResult const& a, ProbeResult const& b);

// The mirror manifest, fetched from every endpoint at once the first time (the first good answer
// wins) and kept in the job, a failure included.
Result<ManifestDe> fetch_mirror_manifest(KernelJob& job);

// Online: GitHub unless the job has seen it fail, then the mirrors. The version text to record.
Result<std::string> update_component(KernelJob& job, KernelComponent const& tool);
// The offline package when there is one, else (and after any offline failure) update_component.
Result<std::string> install_component(KernelJob& job, KernelComponent const& tool);

}  // namespace vld::tools
