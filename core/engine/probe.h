#pragma once
// The probing request before a download, and what it learns.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/net/http_client.h"

namespace vld::engine {

struct ProbeResult {
    bool total_known = false;
    std::uint64_t total = 0;
    std::string url;   // final address after redirects
    std::string name;  // proposed file name: already one safe path component
    std::string mime;  // Content-Type as sent, "application/octet-stream" when absent
    bool ranges = false;
    std::string etag;  // the answer's validators, "" when absent
    std::string last_modified;
};

// Whether an If-Range may carry this entity tag: only strong tags compare there.
bool strong_etag(std::string_view etag);
// The value of an If-Range for these validators: a strong entity tag, else the date; "" for none.
std::string if_range_value(std::string const& etag, std::string const& last_modified);

// The Content-Length of an answer, none when a Transfer-Encoding frames its body: the framing wins
// (RFC 9112 §6.3), so a stray length says nothing of where the body ends.
std::optional<std::uint64_t> content_length_of(net::HeaderList const& headers);

// The error of a probe answered with this status (400 or above): "HTTP", the code, its reason
// phrase and a hint for the user.
std::string status_error_text(long status);

// The common headers, then the task's own, appended in order.
net::HttpRequest new_request(std::string method, std::string url, net::HeaderList const& headers);

// Blocking. should_stop lets a pause or removal cut a slow probe short (the result is then an error
// that the caller ignores because the task has moved on). With answer, a successful probe leaves its
// transfer there with the body unread, for a download to go on with; otherwise the transfer ends
// after its head.
Result<ProbeResult> probe_download(std::string const& url, net::HeaderList const& headers,
                                   net::HttpClient const& client, std::function<bool()> const& should_stop = {},
                                   net::HeldTransferPtr* answer = nullptr);

// ranges false; the name from Content-Disposition, else the last path segment, completed from the MIME type.
ProbeResult probe_file_info(net::HeaderList const& headers, std::string const& final_url);

}  // namespace vld::engine
