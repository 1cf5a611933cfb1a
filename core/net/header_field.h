#pragma once
// What may go on the wire as a request header line.
#include <string_view>

namespace vld::net {

// A field name is an HTTP token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name);
// A field value holds no control character but TAB (so no CR, LF, NUL or DEL); bytes from 0x80 up
// pass as they are.
bool is_header_value(std::string_view value);

}  // namespace vld::net
