#include "core/engine/probe.h"

#include <array>
#include <boost/url/parse.hpp>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/engine/naming.h"

namespace vld::engine {

namespace {

constexpr std::size_t kSniffBytes = 64;

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

constexpr char kWebPageError[] =
    "该链接返回的是网页而不是文件（text/html），通常是防盗链、需要登录或链接已失效。请改用浏览器下载，或检查链接是否缺少鉴权参数/Cookie。";

std::optional<std::string> first_header(net::HeaderList const& headers, std::string_view lower_name) {
    for (auto const& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

bool visible_ascii(std::string_view s) {
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
    }
    return true;
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The header text from pos up to the first ";", trimmed.
std::string_view param_value(std::string_view header, std::size_t pos) {
    auto rest = header.substr(pos);
    return text::trim_ascii(rest.substr(0, rest.find(';')));
}

std::string name_from_disposition(std::string_view cd) {
    std::string low = text::to_lower_ascii(cd);
    if (auto at = low.find("filename*="); at != std::string::npos) {
        auto v = param_value(cd, at + 10);
        if (v.starts_with("UTF-8''")) v.remove_prefix(7);
        if (v.starts_with("utf-8''")) v.remove_prefix(7);
        v = strip_quotes(v);
        if (auto d = percent_decode(v); d && !d->empty()) return *d;
    }
    if (auto at = low.find("filename="); at != std::string::npos) {
        auto v = strip_quotes(param_value(cd, at + 9));
        if (!v.empty()) return std::string(v);
    }
    return {};
}

std::string last_path_segment(std::string const& url) {
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return {};
    std::string_view path = u->encoded_path();
    auto slash = path.rfind('/');
    auto seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (auto d = percent_decode(seg)) return *d;
    return std::string(seg);
}

std::string mime_essence(std::string_view mime) {
    return text::to_lower_ascii(text::trim_ascii(mime.substr(0, mime.find(';'))));
}

std::string_view extension_for_mime(std::string_view essence) {
    struct Row {
        std::string_view mime, ext;
    };
    static constexpr Row kTable[] = {
        {"video/mp4", ".mp4"},
        {"video/webm", ".webm"},
        {"video/quicktime", ".mov"},
        {"video/x-matroska", ".mkv"},
        {"video/x-flv", ".flv"},
        {"video/mp2t", ".ts"},
        {"audio/mpeg", ".mp3"},
        {"audio/mp4", ".m4a"},
        {"audio/aac", ".aac"},
        {"audio/ogg", ".ogg"},
        {"audio/webm", ".weba"},
        {"audio/x-wav", ".wav"},
        {"image/jpeg", ".jpg"},
        {"image/png", ".png"},
        {"image/gif", ".gif"},
        {"image/webp", ".webp"},
        {"application/zip", ".zip"},
        {"application/x-zip-compressed", ".zip"},
        {"application/x-rar-compressed", ".rar"},
        {"application/x-rar", ".rar"},
        {"application/x-7z-compressed", ".7z"},
        {"application/gzip", ".gz"},
        {"application/x-tar", ".tar"},
        {"application/pdf", ".pdf"},
        {"application/x-msdownload", ".exe"},
    };
    for (auto const& r : kTable)
        if (r.mime == essence) return r.ext;
    if (essence.starts_with("video/")) return ".mp4";
    if (essence.starts_with("audio/")) return ".m4a";
    return {};
}

std::string_view extension_for_magic(std::string_view b) {
    auto starts = [&](std::initializer_list<unsigned char> sig) {
        if (b.size() < sig.size()) return false;
        std::size_t i = 0;
        for (auto s : sig)
            if (static_cast<unsigned char>(b[i++]) != s) return false;
        return true;
    };
    if (starts({0x4D, 0x5A})) return ".exe";
    if (starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06})) return ".zip";
    if (starts({0x25, 0x50, 0x44, 0x46})) return ".pdf";
    if (starts({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return ".7z";
    if (starts({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return ".rar";
    if (starts({0x1F, 0x8B})) return ".gz";
    if (starts({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return ".xz";
    if (starts({0x89, 0x50, 0x4E, 0x47})) return ".png";
    if (starts({0xFF, 0xD8, 0xFF})) return ".jpg";
    if (starts({0x49, 0x44, 0x33})) return ".mp3";
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0)
        return ".mp3";
    return {};
}

bool looks_like_web_page(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size()) {
        auto c = static_cast<unsigned char>(b[i]);
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == 0xEF || c == 0xBB || c == 0xBF) {
            ++i;
            continue;
        }
        if (c != '<') return false;
        auto head = text::to_lower_ascii(text::lossy_utf8(b.substr(i, 15)));
        for (std::string_view tag : {"<!doctype", "<html", "<head", "<meta", "<body", "<?xml", "<!--"})
            if (head.starts_with(tag)) return true;
        return false;
    }
    return false;
}

bool is_download(std::string_view name) { return text::iequals_ascii(name, "download"); }

std::string generated_name(std::string_view ext) {
    return "download_" + std::to_string(now_unix_ms()) + std::string(ext);
}

std::string_view hint_for(long status) {
    if (status == 401 || status == 403) return "（该链接需要登录/授权，无法直接下载，请在浏览器中下载）";
    if (status == 404) return "（文件不存在或链接已失效）";
    if (status == 429) return "（请求过于频繁，请稍后再试）";
    if (status >= 500) return "（服务器错误，请稍后再试）";
    return {};
}

}  // namespace

std::string status_error_text(long status) {
    return "HTTP " + std::to_string(status) + " " + std::string(net::reason_phrase(status)) +
           std::string(hint_for(status));
}

net::HttpRequest new_request(std::string method, std::string url, net::HeaderList const& headers) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.reserve(headers.size() + 4);
    req.headers.emplace_back("user-agent", kUserAgent);
    req.headers.emplace_back("accept", "*/*");
    req.headers.emplace_back("accept-encoding", "identity");
    for (auto const& h : headers) req.headers.push_back(h);
    return req;
}

std::optional<std::uint64_t> content_length_of(net::HeaderList const& headers) {
    if (first_header(headers, "transfer-encoding")) return std::nullopt;
    auto len = first_header(headers, "content-length");
    if (!len) return std::nullopt;
    return text::parse_u64(text::trim_ascii(*len));
}

bool strong_etag(std::string_view etag) { return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"'; }

std::string if_range_value(std::string const& etag, std::string const& last_modified) {
    if (strong_etag(etag)) return etag;
    return last_modified;
}

ProbeResult probe_file_info(net::HeaderList const& headers, std::string const& final_url) {
    ProbeResult info;
    info.url = final_url;

    auto content_range = first_header(headers, "content-range");
    if (content_range && visible_ascii(*content_range)) {
        auto slash = content_range->rfind('/');
        if (slash != std::string::npos) {
            if (auto n = text::parse_u64(text::trim_ascii(std::string_view(*content_range).substr(slash + 1)))) {
                info.total_known = true;
                info.total = *n;
            }
        }
    } else if (auto n = content_length_of(headers)) {
        info.total_known = true;
        info.total = *n;
    }

    if (auto v = first_header(headers, "etag"); v && visible_ascii(*v)) info.etag = *v;
    if (auto v = first_header(headers, "last-modified"); v && visible_ascii(*v)) info.last_modified = *v;

    auto type = first_header(headers, "content-type");
    info.mime = type && visible_ascii(*type) ? *type : "application/octet-stream";

    std::string name;
    if (auto cd = first_header(headers, "content-disposition"); cd && visible_ascii(*cd))
        name = name_from_disposition(*cd);
    if (name.empty()) name = last_path_segment(final_url);
    name = safe_file_name(name);

    if (!name.empty() && !is_download(name) && has_real_extension(name)) {
        info.name = std::move(name);
        return info;
    }
    auto ext = extension_for_mime(mime_essence(info.mime));
    if (name.empty() || is_download(name)) {
        name = generated_name(ext);
    } else if (!ext.empty()) {
        auto dot = name.rfind('.');
        if (dot != std::string::npos && name.size() - dot < 14)
            name = name.substr(0, dot) + std::string(ext);
        else
            name += ext;
    }
    info.name = safe_file_name(name);
    return info;
}

Result<ProbeResult> probe_download(std::string const& url, net::HeaderList const& headers,
                                   net::HttpClient const& client, std::function<bool()> const& should_stop,
                                   net::HeldTransferPtr* answer) {
    if (answer) answer->reset();
    net::HeldTransferPtr held;
    auto req = new_request("GET", url, headers);
    req.headers.emplace_back("range", "bytes=0-");

    std::optional<net::HttpResponse> head;
    ProbeResult info;
    bool html_mime = false, html_name = false, generic = false;
    std::string sniffed;

    net::Transfer t;
    t.should_stop = should_stop;
    t.on_head = [&](net::HttpResponse const& r) {
        head = r;
        if (r.status == 416 || r.status >= 400) return false;
        info = probe_file_info(r.headers, r.final_url);
        auto lower_name = text::to_lower_ascii(info.name);
        html_name = lower_name.ends_with(".html") || lower_name.ends_with(".htm");
        auto essence = mime_essence(info.mime);
        html_mime = essence == "text/html" || essence == "application/xhtml+xml";
        generic = info.name.empty() || is_download(info.name) || !has_real_extension(info.name);
        return html_mime || generic;
    };
    t.on_data = [&](char const* p, std::size_t n) {
        sniffed.append(p, n);
        return sniffed.size() < kSniffBytes;
    };
    if (answer) t.hold = &held;

    auto stopped = [&] { return should_stop && should_stop(); };
    auto r = client.perform(req, t);
    if (stopped()) return make_error("已取消");
    // A body that fails after its head still gives the bytes read so far.
    if (!r && !head) return Error{r.error()};
    long status = head->status;

    if (status == 416) {
        held.reset();
        auto again = new_request("GET", url, headers);
        std::optional<net::HttpResponse> second;
        net::Transfer t2;
        t2.should_stop = should_stop;
        t2.on_head = [&](net::HttpResponse const& resp) {
            second = resp;
            return false;
        };
        if (answer) t2.hold = &held;
        auto r2 = client.perform(again, t2);
        if (stopped()) return make_error("已取消");
        if (!second) return Error{r2 ? std::string("no response") : r2.error()};
        auto result = probe_file_info(second->headers, second->final_url);
        result.ranges = false;
        if (answer && second->status < 400) *answer = std::move(held);
        return result;
    }
    if (status >= 400) return make_error(status_error_text(status));

    auto accept = head->header("accept-ranges");
    info.ranges = status == 206 || (accept && text::iequals_ascii(*accept, "bytes"));
    if (html_mime && !html_name && looks_like_web_page(sniffed)) return make_error(kWebPageError);
    if (answer) *answer = std::move(held);
    if (!html_mime && !generic) return info;

    if (generic && sniffed.size() >= 2) {
        auto ext = extension_for_magic(sniffed);
        if (!ext.empty() && !text::to_lower_ascii(info.name).ends_with(ext)) {
            if (info.name.empty() || is_download(info.name))
                info.name = generated_name(ext);
            else
                info.name = safe_file_name(info.name + std::string(ext));
        }
    }
    return info;
}

}  // namespace vld::engine
