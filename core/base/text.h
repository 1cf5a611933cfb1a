#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vld::text {

bool is_ascii_space(char c);
std::string_view trim_ascii(std::string_view s);
// Trims every Unicode White_Space code point (U+0085, U+00A0, U+2000..U+200A, U+3000, ...).
std::string_view trim_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
bool iends_with_ascii(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);
// Cuts to at most max_bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max_bytes);

// The first or last n code points (counted as the user reads the text).
std::string_view first_code_points(std::string_view s, std::size_t n);
std::string_view last_code_points(std::string_view s, std::size_t n);

// 0..15 for a hexadecimal digit, -1 for anything else.
int hex_digit(char c);
// "%" and two hexadecimal digits become that byte; everything else, a lone "%" included, stays.
std::string percent_decode_bytes(std::string_view s);
// Every byte but letters, digits and "-._~" as %XX, so nothing in the text can end a URL's part.
std::string percent_encode_all(std::string_view part);

// Whole-text unsigned decimal with no sign, no white space; none on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// True when a header name or value holds CR, LF or NUL, which would forge lines on the wire.
bool has_line_break_or_nul(std::string_view s);

}  // namespace vld::text
