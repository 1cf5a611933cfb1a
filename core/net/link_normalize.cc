#include "core/net/link_normalize.h"

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <vector>

#include "core/base/text.h"

namespace vld::net {
namespace {

// ---- host processing ----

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

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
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

// What DNS holds: 63 bytes a label, 253 a name (a final dot aside).
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameBytes = 253;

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
            // The encoding takes time in the square of a label's length, and it never comes out
            // shorter than "xn--" and one letter per code point: a label too long for DNS ends here.
            if (4 + labels[i].size() > kMaxLabelBytes) return std::nullopt;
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
        int d = text::hex_digit(c);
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

// "[...]" to its canonical text: lower-case hex without leading zeros, the first longest run of
// two or more zero pieces written "::".
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.back() != ']') return std::nullopt;
    auto parsed = boost::urls::parse_ipv6_address(bracketed.substr(1, bracketed.size() - 2));
    if (!parsed) return std::nullopt;
    auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> piece{};
    for (std::size_t i = 0; i < 8; ++i) piece[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    std::size_t best = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (piece[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && piece[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        for (unsigned v = piece[i]; v || h.empty(); v >>= 4) h.insert(h.begin(), kHex[v & 15]);
        out += h;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// A name longer than DNS allows can name no host, and refusing it keeps every step after this one
// bounded.
bool fits_dns(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() > kMaxNameBytes) return false;
    std::size_t label = 0;
    for (char c : name) {
        label = c == '.' ? 0 : label + 1;
        if (label > kMaxLabelBytes) return false;
    }
    return true;
}

std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') return parse_ipv6(input);
    auto ascii = domain_to_ascii(text::percent_decode_bytes(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_char(c)) return std::nullopt;
    // An address is no name: however long its written form (leading zeros), its value is short.
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    if (!fits_dns(*ascii)) return std::nullopt;
    return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') return parse_ipv6(input);
    for (char c : input)
        if (is_forbidden_host_char(c)) return std::nullopt;
    return text::to_lower_ascii(input);
}

// ---- splitting ----

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
std::string clean_link(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string s;
    s.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    return s;
}

// Views into the cleaned text.
struct Split {
    std::string scheme;
    bool special = false;
    bool has_authority = false;
    std::optional<std::string_view> userinfo;
    std::string_view host_text;
    std::optional<std::uint32_t> port;  // none when absent or empty
    std::string_view rest;              // path, query and fragment
};

std::optional<Split> split_link(std::string const& s) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !alpha(s[0])) return std::nullopt;
    std::size_t i = 0;
    while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    Split out;
    out.scheme = text::to_lower_ascii(std::string_view(s).substr(0, i));
    out.special = is_special_scheme(out.scheme);
    std::string_view rest = std::string_view(s).substr(i + 1);
    bool special = out.special;
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    if (out.scheme == "file") {
        std::size_t n = 0;
        while (n < rest.size() && n < 2 && is_slash(rest[n])) ++n;
        out.has_authority = n == 2;
        if (out.has_authority) rest.remove_prefix(2);
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        out.has_authority = true;
    } else {
        out.has_authority = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
        if (out.has_authority) rest.remove_prefix(2);
    }
    if (!out.has_authority) {
        out.rest = rest;
        return out;
    }

    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    out.rest = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (out.scheme == "file") return std::nullopt;
        out.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // The port starts at the first ':' outside brackets.
    out.host_text = authority;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
            out.host_text = authority.substr(0, k);
            auto port = authority.substr(k + 1);
            if (out.scheme == "file" || out.host_text.empty()) return std::nullopt;
            std::uint32_t v = 0;
            for (char c : port) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<std::uint32_t>(c - '0');
                if (v > 65535) return std::nullopt;
            }
            if (!port.empty()) out.port = v;
            break;
        }
    }
    if (out.host_text.empty() && special && out.scheme != "file") return std::nullopt;
    return out;
}

std::optional<std::string> split_host(Split const& sp) {
    if (!sp.has_authority || sp.host_text.empty()) return std::string();
    if (!sp.special) return parse_opaque_host(sp.host_text);
    auto h = parse_special_host(sp.host_text);
    if (!h) return std::nullopt;
    return *h == "localhost" && sp.scheme == "file" ? std::string() : *h;
}

// ---- percent-encoding ----

bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) { return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>'; }
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
           b == ']' || b == '|';
}

// Byte by byte, so an escape that is already there ("%" is in no set) stays as it was.
template <class InSet>
void encode_into(std::string& out, std::string_view s, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (in_set(b)) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
}

bool is_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

}  // namespace

std::optional<LinkParts> parse_link(std::string_view url) {
    std::string s = clean_link(url);
    auto sp = split_link(s);
    if (!sp) return std::nullopt;
    auto host = split_host(*sp);
    if (!host) return std::nullopt;
    LinkParts out;
    out.scheme = sp->scheme;
    out.host = std::move(*host);
    std::string_view after = sp->rest;
    auto hash = after.find('#');
    auto q = after.find('?');
    if (q != std::string_view::npos && (hash == std::string_view::npos || q < hash))
        out.query =
            std::string(after.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
    return out;
}

std::optional<std::string> link_host(std::string_view url) {
    auto parts = parse_link(url);
    if (!parts) return std::nullopt;
    return std::move(parts->host);
}

bool host_is_or_under(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> normalize_link(std::string_view url) {
    std::string s = clean_link(url);
    auto sp = split_link(s);
    if (!sp || (sp->scheme != "http" && sp->scheme != "https")) return std::nullopt;
    auto host = split_host(*sp);
    if (!host || host->empty()) return std::nullopt;

    std::string out = sp->scheme + "://";
    if (sp->userinfo) {
        std::string_view info = *sp->userinfo;
        auto colon = info.find(':');
        std::string_view user = info.substr(0, colon);
        std::string_view pass = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
        if (!user.empty() || !pass.empty()) {
            encode_into(out, user, in_userinfo_set);
            if (!pass.empty()) {
                out += ':';
                encode_into(out, pass, in_userinfo_set);
            }
            out += '@';
        }
    }
    out += *host;
    std::uint32_t default_port = sp->scheme == "http" ? 80 : 443;
    if (sp->port && *sp->port != default_port) out += ":" + std::to_string(*sp->port);

    std::string_view rest = sp->rest;
    auto path_end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, path_end);
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (!path.empty() && is_sep(path.front())) path.remove_prefix(1);
    std::vector<std::string> segments;
    for (std::size_t i = 0;;) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view segment = path.substr(i, j - i);
        bool last = j >= path.size();
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            encode_into(encoded, segment, in_path_set);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        i = j + 1;
    }
    for (auto const& segment : segments) out += "/" + segment;

    if (path_end != std::string_view::npos) {
        std::string_view tail = rest.substr(path_end);
        auto hash = tail.find('#');
        if (tail.front() == '?') {
            out += '?';
            encode_into(out, tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                        in_special_query_set);
        }
        if (hash != std::string_view::npos) {
            out += '#';
            encode_into(out, tail.substr(hash + 1), in_fragment_set);
        }
    }
    return out;
}

bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace vld::net
