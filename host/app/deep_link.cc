#include "host/app/deep_link.h"

#include <glib.h>

#include <thread>

#include "core/base/text.h"
#include "core/net/link_normalize.h"

namespace vld::host {

namespace {

constexpr std::string_view kLinkPrefix = "velodra://";

// Gives -1 for "=" and for the other alphabet's two special characters, so a text mixing both
// alphabets is refused.
int base64_value(char c, bool url_safe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) return 62;
    if (c == (url_safe ? '_' : '/')) return 63;
    return -1;
}

// Strict decoding: "TWE=" loses its "=", and the 18 bits of "TWE" give "Ma" with two zero bits
// over. "TWF=" leaves the bits 01 and is refused. Empty text decodes to an empty string.
std::optional<std::string> decode_base64(std::string_view s, bool url_safe, bool padded) {
    std::size_t pad = 0;
    if (padded) {
        if (s.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
        // At most two "=" are removed; a third stays in the text and fails as an unknown
        // character.
        s.remove_suffix(pad);
    }
    // A single character in the last group carries 6 bits, too few for a byte.
    if (s.size() % 4 == 1) return std::nullopt;
    // A padded text is whole quads: the "=" count must be exactly what the last quad lacks.
    if (padded && pad != (4 - s.size() % 4) % 4) return std::nullopt;
    std::string out;
    out.reserve(s.size() * 3 / 4);
    // Old bits may shift out at the top: at most 12 bits are pending at once, and only those are
    // read.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = base64_value(c, url_safe);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits after the last whole byte must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string percent_decode(std::string_view s) { return text::percent_decode_bytes(s); }

bool valid_ipv6_literal(std::string_view inner) {
    std::string text(inner);
    return g_hostname_is_ip_address(text.c_str()) && text.find(':') != std::string::npos;
}

}  // namespace

std::optional<std::string> decode_base64_variants(std::string_view text) {
    struct Variant {
        bool url_safe, padded;
    };
    // The order cannot change the result: a text that both alphabets accept holds none of the
    // characters in which they differ.
    static constexpr Variant order[] = {{false, true}, {true, true}, {true, false}, {false, false}};
    for (auto v : order)
        if (auto out = decode_base64(text, v.url_safe, v.padded)) return out;
    return std::nullopt;
}

// A repeated name keeps its last value, and a field without "=" gets an empty one. Splitting comes
// before decoding, so "%26" and "%3D" stay inside a value.
std::map<std::string, std::string> decode_form(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto seq = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!seq.empty()) {
            auto eq = seq.find('=');
            std::string name(seq.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1));
            for (auto* part : {&name, &value}) {
                // Must run before percent decoding, or an escaped plus would turn into a space:
                // "a%2Bb+c" becomes "a+b c".
                for (auto& c : *part)
                    if (c == '+') c = ' ';
                *part = text::lossy_utf8(percent_decode(*part));
            }
            out[name] = value;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Returns nothing for a link that does not parse, but an empty string for a valid link without a
// query.
std::optional<std::string> parse_link_query(std::string_view raw) {
    // The URL parser's preparation: C0 controls and spaces trimmed at both ends, tabs and line
    // breaks removed everywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string link;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') link += c;

    auto colon = link.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string_view rest = std::string_view(link).substr(colon + 1);
    // The fragment goes first, so a "?" after "#" does not start a query.
    std::string_view before_fragment = rest.substr(0, rest.find('#'));
    auto q = before_fragment.find('?');
    std::string_view hier = before_fragment.substr(0, q);
    std::string query = q == std::string_view::npos ? std::string{} : std::string(before_fragment.substr(q + 1));

    if (hier.substr(0, 2) == "//") {
        auto authority = hier.substr(2);
        authority = authority.substr(0, authority.find('/'));
        // The last "@" ends the user part, so "a@b@host" has the host "host".
        auto at = authority.rfind('@');
        auto hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
        std::string_view host = hostport, port;
        // Brackets are handled first because the address itself holds colons: "[::1]:80" gives the
        // host "[::1]" and the port "80".
        if (!hostport.empty() && hostport.front() == '[') {
            auto close = hostport.find(']');
            if (close == std::string_view::npos || !valid_ipv6_literal(hostport.substr(1, close - 1)))
                return std::nullopt;
            host = hostport.substr(0, close + 1);
            auto after = hostport.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else {
            auto pc = hostport.find(':');
            if (pc != std::string_view::npos) {
                host = hostport.substr(0, pc);
                port = hostport.substr(pc + 1);
            }
            for (char c : host)
                if (net::is_forbidden_host_char(c)) return std::nullopt;
        }
        // An empty port, as in "host:", is accepted; "65536" is not.
        if (!port.empty()) {
            for (char c : port)
                if (c < '0' || c > '9') return std::nullopt;
            auto n = text::parse_u64(port);
            if (!n || *n > 65535) return std::nullopt;
        }
        if (host.empty() && (!port.empty() || at != std::string_view::npos)) return std::nullopt;
    }
    return query;
}

// The first argument with the prefix decides, even if it then fails to parse; later ones are not
// tried.
std::optional<DeepLink> read_deep_link(std::vector<std::string> const& args) {
    std::string const* link = nullptr;
    for (auto const& a : args) {
        // GLib needs valid UTF-8 here. The lowered copy serves only the comparison, since base64
        // data depends on its case.
        gchar* lower = g_utf8_strdown(text::lossy_utf8(a).c_str(), -1);
        bool is_link = lower && std::string_view(lower).substr(0, kLinkPrefix.size()) == kLinkPrefix;
        g_free(lower);
        if (is_link) {
            link = &a;
            break;
        }
    }
    if (!link) return std::nullopt;
    auto query = parse_link_query(*link);
    if (!query) return std::nullopt;
    auto form = decode_form(*query);

    DeepLink out;
    // A `data` field takes precedence even when it is unreadable: `url` is then ignored and the
    // link has no capture.
    if (auto data = form.find("data"); data != form.end()) {
        auto bytes = decode_base64_variants(text::trim_unicode(data->second)).value_or("");
        if (auto doc = read_json(bytes); doc && doc->value.is_array() && !doc->value.empty())
            out.capture = json{{"items", doc->value}};
        return out;
    }
    if (auto url = form.find("url"); url != form.end() && !url->second.empty())
        out.capture = json{{"items", json::array({json{{"url", url->second}}})}};
    return out;
}

void handle_deep_link(WindowHost const& host, std::vector<std::string> const& args, CaptureFn const& capture) {
    auto link = read_deep_link(args);
    if (!link) return;
    // The thread outlives this call, so it owns copies of the callback and the body. The window
    // does not wait for the capture.
    if (link->capture && capture) std::thread([capture, body = std::move(*link->capture)] { capture(body); }).detach();
    show_main_window(host);
}

void on_second_instance(WindowHost const& host, std::vector<std::string> const& args, std::string const&,
                        CaptureFn const& capture) {
    // A second start without a link must show the window too, and handle_deep_link returns early
    // in that case.
    show_main_window(host);
    handle_deep_link(host, args, capture);
}

void handle_launch_url(WindowHost const& host, std::vector<std::string> args, CaptureFn capture,
                       std::chrono::milliseconds delay) {
    // The callback runs after this function has returned, so it holds its own host, arguments and
    // capture function.
    host.runtime->after(
        delay, [host, args = std::move(args), capture = std::move(capture)] { handle_deep_link(host, args, capture); });
}

}  // namespace vld::host
