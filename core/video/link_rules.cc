#include "core/video/link_rules.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/base/text.h"

namespace vld::video {
namespace {

constexpr std::array<std::string_view, 22> kVideoSites = {
    "youtube.com",   "youtu.be",    "twitter.com",   "x.com",          "reddit.com",      "redd.it",
    "tiktok.com",    "vimeo.com",   "bilibili.com",  "b23.tv",         "facebook.com",    "fb.watch",
    "instagram.com", "twitch.tv",   "dailymotion.com", "nicovideo.jp", "weibo.com",       "douyin.com",
    "iesdouyin.com", "xiaohongshu.com", "xhslink.com", "youtube-nocookie.com",
};
constexpr std::array<std::string_view, 3> kYoutubeDomains = {"youtube.com", "youtu.be", "youtube-nocookie.com"};

// ---- UTF-8 ----

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::string valid = text::lossy_utf8(s);
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < valid.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- host processing (the part of browser URL parsing that decides the host) ----

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// RFC 3492 encoding of one label.
std::optional<std::string> punycode(std::vector<char32_t> const& cps) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    auto adapt = [&](std::uint32_t delta, std::uint32_t numpoints, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / numpoints;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::string out;
    for (char32_t c : cps)
        if (c < 0x80) out += static_cast<char>(c);
    auto b = static_cast<std::uint32_t>(out.size());
    std::uint32_t h = b;
    if (b > 0) out += '-';
    std::uint32_t n = 0x80, delta = 0, bias = 72;
    auto total = static_cast<std::uint32_t>(cps.size());
    while (h < total) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : cps)
            if (c >= n && c < m) m = c;
        if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : cps) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = base;; k += base) {
                    std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                    if (q < t) break;
                    out += digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                out += digit(q);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

// Domain to ASCII, reduced to what can change a match: ASCII case, full-width forms, the
// ideographic full stops, ignorable soft hyphens; other letters are encoded as they are.
std::optional<std::string> domain_to_ascii(std::string_view decoded) {
    std::vector<std::vector<char32_t>> labels(1);
    for (char32_t c : decode_utf8(decoded)) {
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == 0xAD) continue;
        if (c == 0xFFFD || is_unicode_space(c)) return std::nullopt;
        if (c == '.')
            labels.emplace_back();
        else
            labels.back().push_back(c);
    }
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out += '.';
        bool ascii = true;
        for (char32_t c : labels[i]) ascii = ascii && c < 0x80;
        if (ascii) {
            for (char32_t c : labels[i]) out += static_cast<char>(c);
        } else {
            auto p = punycode(labels[i]);
            if (!p) return std::nullopt;
            out += "xn--" + *p;
        }
    }
    return out;
}

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part == "0x" || part == "0X") return 0;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // out of range either way
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto dot = host.rfind('.');
    auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    bool hex_form = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    return hex_form && ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

bool plausible_ipv6(std::string_view inside) {
    if (inside.empty()) return false;
    for (char c : inside)
        if (!(hex_value(c) >= 0 || c == ':' || c == '.')) return false;
    return inside.find(':') != std::string_view::npos;
}

std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || !plausible_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
        return text::to_lower_ascii(input);
    }
    auto ascii = domain_to_ascii(percent_decode_bytes(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || !plausible_ipv6(input.substr(1, input.size() - 2))) return std::nullopt;
        return text::to_lower_ascii(input);
    }
    for (char c : input)
        if (is_forbidden_host_char(c)) return std::nullopt;
    return text::to_lower_ascii(input);
}

