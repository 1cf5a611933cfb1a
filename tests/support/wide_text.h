#pragma once
// Hostile text for the link tests: many distinct letters outside ASCII, the input that makes host
// encoding expensive.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vld::test {

// n distinct code points from U+10000 on, four UTF-8 bytes each.
inline std::string distinct_wide_letters(std::size_t n) {
    std::string out;
    out.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<char32_t>(0x10000 + i);
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Every byte as "%XX".
inline std::string percent_encode_all(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(3 * s.size());
    for (char ch : s) {
        auto b = static_cast<unsigned char>(ch);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Milliseconds that f takes.
template <class F>
long long elapsed_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Linear work on these inputs takes milliseconds; the quadratic kind took many seconds. The bound only
// has to tell the two apart, on a loaded machine and in a debug build; AddressSanitizer makes all of
// the work a few times slower, the quadratic kind too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long long kLinearBoundMs = 6000;
#else
inline constexpr long long kLinearBoundMs = 2000;
#endif

}  // namespace vld::test
