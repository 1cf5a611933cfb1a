#pragma once
// Links read the way browsers read them (WHATWG URL rules): one host parser for every host check,
// and the normal form of a download link that the transfer, the naming and the checks all share.
// Pure text rules; none of them touches the network.
#include <optional>
#include <string>
#include <string_view>

namespace vld::net {

// The pieces of a link that the checks look at.
struct LinkParts {
    std::string scheme;                // lower-cased
    std::string host;                  // the parsed host, "" for a link without one
    std::optional<std::string> query;  // the raw text between "?" and "#", none without a "?"
};

// None when the text is not a link at all (no scheme, a host that does not parse, a bad port). A
// domain longer than DNS allows (63 bytes a label, 253 the name, in its ASCII form) does not parse.
std::optional<LinkParts> parse_link(std::string_view url);

// The host of a link, lower-cased and in ASCII (IDNA labels, IPv4 in dotted decimal); "" for a link
// without a host; none when the text is no link.
std::optional<std::string> link_host(std::string_view url);

// A character that no host may hold (the WHATWG forbidden host code points).
bool is_forbidden_host_char(char c);

// The host is the domain itself or a name below it.
bool host_is_or_under(std::string_view host, std::string_view domain);

// The serialised form of an http or https link: what must be percent-encoded is (spaces, raw
// non-ASCII, quotes, angle brackets...), escapes already there stay as they are, "\" separates the
// path as "/" does, dot segments are resolved, scheme and host are in their canonical form and a
// default port is dropped. Normalising a normal form gives it back unchanged. None for other
// schemes and for texts that are no link; callers keep those as given.
std::optional<std::string> normalize_link(std::string_view url);

}  // namespace vld::net
