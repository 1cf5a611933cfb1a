#pragma once
// What yt-dlp's error text says, as the probe and the download runner read it, and the advice the
// user is shown for YouTube's refusals.
#include <optional>
#include <string>
#include <string_view>

namespace vld::video {

bool is_bot_check_error(std::string_view e);
bool is_reload_error(std::string_view e);
bool is_stale_kernel_error(std::string_view e);
bool is_retryable_youtube_error(std::string_view e);

std::string const& bot_check_advice();
std::string const& reload_advice();
std::string probe_error_message(std::string_view e);

// The last line of an error text that holds "ERROR", whole. yt-dlp sometimes prints an empty
// "ERROR:" with its reason on a line of its own: then "ERROR: " and the next non-empty line.
std::optional<std::string> last_error_line(std::string_view err);

}  // namespace vld::video
