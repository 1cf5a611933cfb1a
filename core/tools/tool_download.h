#pragma once
// Moving one tool file from a web source into the tools folder: streamed into a unique temporary
// file while SHA-256 runs over it, checked, then installed from that very file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_client.h"
#include "core/tools/tool_env.h"
#include "core/tools/tool_paths.h"

namespace vld::tools {

// The byte count in B, KB, MB or GB with one decimal: 1536 gives 1.5KB.
std::string format_size(std::uint64_t bytes);

// "速度过慢（{}/s）" once strictly more than the configured time has passed and the average is below
// the floor; none otherwise.
std::optional<std::string> slow_speed_error(std::uint64_t count, std::chrono::nanoseconds elapsed,
                                            ToolTimings const& timings);

// The failure text of a download stopped at max_bytes.
std::string download_too_large_text(std::uint64_t max_bytes);

// GET with a limit on the whole exchange; the body as text with leading U+FEFF removed. A set
// cancel flag ends the request early (its result is then of no interest).
Result<std::string> fetch_text(net::HttpClient const& client, std::string const& url, std::chrono::milliseconds limit,
                               std::atomic<bool> const* cancel = nullptr);

// 64 lower-case hex digits of the file, read in 1 MiB blocks.
Result<std::string> sha256_file(std::filesystem::path const& path);

// Why a download failed: the source could not be reached or did not deliver in time and in full
// (connection), or what came could not be kept, checked or put in place (install: the disk, the
// size cap, the checksum, the archive, a running yt-dlp). Another source mends the first kind only
// by being reachable; the second kind is worth telling the user as it is.
enum class FailureKind { connection, install };

// Downloads url for the tool, checks its size and its SHA-256 against expected_sha256 (lower-case;
// empty never installs), and installs it. Progress goes to the job's events, the result line to
// its log. The caller holds the tool's lock. On failure, kind (when given) says which kind it was.
Status download_component_file(KernelJob& job, KernelComponent const& tool, std::string const& url,
                               std::string const& expected_sha256, std::string const& source_label, bool slow_check,
                               FailureKind* kind = nullptr);

}  // namespace vld::tools
