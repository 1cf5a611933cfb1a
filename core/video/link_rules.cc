#include "core/video/link_rules.h"

#include "core/base/text.h"

namespace vld::video {

std::string normalize_video_url(std::string_view url) { return std::string(text::trim_unicode(url)); }

}  // namespace vld::video
