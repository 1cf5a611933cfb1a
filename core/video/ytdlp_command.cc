/*
 * Collects yt-dlp arguments as an ordered list in which each item is marked plain or secret, then
 * turns the list into something that can be started. The two builders choose cookies, proxy,
 * headers and YouTube options by attempt mode; they start nothing and write no file.
 * prepare_command then splits the list: plain items go to argv, secret ones are quoted into a
 * config file. PreparedCommand owns that file and its destructor deletes it, so the object must
 * live until yt-dlp has read it.
 */
#include "core/video/ytdlp_command.h"

#include "core/base/text.h"
#include "core/tools/tool_paths.h"
#include "core/video/cookie_files.h"
#include "core/video/link_rules.h"
#include "core/video/private_files.h"
#include "platform/private_dir.h"

namespace vld::video {
namespace {

// Any "@" after the scheme counts: a user name or password that was not escaped may hold "/", "?" or
// "#", so the end of the authority cannot be trusted.
bool proxy_has_credentials(std::string_view proxy) {
    // A proxy without a scheme is searched from its first character, so "a:b@host" counts as well.
    auto scheme_end = proxy.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    return proxy.find('@', start) != std::string_view::npos;
}

// The error code form does not throw: a path that cannot be examined counts as missing.
bool path_exists(fs::path const& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

// Both halves are marked, since prepare_command builds a config line from two neighbouring secret
// items; with only the value marked, the option would stay behind in argv.
void YtdlpCommand::add_secret(std::string option, std::string value) {
    items_.push_back({std::move(option), true});
    items_.push_back({std::move(value), true});
}

void YtdlpCommand::add_proxy(std::string const& proxy) {
    if (proxy_has_credentials(proxy)) {
        add_secret("--proxy", proxy);
    } else {
        add("--proxy");
        add(proxy);
    }
}

void YtdlpCommand::add_header(std::string_view name, std::string_view value) {
    std::string arg = std::string(name) + ":" + std::string(value);
    // Trimmed for the comparison only: " Cookie" is still kept secret, and the argument carries
    // the name as given.
    auto n = text::trim_ascii(name);
    if (text::iequals_ascii(n, "cookie") || text::iequals_ascii(n, "authorization") ||
        text::iequals_ascii(n, "proxy-authorization")) {
        add_secret("--add-header", std::move(arg));
    } else {
        add("--add-header");
        add(std::move(arg));
    }
}

std::vector<std::string> YtdlpCommand::logical_args() const {
    std::vector<std::string> out;
    for (auto const& i : items_) out.push_back(i.arg);
    return out;
}

bool YtdlpCommand::has_secrets() const {
    for (auto const& i : items_)
        if (i.secret) return true;
    return false;
}

std::vector<std::string> deno_runtime_args(fs::path const& data_dir) {
    auto deno = tools::deno_exe_path(data_dir);
    if (!path_exists(deno)) return {};
    return {"--js-runtimes", "deno:" + text::lossy_utf8(deno.string())};
}

std::vector<std::string> youtube_extractor_args(std::string_view url) {
    if (!is_youtube_url(url)) return {};
    return {"--extractor-args", "youtube:player_client=default,-tv_downgraded;webpage_client=web_safari"};
}

std::vector<std::string> youtube_retry_args() {
    return {"--force-ipv4", "--extractor-args",
            "youtube:player_client=tv_samsung,web_safari,web_embedded,mweb;webpage_client=web"};
}

std::vector<std::pair<std::string, std::string>> ytdlp_env() {
    return {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
}

YtdlpCommand build_probe_args(std::string const& canonical_url, std::optional<std::string> const& proxy,
                              std::optional<std::string> const& cookie_file, net::HeaderList const& headers,
                              AttemptMode mode, fs::path const& data_dir) {
    YtdlpCommand c;
    c.add_all({"-J", "--no-warnings", "--no-playlist"});
    c.add_all(deno_runtime_args(data_dir));
    c.add_all(youtube_extractor_args(canonical_url));
    if (mode != AttemptMode::Normal) c.add_all(youtube_retry_args());
    if (proxy) c.add_proxy(*proxy);
    if (mode != AttemptMode::OtherClientsNoLogin) {
        if (cookie_file) {
            if (path_exists(*cookie_file)) {
                c.add("--cookies");
                c.add(*cookie_file);
            }
        } else {
            if (auto browser = cookie_browser_for_url(canonical_url)) {
                c.add("--cookies-from-browser");
                c.add(*browser);
            }
            // The first Cookie header decides: if header_passable refuses it, the loop still ends
            // and no later one is tried. The probe passes on no other header.
            for (auto const& [name, value] : headers) {
                if (!text::iequals_ascii(name, "cookie")) continue;
                if (header_passable(name, value)) c.add_header("Cookie", value);
                break;
            }
        }
    }
    // "--" ends the options, so a link that starts with "-" is not read as one. Secrets must be
    // added before it, because prepare_command puts "--config-locations" where the first secret
    // stood, and after "--" that would be taken for a link.
    c.add("--");
    c.add(canonical_url);
    return c;
}

DownloadArgs build_download_args(DownloadArgsInput const& in) {
    DownloadArgs out;
    auto& c = out.command;
    c.add_all({"-f", in.format_selector});
    c.add_all({"--newline", "--no-playlist", "--no-warnings"});
    c.add_all({"--merge-output-format", "mp4"});
    c.add_all({"-o", in.out_template});
    // yt-dlp makes a title safe for a file name after cutting it to the template's bytes, and some
    // characters grow to 3 bytes then; a title made safe beforehand is cut to the name's length.
    if (in.title_in_name) c.add_all({"--parse-metadata", "%(title)S:(?P<title>.+)"});
    if (in.print_template) c.add_all({"--print-to-file", "after_move:filepath", *in.print_template});
    c.add_all(
        {"--retries", "10", "--fragment-retries", "10", "--retry-sleep", "exp=1:30", "--concurrent-fragments", "4"});
    // A fragment that cannot be had fails the run: skipping it would end "done" with picture missing.
    c.add("--abort-on-unavailable-fragments");
    c.add_all({"--ffmpeg-location", in.ffmpeg_location});
    c.add_all(in.runtime_args);
    c.add_all(youtube_extractor_args(in.url));
    if (in.mode != AttemptMode::Normal) c.add_all(youtube_retry_args());
    if (in.proxy) c.add_proxy(*in.proxy);
    // Set for a cookie file but not for a browser: a Cookie header is left out beside a file and
    // still goes along with browser cookies.
    bool cookies_given = false;
    if (in.mode != AttemptMode::OtherClientsNoLogin) {
        if (in.cookie_file) {
            c.add_all({"--cookies", *in.cookie_file});
            cookies_given = true;
            out.used_login = true;
        } else if (in.cookie_browser) {
            c.add_all({"--cookies-from-browser", *in.cookie_browser});
            out.used_login = true;
        }
    }
    if (in.rate_limit > 0) c.add_all({"--limit-rate", std::to_string(in.rate_limit)});
    for (auto const& [header, value] : in.headers) {
        if (!header_passable(header, value)) continue;
        // Only cookies count as the login here. An Authorization header passes in every mode and
        // leaves used_login as it was.
        if (text::iequals_ascii(text::trim_ascii(header), "cookie")) {
            if (in.mode == AttemptMode::OtherClientsNoLogin || cookies_given) continue;
            c.add_header("Cookie", value);
            out.used_login = true;
        } else {
            c.add_header(header, value);
        }
    }
    // The retry modes go back to the link, because loading a saved answer skips the extraction
    // that their client options are meant to change.
    if (in.mode == AttemptMode::Normal && in.info_json)
        c.add_all({"--load-info-json", *in.info_json});
    else
        c.add_all({"--", in.url});
    return out;
}

PreparedCommand::~PreparedCommand() {
    // A move resets the source's config, so one object alone deletes the file. The error code
    // keeps a failed removal from throwing out of the destructor.
    if (config) {
        std::error_code ec;
        fs::remove(*config, ec);
    }
}

// Single quotes keep every character literal except the quote itself, so each quote closes the
// word, adds a double-quoted one and opens the word again: it's becomes 'it'"'"'s'.
std::string config_quote(std::string_view arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

// yt-dlp splits "Name:value" at the first colon, so a colon in the name would push part of it into
// the value.
bool header_passable(std::string_view name, std::string_view value) {
    if (text::trim_ascii(name).empty() || name.find(':') != std::string_view::npos) return false;
    return !text::has_line_break_or_nul(name) && !text::has_line_break_or_nul(value);
}

Result<PreparedCommand> prepare_command(YtdlpCommand const& command) {
    PreparedCommand out;
    if (!command.has_secrets()) {
        out.argv = command.logical_args();
        return out;
    }
    auto dir = platform::private_dir(kRunFolder);
    if (!dir) return make_error(dir.error());
    // Clears config files over an hour old, such as those of a process that ended before its
    // destructors ran.
    delete_files_older_than(*dir, std::chrono::seconds(3600));

    // The config file stands where the first secret stood; yt-dlp reads its options together with
    // the command line, and the header and proxy options do not depend on their position.
    auto path = *dir / unique_file_name("cfg-", ".conf");
    std::string config_text;
    bool placed = false;
    auto const& items = command.items_;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].secret) {
            out.argv.push_back(items[i].arg);
            continue;
        }
        if (!placed) {
            out.argv.push_back("--config-locations");
            out.argv.push_back(path.string());
            placed = true;
        }
        // Secrets come in pairs: the option, then its value.
        config_text += config_quote(items[i].arg);
        // The option gets a space after it and its value a newline, so each pair fills one line:
        // '--add-header' 'Cookie:a=b'.
        config_text += (i + 1 < items.size() && items[i + 1].secret && items[i].arg.starts_with("--")) ? " " : "\n";
    }
    if (auto st = platform::write_private_file(path, config_text); !st) return make_error(st.error());
    out.config = path;
    return out;
}

}  // namespace vld::video
