/*
 * Handles text as raw bytes: trimming, ASCII case, UTF-8 checks and cuts, percent coding and
 * number parsing. One strict decoder underlies Unicode trimming, validation and lossy conversion,
 * so these agree on what is valid UTF-8. The cutting and counting functions only look for
 * continuation bytes and do not validate. Functions that return a view point into the caller's
 * text, which must outlive the result.
 */
#include "core/base/text.h"

#include <charconv>

namespace vld::text {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

namespace {
// Decodes one code point at s[i]; returns its length, 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    // The smallest code point that needs this many bytes; a lower result means an overlong form.
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence.
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // E2 82 AC gives 0x20AC and passes. C0 AF gives 0x2F, below the two-byte minimum, and ED A0 80
    // gives the surrogate 0xD800; both are refused. cp has been written by then, so callers must
    // look at the length first.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range ends before U+200B, the zero-width space, which is therefore not trimmed.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Length of the valid prefix of an invalid sequence at i (at least 1), so lossy decoding
// replaces each maximal invalid subpart once.
std::size_t invalid_span(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // These bytes start no valid sequence, so each is replaced alone.
    if (n == 1 || c == 0xC0 || c == 0xC1 || c > 0xF4) return 1;
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        auto d = static_cast<unsigned char>(s[i + k]);
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte has tighter bounds after four lead bytes, matching what decode_at
        // refuses: overlong forms after E0 and F0, surrogates after ED, values past 0x10FFFF after
        // F4. So E2 82 before an "A" is one span of 2, while ED A0 80 makes three spans of 1.
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (d < lo || d > hi) break;
    }
    return k;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        auto n = decode_at(s, 0, cp);
        // An invalid sequence ends the trimming and stays in the text.
        if (n == 0 || !is_unicode_space(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // Step back to the start of the last code point.
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
        char32_t cp;
        auto n = decode_at(s, i, cp);
        // The code point must reach exactly to the end. With a space followed by a stray 0x80, the
        // step back lands on the space, whose length 1 leaves a byte over, so nothing is cut.
        if (n == 0 || i + n != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte sequences are 0x80 or above and never match, so UTF-8 text stays intact.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && iequals_ascii(s.substr(0, p.size()), p);
}

bool iends_with_ascii(std::string_view s, std::string_view p) {
    // The size test must come first: with a longer p the subtraction would wrap and substr would
    // throw. An empty p matches any text.
    return s.size() >= p.size() && iequals_ascii(s.substr(s.size() - p.size()), p);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    // Only a first estimate: one bad byte becomes three, so the result can be longer than the
    // input.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode_at(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_span(s, i);
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[i] is the first byte to be dropped; if it is a continuation byte, the cut would split a
    // sequence and moves back to its lead byte. For 61 E2 82 AC and a limit of 3, i goes from 3 to
    // 1 and only the "a" is left.
    std::size_t i = max_bytes;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return s.substr(0, i);
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        // The first byte of a step is taken whatever it is, so a stray continuation byte cannot
        // stall the loop. An n beyond the length gives the whole text.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

std::string_view last_code_points(std::string_view s, std::size_t n) {
    std::size_t i = s.size(), count = 0;
    while (i > 0 && count < n) {
        // Walks back over continuation bytes to the lead byte, then counts one. In 61 E2 82 AC 62
        // the last 2 start at offset 1.
        --i;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        ++count;
    }
    return s.substr(i);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_encode_all(std::string_view part) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : part) {
        // kHex is indexed with c >> 4, which would be negative for bytes from 0x80 up where char
        // is signed.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie within the text. "%41" gives 4 * 16 + 1 = 65, an "A". Output is not
        // scanned again, so "%2541" becomes "%41", and it need not be valid UTF-8.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Overflow shows in ec, while trailing text such as the "a" of "12a" shows only in p stopping
    // early. Leading zeros are accepted: "007" is 7.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool has_line_break_or_nul(std::string_view s) {
    // The length 3 is given because a view made from the literal alone would end before the NUL.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace vld::text
