#pragma once
// Anonymous usage statistics: the counters in "stats.json" and the "install" and "launch" reports.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "host/services/runtime.h"
#include "host/stats/api_routes.h"

namespace vld::host::stats {

inline constexpr std::string_view kStatsPath = "/api/stats.php";

std::filesystem::path stats_file_path(std::filesystem::path const& data_dir);
// Compact JSON, replacing the file; failures are ignored.
void save_stats(std::filesystem::path const& data_dir, json const& stats);

// The form body of one report: iid, ev, v.
std::string usage_form(std::string_view install_id, std::string_view event);

// Blocking: one attempt per route, in order, until one answers (whatever its status). The index of
// the route that answered; none when none did and the report is lost.
std::optional<std::size_t> post_usage_event(ApiConfig const& config, std::string const& install_id,
                                            std::string const& event);
// Starts post_usage_event on a blocking worker of the runtime and returns at once.
void send_usage_event(Runtime& runtime, ApiConfig config, std::string install_id, std::string event);

using SendEvent = std::function<void(std::string const& install_id, std::string const& event)>;
// Reads "stats.json" (broken or missing counts as empty), makes an install id when it has none,
// sends "install" for a new id and "launch" once per UTC day, and writes the file back.
void report_usage(std::filesystem::path const& data_dir, Clock const& clock, SendEvent const& send);

}  // namespace vld::host::stats
