/*
 * Checks which strings may serve as header names and values: names take letters, digits and a
 * fixed set of marks, values nearly anything but control characters.
 */
#include "core/net/header_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vld::net {
namespace {

TEST(HeaderField, NamesAreTokens) {
    for (std::string const& name : std::vector<std::string>{"X-A", "x_b", "Accept", "!#$%&'*+-.^_`|~09azAZ"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_header_name(name));
    }
    // The string with a zero byte is given its length, as a plain literal would end at the zero.
    for (std::string const& name :
         std::vector<std::string>{"", "X(Bad)", "Caf\xc3\xa9", "A B", "A:B", "A\tB", "A\"B", "A/B", "A;B", "A,B",
                                  "A{B}", "A@B", "A\\B", "A\x7f", std::string("A\0B", 3), "A\r\nB"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_header_name(name));
    }
}

TEST(HeaderField, ValuesHoldNoControlsButTab) {
    // An empty value passes where an empty name does not, and so do bytes above 0x7f.
    for (std::string const& value :
         std::vector<std::string>{"", " 1", "a\tb", "Bearer x.y-z", "caf\xc3\xa9", "\xff", "(){}\"\\"}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(is_header_value(value));
    }
    for (std::string const& value :
         std::vector<std::string>{"a\x01", "a\x7f", "a\rb", "a\nb", std::string("a\0b", 3), "\x1f", "\x0b"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(is_header_value(value));
    }
}

}  // namespace
}  // namespace vld::net
