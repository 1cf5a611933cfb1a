/*
 * Plain value types that stand between the parser of the answer and the JSON handed on, with the
 * conversions for both directions declared after them.
 */
#pragma once
// The reduced description of a video that the quality window shows, made from yt-dlp's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace vld::video {

struct VideoFormat {
    std::string format_id;
    std::string ext;
    std::string resolution;
    std::int64_t height = 0;
    // Members of type json keep the source value as it came, number or text; null stands for a key
    // that was absent.
    json fps;
    std::string vcodec = "none";
    std::string acodec = "none";
    json filesize;
    json tbr;
    std::string note;
    bool has_video = false;
    bool has_audio = false;
};

struct VideoInfo {
    std::string title = "video";
    std::string ext = "mp4";
    json thumbnail;
    json duration;
    json uploader;
    std::string webpage_url;
    std::vector<VideoFormat> formats;
    bool is_live = false;
};

VideoFormat video_format_from(json const& f);
VideoInfo video_info_from(json const& answer, std::string const& canonical_url);
json to_json(VideoFormat const& f);
json to_json(VideoInfo const& v);

}  // namespace vld::video
