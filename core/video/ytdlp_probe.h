#pragma once
// The yt-dlp probe ("-J") of a video link and the command ytdlp_probe that the quality window calls.
// Its parts: the command line (ytdlp_command.h), the error texts (ytdlp_errors.h), the description
// (video_info.h), the cache of full answers (info_json_cache.h), probes started in advance
// (probe_prefetch.h).
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/net/http_client.h"
#include "core/video/video_info.h"
#include "core/video/ytdlp_command.h"

namespace vld::video {

namespace fs = std::filesystem;

struct ProbeInput {
    std::string url;
    net::HeaderList headers;
    std::optional<std::string> cookie_file;
    std::optional<std::string> proxy;
};

// Runs yt-dlp to its end: its standard output, or the error text.
Result<std::string> ytdlp_capture_job(fs::path const& data_dir, YtdlpCommand const& command);

// Blocking; run it on a blocking worker.
Result<VideoInfo> probe_video(ProbeInput const& input, fs::path const& data_dir);

// The body of the command ytdlp_probe (blocking): a prefetch younger than 120 s, else a probe.
Result<VideoInfo> ytdlp_probe(std::string const& url, json const& headers, std::optional<std::string> const& proxy,
                              fs::path const& data_dir);

}  // namespace vld::video
