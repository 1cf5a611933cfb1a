/*
 * Reduces yt-dlp's JSON answer to a few fields and writes those fields out again as JSON.
 * video_info_from reads the top level and calls video_format_from for each entry of "formats",
 * keeping their order; the two to_json overloads nest the same way. Missing or unsuitable members
 * turn into defaults or null, so an answer that is not an object still gives a usable result.
 */
#include "core/video/video_info.h"

#include <cstdint>

namespace vld::video {
namespace {

json copied_member(json const& obj, char const* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? json(nullptr) : *it;
}

// Anything but an integer reads as 0. An unsigned value above INT64_MAX also gives 0, because the
// cast would not keep its value.
std::int64_t int_member(json const& obj, char const* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    return 0;
}

}  // namespace

VideoFormat video_format_from(json const& f) {
    VideoFormat v;
    v.format_id = json_text(f, "format_id").value_or("");
    v.ext = json_text(f, "ext").value_or("");
    v.height = int_member(f, "height");
    std::int64_t width = int_member(f, "width");
    // yt-dlp's own text wins. Otherwise 1920 and 1080 give "1920x1080", a height of 1080 without a
    // width gives "1080p", and no height gives "audio" whatever the width.
    if (auto r = json_text(f, "resolution"))
        v.resolution = *r;
    else if (v.height < 1)
        v.resolution = "audio";
    else if (width < 1)
        v.resolution = std::to_string(v.height) + "p";
    else
        v.resolution = std::to_string(width) + "x" + std::to_string(v.height);
    v.fps = copied_member(f, "fps");
    v.vcodec = json_text(f, "vcodec").value_or("none");
    v.acodec = json_text(f, "acodec").value_or("none");
    if (f.is_object() && f.contains("filesize"))
        v.filesize = f["filesize"];
    else
        v.filesize = copied_member(f, "filesize_approx");
    v.tbr = copied_member(f, "tbr");
    v.note = json_text(f, "format_note").value_or("");
    // Relies on the "none" fallback above: a codec that is not named counts as a stream that is
    // not there.
    v.has_video = v.vcodec != "none";
    v.has_audio = v.acodec != "none";
    return v;
}

VideoInfo video_info_from(json const& answer, std::string const& canonical_url) {
    VideoInfo v;
    v.title = json_text(answer, "title").value_or("video");
    v.ext = json_text(answer, "ext").value_or("mp4");
    v.thumbnail = copied_member(answer, "thumbnail");
    v.duration = copied_member(answer, "duration");
    v.uploader = copied_member(answer, "uploader");
    v.webpage_url = json_text(answer, "webpage_url").value_or(canonical_url);
    if (answer.is_object() && answer.contains("formats") && answer["formats"].is_array())
        for (auto const& f : answer["formats"]) v.formats.push_back(video_format_from(f));
    v.is_live = json_bool(answer, "is_live").value_or(false);
    return v;
}

json to_json(VideoFormat const& f) {
    json j = json::object();
    j["format_id"] = f.format_id;
    j["ext"] = f.ext;
    j["resolution"] = f.resolution;
    j["height"] = f.height;
    j["fps"] = f.fps;
    j["vcodec"] = f.vcodec;
    j["acodec"] = f.acodec;
    j["filesize"] = f.filesize;
    j["tbr"] = f.tbr;
    j["note"] = f.note;
    // The flags are written in camel case while the other keys follow yt-dlp's spelling; whoever
    // reads this JSON depends on these exact names.
    j["hasVideo"] = f.has_video;
    j["hasAudio"] = f.has_audio;
    return j;
}

json to_json(VideoInfo const& v) {
    json j = json::object();
    j["title"] = v.title;
    j["ext"] = v.ext;
    j["thumbnail"] = v.thumbnail;
    j["duration"] = v.duration;
    j["uploader"] = v.uploader;
    j["webpage_url"] = v.webpage_url;
    // Set before the loop, so a video without formats gives an empty array and not a missing key.
    j["formats"] = json::array();
    for (auto const& f : v.formats) j["formats"].push_back(to_json(f));
    j["isLive"] = v.is_live;
    return j;
}

}  // namespace vld::video