struct LiteUrl {
    std::string host;  // lower-cased; "" when the link has none
    std::optional<std::string> query;
};

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Parses a link the way browsers do, as far as its host and query go; none when it is no link.
std::optional<LiteUrl> parse_lite(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string s;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') s += c;

    std::size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !alpha(s[0])) return std::nullopt;
    while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    std::string scheme = text::to_lower_ascii(std::string_view(s).substr(0, i));
    std::string_view rest = std::string_view(s).substr(i + 1);
    bool special = is_special_scheme(scheme);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    LiteUrl out;
    auto take_query = [&](std::string_view after_host) {
        auto hash = after_host.find('#');
        auto q = after_host.find('?');
        if (q != std::string_view::npos && (hash == std::string_view::npos || q < hash))
            out.query = std::string(after_host.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                                           : hash - q - 1));
    };

    bool has_authority;
    if (scheme == "file") {
        std::size_t n = 0;
        while (n < rest.size() && n < 2 && is_slash(rest[n])) ++n;
        has_authority = n == 2;
        if (has_authority) rest.remove_prefix(2);
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else {
        has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
        if (has_authority) rest.remove_prefix(2);
    }
    if (!has_authority) {
        take_query(rest);
        return out;
    }

    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (scheme == "file") return std::nullopt;
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // The port starts at the last ':' outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            host_text = authority.substr(0, k);
            port = authority.substr(k + 1);
            break;
        }
    }
    if (port) {
        if (scheme == "file") return std::nullopt;
        std::uint64_t v = 0;
        for (char c : *port) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 65535) return std::nullopt;
        }
        if (host_text.empty()) return std::nullopt;
    }
    if (host_text.empty()) {
        if (special && scheme != "file") return std::nullopt;
    } else if (special) {
        auto h = parse_special_host(host_text);
        if (!h) return std::nullopt;
        out.host = *h == "localhost" && scheme == "file" ? "" : *h;
    } else {
        auto h = parse_opaque_host(host_text);
        if (!h) return std::nullopt;
        out.host = *h;
    }
    take_query(rest.substr(end));
    return out;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string plus;
    for (char c : s) plus += c == '+' ? ' ' : c;
    return text::lossy_utf8(percent_decode_bytes(plus));
}

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    auto u = parse_lite(url);
    if (!u) return std::nullopt;
    return u->host;
}

bool host_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string normalize_video_url(std::string_view url) {
    std::string_view trimmed = text::trim_unicode(url);
    if (trimmed.empty() || trimmed.starts_with("magnet:")) return std::string(trimmed);
    std::string with_scheme(trimmed);
    if (with_scheme.find("://") == std::string::npos) with_scheme = "https://" + with_scheme;
    auto u = parse_lite(with_scheme);
    if (!u) return with_scheme;
    if (u->host.ends_with(kDouyinMainDomain) && u->query) {
        std::string_view q = *u->query;
        std::size_t start = 0;
        while (start <= q.size()) {
            auto amp = q.find('&', start);
            auto pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            start = amp == std::string_view::npos ? q.size() + 1 : amp + 1;
            if (pair.empty()) continue;
            auto eq = pair.find('=');
            auto name = form_decode(pair.substr(0, eq));
            if (name != "modal_id") continue;
            auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            if (all_ascii_digits(value)) return "https://www." + std::string(kDouyinMainDomain) + "/video/" + value;
            break;
        }
    }
    return with_scheme;
}

bool is_video_site(std::string_view url) {
    auto host = url_host(normalize_video_url(url));
    if (!host) return false;
    for (auto domain : kVideoSites)
        if (host_matches(*host, domain)) return true;
    return false;
}

bool is_youtube_url(std::string_view url) {
    auto host = url_host(url);
    if (!host || host->empty()) return false;
    for (auto domain : kYoutubeDomains)
        if (host_matches(*host, domain)) return true;
    return false;
}

bool is_stream_url(std::string_view url, std::string_view kind) {
    if (kind == "hls" || kind == "dash") return true;
    auto cut = url.find_first_of("?#");
    auto path = text::to_lower_ascii(url.substr(0, cut));
    return path.ends_with(".m3u8") || path.ends_with(".mpd");
}

bool is_ytdlp_link(std::string_view url) { return is_video_site(url) || is_stream_url(url, ""); }

std::string default_format_selector(std::optional<std::string_view> given) {
    if (!given || text::trim_unicode(*given).empty()) return std::string(kDefaultFormatSelector);
    return std::string(*given);
}

std::string ytdlp_build_selector(std::string_view choice) {
    std::string_view c = text::trim_unicode(choice);
    if (c.empty() || c == "best") return std::string(kDefaultFormatSelector);
    if (c == "audio") return "bestaudio/best";
    if (c.size() >= 2 && c.back() == 'p' && all_ascii_digits(c.substr(0, c.size() - 1))) {
        std::string n(c.substr(0, c.size() - 1));
        return "bestvideo[height<=" + n + "]+bestaudio/best[height<=" + n + "]/best";
    }
    return std::string(c);
}

}  // namespace vld::video
