#include "core/video/ytdlp_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vld::video {
namespace {

using V = std::vector<std::string>;

V concat(std::initializer_list<V> parts) {
    V out;
    for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BuildDownloadArgs, InputsToArgv) {
    std::string const yt = "https://www.youtube.com/watch?v=x";
    std::string const vimeo = "https://vimeo.com/1";
    V const head = {"-f",  "bv*+ba/b", "--newline",           "--no-playlist", "--no-warnings", "--merge-output-format",
                    "mp4", "-o",       "/w/%(title)s.%(ext)s"};
    V const retries = {"--retries",
                       "10",
                       "--fragment-retries",
                       "10",
                       "--retry-sleep",
                       "exp=1:30",
                       "--concurrent-fragments",
                       "4",
                       "--abort-on-unavailable-fragments",
                       "--ffmpeg-location",
                       "/d/bin"};
    V const yt_clients = {"--extractor-args", "youtube:player_client=default,-tv_downgraded;webpage_client=web_safari"};
    V const other_clients = {"--force-ipv4", "--extractor-args",
                             "youtube:player_client=tv_samsung,web_safari,web_embedded,mweb;webpage_client=web"};
    auto base = [&](std::string url) {
        DownloadArgsInput in;
        in.url = std::move(url);
        in.format_selector = "bv*+ba/b";
        in.out_template = "/w/%(title)s.%(ext)s";
        in.ffmpeg_location = "/d/bin";
        return in;
    };
    net::HeaderList const headers = {
        {"Referer", "https://r/"}, {" cookie ", "a=1"}, {"X-Bad", "a\r\nb"}, {"Bad:", "v"}};

    struct Row {
        std::string name;
        DownloadArgsInput in;
        V want;
        bool used_login;
        bool secrets;
    };
    std::vector<Row> rows;
    rows.push_back({"plain link", base(vimeo), concat({head, retries, {"--", vimeo}}), false, false});
    {
        auto in = base(yt);
        in.print_template = "/run/out-1.txt";
        in.runtime_args = {"--js-runtimes", "deno:/d/bin/deno"};
        in.mode = AttemptMode::OtherClients;
        in.proxy = "http://p:1";
        in.cookie_file = "/c/ck.txt";
        in.cookie_browser = "chrome";  // a cookie file comes first
        in.rate_limit = 1024;
        in.headers = headers;             // the Cookie header gives way to the file
        in.info_json = "/i/a.info.json";  // only the first attempt loads a saved answer
        rows.push_back({"retry with a cookie file", in,
                        concat({head,
                                {"--print-to-file", "after_move:filepath", "/run/out-1.txt"},
                                retries,
                                {"--js-runtimes", "deno:/d/bin/deno"},
                                yt_clients,
                                other_clients,
                                {"--proxy", "http://p:1", "--cookies", "/c/ck.txt", "--limit-rate", "1024"},
                                {"--add-header", "Referer:https://r/", "--", yt}}),
                        true, false});
    }
    {
        auto in = base(yt);
        in.cookie_browser = "firefox";
        in.headers = headers;
        in.info_json = "/i/a.info.json";
        rows.push_back({"browser cookies, the Cookie header and a saved answer", in,
                        concat({head,
                                retries,
                                yt_clients,
                                {"--cookies-from-browser", "firefox", "--add-header", "Referer:https://r/",
                                 "--add-header", "Cookie:a=1", "--load-info-json", "/i/a.info.json"}}),
                        true, true});
    }
    {
        auto in = base(vimeo);
        in.headers = {{"Cookie", "b=2"}};
        rows.push_back({"the Cookie header alone is a login", in,
                        concat({head, retries, {"--add-header", "Cookie:b=2", "--", vimeo}}), true, true});
    }
    {
        auto in = base(yt);
        in.mode = AttemptMode::OtherClientsNoLogin;
        in.cookie_file = "/c/ck.txt";
        in.cookie_browser = "chrome";
        in.headers = headers;
        in.proxy = "http://u:pw@p:1";
        in.info_json = "/i/a.info.json";
        rows.push_back({"without the login", in,
                        concat({head,
                                retries,
                                yt_clients,
                                other_clients,
                                {"--proxy", "http://u:pw@p:1", "--add-header", "Referer:https://r/", "--", yt}}),
                        false, true});
    }
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto out = build_download_args(r.in);
        EXPECT_EQ(out.command.logical_args(), r.want);
        EXPECT_EQ(out.used_login, r.used_login);
        EXPECT_EQ(out.command.has_secrets(), r.secrets);
    }
}

}  // namespace
}  // namespace vld::video
