#pragma once
// Internal: the host parser of the link rules (WHATWG URL host parsing), for link_normalize.cc alone.
#include <optional>
#include <string>
#include <string_view>

namespace vld::net {

// The host of a special scheme's link (http, https, ws, wss, ftp, file) in its canonical form: a
// domain lower-cased and in ASCII, an IPv4 address in dotted decimal, an IPv6 address as "[...]";
// none when it does not parse or names more than DNS can hold.
std::optional<std::string> parse_special_host(std::string_view input);
// The host of any other scheme's link: as written, lower-cased; none when it holds a forbidden
// character or is a bracketed address that does not parse.
std::optional<std::string> parse_opaque_host(std::string_view input);

}  // namespace vld::net
