/*
 * Runs tables of inputs through the text helpers and compares whole results, so a row stands for
 * one rule. Inputs with non-ASCII or broken UTF-8 are written as byte escapes, which shows exactly
 * where a sequence is cut or invalid. No row depends on an earlier one.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vld::text {
namespace {

using namespace std::string_literals;

TEST(Text, TrimsAsciiAndUnicodeWhiteSpace) {
    struct Row {
        std::string in, ascii, unicode;
    };
    // The ascii column shows that trim_ascii leaves U+00A0 and its like in place, while
    // trim_unicode takes them off at both ends. White space inside the text stays in both.
    Row const rows[] = {
        {"", "", ""},
        {" \t\r\n\f\va b\v", "a b", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},                          // U+00A0, U+3000
        {"\xC2\x85\xE2\x80\x8Ax\xE2\x80\xA8", "\xC2\x85\xE2\x80\x8Ax\xE2\x80\xA8", "x"},  // U+0085, U+200A, U+2028
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                              // U+200B is no white space
        {"  \xFF ", "\xFF", "\xFF"},           // an invalid byte stops the trim
        {"\xE3\x80", "\xE3\x80", "\xE3\x80"},  // a cut sequence is kept
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(trim_ascii(r.in), r.ascii);
        EXPECT_EQ(trim_unicode(r.in), r.unicode);
    }
}

TEST(Text, ComparesAsciiCaseOnly) {
    EXPECT_EQ(to_lower_ascii("AbC-\xC3\x84"), "abc-\xC3\x84");
    struct Row {
        std::string_view a, b;
        bool equal, starts, ends;
    };
    // starts and ends ask whether a begins or ends with b, in that order: "Cookie2" begins with
    // "cookie" but does not end with it. A b longer than a matches nowhere, and an empty one
    // matches at both ends.
    Row const rows[] = {
        {"Cookie", "cOOKIE", true, true, true},
        {"Cookie2", "cookie", false, true, false},
        {"Set-Cookie", "COOKIE", false, false, true},
        {"\xC3\x84", "\xC3\xA4", false, false, false},  // no case folding beyond ASCII
        {"", "", true, true, true},
        {"a", "ab", false, false, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + std::string(r.b));
        EXPECT_EQ(iequals_ascii(r.a, r.b), r.equal);
        EXPECT_EQ(istarts_with_ascii(r.a, r.b), r.starts);
        EXPECT_EQ(iends_with_ascii(r.a, r.b), r.ends);
    }
}

TEST(Text, ValidatesAndRepairsUtf8) {
    struct Row {
        std::string in;
        bool valid;
        std::string lossy;
    };
    std::string const fffd = "\xEF\xBF\xBD";
    // The number of U+FFFD follows from how far a sequence could still have become valid. E4 B8
    // begins a real three-byte character, so it gives one; A0 can't follow ED, so ED, A0 and 80
    // give one each.
    Row const rows[] = {
        {"plain", true, "plain"},
        {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + fffd + "b"},
        {"\xC0\xAF", false, fffd + fffd},             // overlong: each byte its own subpart
        {"\xED\xA0\x80", false, fffd + fffd + fffd},  // a surrogate
        {"\xE4\xB8", false, fffd},                    // a cut sequence is one subpart
        {"\xE4\xB8x", false, fffd + "x"},
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"a\0b"s, true, "a\0b"s},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(is_valid_utf8(r.in), r.valid);
        EXPECT_EQ(lossy_utf8(r.in), r.lossy);
    }
}

TEST(Text, CutsAtCodePoints) {
    std::string const s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a, U+4E2D, U+1F600, z: 9 bytes
    struct Row {
        std::size_t n;
        std::string bytes, first, last;
    };
    // n counts bytes for cut_utf8 but code points for the other two. With n = 3 the byte cut would
    // fall inside U+4E2D, which takes bytes 1 to 3, so it backs up to "a"; three code points reach
    // through U+1F600, 8 bytes. From n = 4 on, the code point columns hold the whole string.
    Row const rows[] = {
        {0, "", "", ""},
        {1, "a", "a", "z"},
        {2, "a", "a\xE4\xB8\xAD", "\xF0\x9F\x98\x80z"},
        {3, "a", "a\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80z"},
        {4, "a\xE4\xB8\xAD", s, s},
        {8, "a\xE4\xB8\xAD\xF0\x9F\x98\x80", s, s},
        {9, s, s, s},
        {50, s, s, s},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(cut_utf8(s, r.n), r.bytes);
        EXPECT_EQ(first_code_points(s, r.n), r.first);
        EXPECT_EQ(last_code_points(s, r.n), r.last);
    }
}

TEST(Text, DecodesPercentEscapesAsBytes) {
    struct Row {
        std::string in, out;
    };
    // An incomplete or invalid escape is copied as it stands and decoding goes on behind its
    // percent sign: in "%%41" the first % is kept and the second starts an escape, which gives
    // "%A". A plus sign is no space here.
    Row const rows[] = {
        {"a%20b", "a b"},   {"%e4%B8%ad", "\xE4\xB8\xAD"},
        {"%00", "\0"s},     {"%", "%"},
        {"100%", "100%"},   {"%2", "%2"},
        {"%zz%41", "%zzA"}, {"%%41", "%A"},
        {"+", "+"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(percent_decode_bytes(r.in), r.out);
    }
    EXPECT_EQ(hex_digit('0'), 0);
    EXPECT_EQ(hex_digit('f'), 15);
    EXPECT_EQ(hex_digit('F'), 15);
    // Apart from the space, these are the characters right next to the valid ranges, such as '/'
    // before '0' and ':' after '9', where a comparison that is off by one would show.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_digit(c), -1) << c;
}

TEST(Text, ParsesWholeUnsignedDecimals) {
    struct Row {
        std::string_view in;
        std::optional<std::uint64_t> want;
    };
    // The third row is the largest 64-bit value; one more must give nullopt and not wrap round to
    // 0. Leading zeros are allowed and don't mean octal.
    Row const rows[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(parse_u64(r.in), r.want);
    }
}

TEST(Text, FindsLineBreaksAndNul) {
    struct Row {
        std::string in;
        bool breaks;
    };
    // A NUL counts like a line break, while a tab is allowed.
    Row const rows[] = {
        {"value", false}, {"a\rb", true}, {"a\nb", true}, {"a\0b"s, true}, {"a\tb", false}, {"", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(has_line_break_or_nul(r.in), r.breaks);
    }
    EXPECT_TRUE(contains("abc", "bc"));
    EXPECT_TRUE(contains("abc", ""));
    EXPECT_FALSE(contains("abc", "cb"));
}

}  // namespace
}  // namespace vld::text
