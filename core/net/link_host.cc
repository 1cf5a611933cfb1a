/*
 * Turns the host text of a link into one canonical spelling or refuses it, so that hosts can be
 * compared as plain strings. A special host with a leading '[' goes to the IPv6 parser; other text
 * is percent-decoded, folded to ASCII with Punycode where needed and checked for forbidden
 * characters, then taken as IPv4 when its last label looks like a number, else as a domain within
 * DNS limits. An opaque host skips the decoding and the domain rules. The order counts, because
 * the later checks must see the text that the earlier steps produce. A refused host is an empty
 * optional.
 */
#include "core/net/link_host.h"

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <cstdint>
#include <vector>

#include "core/base/text.h"
#include "core/net/link_normalize.h"

namespace vld::net {
namespace {

// The text is made valid first because the loop reads the sequence length from the lead byte
// alone; a stray continuation byte such as 0x85 would pass for the start of a two-byte sequence.
// Example: E4 BD A0 has length 3, starts from 0x04 and gives 0x4F60.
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
    // Sets the next bias from the size of the last delta, so that the digit thresholds suit deltas
    // of similar size. The first delta is damped harder, as it also spans the jump up from 0x80.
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
            // A smaller code point already stands in the output, so passing it moves the insertion
            // position by one; a wrap to 0 means overflow.
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                // Writes delta as a variable-length number, low digit first; a digit below its
                // threshold t ends it. For "bücher" out is "bcher-" and delta is (0xFC - 0x80) * 6
                // = 744, plus 1 for the b passed: 745. With t = 1 that gives 1 + 744 % 35 = 10, a
                // k; then q = 21 gives v and q = 0 gives a: "bcher-kva".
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
        // The order of these folds counts: full-width forms come down to ASCII first, so a
        // full-width capital A (U+FF21) becomes 'A' here and 'a' two steps on, and a full-width
        // dot splits labels like a plain one.
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == 0xAD) continue;
        // U+FFFD stands for bytes that were no valid UTF-8; such a name is refused, not guessed
        // at.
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

// Reads one part as decimal, as octal after a leading 0 or as hex after 0x: "10" is 10, "010" is
// 8, "0x10" is 16, and "08" is none. A bare "0x" counts as zero.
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
        // Pinning the value just above 32 bits keeps a long run of digits from wrapping round to a
        // small number; further digits cannot bring it back down.
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // out of range either way
    }
    return v;
}

// Decides between address and name for good: on true the caller takes the answer of parse_ipv4
// even when that is a refusal, so "example.09" is no host at all. In "example.0xyz" the last label
// is no hex number, and the host stays a name.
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
    // The last part fills all the bytes the others leave: "127.1" has two parts, so the last must
    // be under 2^24, and the result is (127 << 24) + 1, which is 127.0.0.1. At most four parts get
    // here, so the shift runs from 8 to 32 bits.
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
    // A best of 8 means no run. Starting best_len at 1 leaves a single zero piece written out, and
    // the strict comparison below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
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
            // The piece before the run has already written one colon; only a run at the start
            // needs both.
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

}  // namespace

// The number test runs on the folded text, so an address in full-width or escaped digits is seen
// as an address too. Text that folds to nothing, such as a lone soft hyphen, is refused.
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

// Nothing is percent-decoded here: '%' is not in the forbidden set, so escapes stay in the host
// and are lower-cased with the rest.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') return parse_ipv6(input);
    for (char c : input)
        if (is_forbidden_host_char(c)) return std::nullopt;
    return text::to_lower_ascii(input);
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
