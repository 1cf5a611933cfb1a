// The import of cookies for video sites: Netscape lines or a Cookie header value, and the login test.
#include "core/video/cookie_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto text = vld::fuzz::as_text(data, size);
    auto dir = vld::fuzz::fresh_dir("data");
    (void)vld::video::cookies_have_youtube_login(text);
    auto n = vld::video::import_yt_cookies_text(dir, text);
    if (n && *n > 0 && !std::filesystem::exists(vld::video::yt_cookies_path(dir)))
        vld::fuzz::finding("an import reported lines but saved no file");
    (void)vld::video::yt_cookie_status(dir);
    return 0;
}
