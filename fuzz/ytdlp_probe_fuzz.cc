// yt-dlp's JSON answer to a probe: the video description and its formats, as the quality window
// gets them.
#include "core/base/json.h"
#include "core/video/video_info.h"
#include "core/video/ytdlp_errors.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto doc = vld::read_json(vld::fuzz::as_text(data, size));
    if (!doc) return 0;
    auto info = vld::video::video_info_from(doc->value, "https://www.youtube.com/watch?v=x");
    (void)vld::dump_compact(vld::video::to_json(info));
    if (doc->value.is_object()) {
        if (auto f = doc->value.find("formats"); f != doc->value.end() && f->is_array())
            for (auto const& one : *f) (void)vld::video::to_json(vld::video::video_format_from(one));
    }
    (void)vld::video::probe_error_message(vld::fuzz::as_text(data, size));
    return 0;
}
