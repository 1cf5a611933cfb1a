// Video link rules: the browser-style host parser, the canonical link, the site and stream tests
// and the format selectors.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/video/link_rules.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto kind = in.ConsumeRandomLengthString(8);
    auto url = in.ConsumeRemainingBytesAsString();
    namespace v = vld::video;
    auto host = v::url_host(url);
    if (host) (void)v::host_matches(*host, v::kYoutubeMainDomain);
    auto canonical = v::normalize_video_url(url);
    // The canonical link is a fixed point: it is the key of every per-link table.
    if (v::normalize_video_url(canonical) != canonical) vld::fuzz::finding("the canonical link is not stable", url);
    (void)v::is_video_site(url);
    (void)v::is_youtube_url(url);
    (void)v::is_stream_url(url, kind);
    (void)v::is_ytdlp_link(url);
    (void)v::default_format_selector(url);
    (void)v::ytdlp_build_selector(url);
    return 0;
}
