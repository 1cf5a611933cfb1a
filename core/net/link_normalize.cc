/*
 * Takes a link apart and puts an http or https one back together in a single normal spelling.
 * parse_link and normalize_link run the same chain, clean_link, then split_link, then split_host,
 * so a host check and the normal form agree on where the host is. parse_link stops there and adds
 * the raw query; normalize_link goes on to re-encode userinfo, path, query and fragment and to
 * resolve dot segments. The split holds views into the cleaned string, which must stay alive and
 * unchanged while they are used.
 */
#include "core/net/link_normalize.h"

#include <cstdint>
#include <vector>

#include "core/base/text.h"
#include "core/net/link_host.h"

namespace vld::net {
namespace {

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
    // A ':' inside brackets belongs to an IPv6 address: "[::1]:8080" splits after the ']'.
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
                // Checked at each digit, so v never passes 655359 and cannot overflow however long
                // the port text is. Leading zeros do not count: "0080" is 80.
                if (v > 65535) return std::nullopt;
            }
            if (!port.empty()) out.port = v;
            break;
        }
    }
    if (out.host_text.empty() && special && out.scheme != "file") return std::nullopt;
    return out;
}

// There are two kinds of nothing here: an empty string is a link without a host, an empty optional
// is a host that does not parse. For file, "localhost" means the same as no host.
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
// ':' and '@' are in this set so that an encoded user or password cannot move the split when the
// link is read again: a user "a@b" is written "a%40b".
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
           b == ']' || b == '|';
}

// Byte by byte, so an escape that is already there ("%" is in no set) stays as it was.
template <class InSet>
void encode_into(std::string& out, std::string_view s, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
        // The table index below needs the unsigned value, as a negative char would reach outside
        // kHex. The two bytes of é, C3 A9, come out as "%C3%A9".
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

// Encoding never decodes an escaped dot, so the escaped forms have to be caught here, or "%2e%2e"
// would stay in the path as a plain segment.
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
    // A '?' after the '#' belongs to the fragment. In "/p?x=1#y" q is 2 and hash is 6, so 3
    // characters from index 3 are taken: "x=1".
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

// Compares bytes, so both arguments must be in the form link_host gives. The dot test keeps
// "notexample.com" from matching "example.com", and the size test before it keeps the index in
// range.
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
    // Without this the slash that starts the path would add an empty first segment, and "/a" would
    // come out as "//a".
    if (!path.empty() && is_sep(path.front())) path.remove_prefix(1);
    std::vector<std::string> segments;
    for (std::size_t i = 0;;) {
        std::size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        std::string_view segment = path.substr(i, j - i);
        bool last = j >= path.size();
        // A dot segment at the end leaves an empty segment, which keeps the closing slash:
        // "/a/b/.." becomes "/a/". A ".." with nothing before it removes nothing, so the path
        // cannot climb above its root.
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
    // The last pass of the loop above always leaves a segment, so a link without a path gets "/".
    for (auto const& segment : segments) out += "/" + segment;

    if (path_end != std::string_view::npos) {
        std::string_view tail = rest.substr(path_end);
        auto hash = tail.find('#');
        // The tail starts at the first '?' or '#'. With '#' in front, hash is 0 and only the
        // fragment is written. A bare '?' or '#' keeps its mark even with nothing behind it.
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

}  // namespace vld::net
