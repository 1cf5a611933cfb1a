#pragma once
// What yt-dlp's error text says, as the probe and the download runner read it, and the advice the
// user is shown for YouTube's refusals.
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

}  // namespace vld::video
