/*
 * Checks the rules that clean up a link, recognise its site and turn a quality choice into a
 * yt-dlp format selector. Most tests are tables of an input and the exact answer, and they need no
 * files or network. Normalizing and the site test accept a link without a scheme, while the
 * YouTube test takes the text as it stands. The yt-dlp test says yes to a video site or to a
 * stream address on any host.
 */
#include "core/video/link_rules.h"

#include <gtest/gtest.h>

#include "tests/support/wide_text.h"

namespace vld::video {
namespace {

TEST(NormalizeVideoUrl, Table) {
    struct Row {
        std::string in;
        std::string want;
    };
    Row const rows[] = {
        {"", ""},
        {" \u3000\u00a0", ""},
        {"  youtube.com/watch?v=abc  ", "https://youtube.com/watch?v=abc"},
        {"\u3000www.bilibili.com/video/BV1\u2003", "https://www.bilibili.com/video/BV1"},
        // A link with a scheme keeps every character: case, default port, escapes.
        {"HTTPS://WWW.YouTube.COM:443/watch?v=a%2Fb", "HTTPS://WWW.YouTube.COM:443/watch?v=a%2Fb"},
        {"ftp://x.com/a", "ftp://x.com/a"},
        {" magnet:?xt=urn:btih:abc ", "magnet:?xt=urn:btih:abc"},
        {"Magnet:?xt=urn:btih:abc", "https://Magnet:?xt=urn:btih:abc"},
        // Douyin: the first modal_id decides.
        {"https://www.douyin.com/discover?modal_id=7312345678901234567",
         "https://www.douyin.com/video/7312345678901234567"},
        {"douyin.com/user/x?a=1&modal_id=123", "https://www.douyin.com/video/123"},
        {"https://www.iesdouyin.com/share?modal_id=42", "https://www.douyin.com/video/42"},
        {"https://m.DOUYIN.com/?modal_%69d=%37%38", "https://www.douyin.com/video/78"},
        {"https://www.douyin.com/?modal_id=", "https://www.douyin.com/?modal_id="},
        {"https://www.douyin.com/?modal_id", "https://www.douyin.com/?modal_id"},
        {"https://www.douyin.com/?modal_id=12a", "https://www.douyin.com/?modal_id=12a"},
        {"https://www.douyin.com/?modal_id=1+2", "https://www.douyin.com/?modal_id=1+2"},
        {"https://www.douyin.com/?modal_id=x&modal_id=5", "https://www.douyin.com/?modal_id=x&modal_id=5"},
        {"https://www.douyin.com/?other=1", "https://www.douyin.com/?other=1"},
        {"https://www.douyin.com/#?modal_id=5", "https://www.douyin.com/#?modal_id=5"},
        {"https://www.douyin.com/?modal_id=\uff15", "https://www.douyin.com/?modal_id=\uff15"},
        {"https://douyin.com.evil.org/?modal_id=5", "https://douyin.com.evil.org/?modal_id=5"},
        // A port that is not a number: the link does not parse and stays as it was.
        {"https://www.douyin.com:x/?modal_id=5", "https://www.douyin.com:x/?modal_id=5"},
        {"not a url at all", "https://not a url at all"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(normalize_video_url(r.in), r.want);
    }
}

TEST(IsVideoSite, Table) {
    struct Row {
        std::string url;
        bool want;
    };
    Row const rows[] = {
        {"https://www.youtube.com/watch?v=1", true},
        {"m.youtube.com/watch?v=1", true},
        {"https://youtu.be/abc", true},
        {"https://www.youtube-nocookie.com/embed/x", true},
        {"https://x.com/u/status/1", true},
        {"https://mobile.twitter.com/u/status/1", true},
        {"https://redd.it/abc", true},
        {"https://v.douyin.com/abc", true},
        {"https://www.iesdouyin.com/share/video/1", true},
        {"https://xhslink.com/a", true},
        {"https://www.nicovideo.jp/watch/sm9", true},
        {"https://fb.watch/x", true},
        {"https://b23.tv/x", true},
        {"https://user:pw@www.vimeo.com:8443/1", true},
        {"https:\\\\www.tiktok.com/@u", false},  // no "://": https:// goes in front, the host is "https"
        {"https://www.tiktok.com\\@u", true},
        {"https://evil.org\\@www.youtube.com/", false},
        {"https://WWW.TWITCH.TV/x", true},
        {"https://www.youtube.com./watch", false},  // the trailing dot makes another host text
        {"https://\uff59\uff4f\uff55\uff54\uff55\uff42\uff45\u3002com/watch", true},
        {"https://notyoutube.com/watch", false},
        {"https://box.com", false},
        {"https://youtube.com.evil.org/", false},
        {"https://evil.org/?u=https://youtube.com/", false},
        {"https://127.0.0.1/a.m3u8", false},
        {"http://[::1]:8080/x", false},
        {"", false},
        {"::::", false},
        {"https://exa mple.com", false},
        {"magnet:?xt=urn:btih:youtube.com", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(is_video_site(r.url), r.want);
    }
}

TEST(IsYoutubeUrl, ParsesWithoutChange) {
    struct Row {
        std::string url;
        bool want;
    };
    // The host must come from the link as given, so youtube.com without a scheme is refused
    // although is_video_site accepts such links. A mailto address has no host, whatever follows
    // its @ sign.
    Row const rows[] = {
        {"https://www.youtube.com/watch?v=1", true},
        {"https://youtu.be/x", true},
        {"https://www.youtube-nocookie.com/embed/x", true},
        {"https://music.YouTube.com/x", true},
        {"youtube.com/watch?v=1", false},  // no scheme: no parse
        {"https://vimeo.com/1", false},
        {"https://fakeyoutube.com/", false},
        {"mailto:someone@youtube.com", false},
        {"", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(is_youtube_url(r.url), r.want);
    }
}

TEST(IsVideoSite, AHostOfManyDistinctLettersIsAnsweredAtOnce) {
    // Far longer than DNS allows, so no site's host: every rule answers without encoding it.
    std::string const host = test::distinct_wide_letters(80000) + ".youtube.com";
    for (std::string const& link : {"https://" + host + "/watch?v=x", host + "/watch?v=x"}) {
        SCOPED_TRACE(link.substr(0, 8));
        // All five calls share one time limit, so a single slow rule is enough to fail the test.
        auto ms = test::elapsed_ms([&] {
            EXPECT_FALSE(is_video_site(link));
            EXPECT_FALSE(is_youtube_url(link));
            EXPECT_FALSE(is_ytdlp_link(link));
            EXPECT_EQ(url_host(link), std::nullopt);
            // A host that is too long is no error for normalizing: the text comes back whole, with
            // a scheme added if it had none.
            EXPECT_EQ(normalize_video_url(link), link.starts_with("https://") ? link : "https://" + link);
        });
        EXPECT_LT(ms, test::kLinearBoundMs);
    }
}

TEST(IsStreamUrl, Table) {
    struct Row {
        std::string url;
        std::string kind;
        bool want;
    };
    // The ending is looked for in the path, in any case, after the query and fragment are cut off,
    // so video.mp4?f=.m3u8 is no stream. A kind of hls or dash in lower case settles it whatever
    // the address says.
    Row const rows[] = {
        {"https://a.com/x/INDEX.M3U8?token=1", "", true},
        {"https://a.com/manifest.mpd#t=3", "", true},
        {"https://a.com/video.mp4?f=.m3u8", "", false},
        {"https://a.com/video.mp4#.mpd", "", false},
        {"https://a.com/video.mp4", "hls", true},
        {"https://a.com/video.mp4", "dash", true},
        {"https://a.com/video.mp4", "HLS", false},
        {"https://a.com/a.m3u8 ", "", false},  // not trimmed
        {"", "", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url + " / " + r.kind);
        EXPECT_EQ(is_stream_url(r.url, r.kind), r.want);
    }
    // Either rule is enough: the first link passes by its site, the second by its .mpd ending on a
    // host that is no video site.
    EXPECT_TRUE(is_ytdlp_link("youtu.be/x"));
    EXPECT_TRUE(is_ytdlp_link("http://127.0.0.1:1/a.mpd"));
    EXPECT_FALSE(is_ytdlp_link("http://127.0.0.1:1/a.zip"));
}

TEST(Selectors, Table) {
    struct Row {
        std::string choice;
        std::string want;
    };
    // Blanks at the ends are trimmed, then ASCII digits followed by a small p become a height
    // limit. The digits are copied as typed, so 0720p gives height<=0720. Anything else, such as
    // 720P, 1080p60 or a full-width digit, goes through as a raw yt-dlp selector.
    Row const rows[] = {
        {"", "bestvideo+bestaudio/best"},
        {"  best ", "bestvideo+bestaudio/best"},
        {"audio", "bestaudio/best"},
        {"1080p", "bestvideo[height<=1080]+bestaudio/best[height<=1080]/best"},
        {" 0720p\t", "bestvideo[height<=0720]+bestaudio/best[height<=0720]/best"},
        {"p", "p"},
        {"Best", "Best"},
        {"720P", "720P"},
        {"4k", "4k"},
        {"1080p60", "1080p60"},
        {"\uff11p", "\uff11p"},
        {" bv*[ext=mp4]+ba ", "bv*[ext=mp4]+ba"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.choice);
        EXPECT_EQ(ytdlp_build_selector(r.choice), r.want);
    }
    EXPECT_EQ(default_format_selector(std::nullopt), "bestvideo+bestaudio/best");
    EXPECT_EQ(default_format_selector(" \t"), "bestvideo+bestaudio/best");
    // Here best stays as it is, while ytdlp_build_selector turns the same word into
    // bestvideo+bestaudio/best. The two functions cannot stand in for each other.
    EXPECT_EQ(default_format_selector("best"), "best");
}

}  // namespace
}  // namespace vld::video
