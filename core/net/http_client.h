#pragma once
// The one HTTP client that probes, segment workers and the tool installer share (libcurl).
// A handle is immutable once built; settings changes build a new one and running jobs keep theirs.
// Each client keeps a few idle connections per host, so a next request to the same server skips the
// connect and the TLS handshake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace vld::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The five proxy texts of the settings, present whenever the proxy is on.
struct ProxyConfig {
    std::string type;
    std::string host;
    std::string port;
    std::string user;
    std::string pass;
};

// The scheme of the proxy address: "socks5" for exactly "socks5" or "socks", "socks4a" for "socks4"
// (the proxy resolves the name, as a SOCKS5 proxy would not be asked to), "https" for "https", "http"
// for anything else.
std::string proxy_scheme(std::string_view proxy_type);

// Why a proxy host and port cannot be used, as the user is told; none when they can. The port is a
// whole number 1-65535; the host is a name or an address alone, without white space (Unicode's
// too), "/" or scheme; it holds a colon only as an IPv6 address typed without brackets.
std::optional<std::string> proxy_problem(std::string_view host, std::string_view port);
// The host as it goes into a proxy address: an IPv6 address typed without brackets gets them.
std::string proxy_url_host(std::string_view host);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // sent in this order, appended (never replacing another line)
    std::string body;    // sent when not empty
    // A transfer that delivers no byte for this long fails (counted from when the request is sent).
    std::chrono::milliseconds stall_timeout{30000};
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds timeout{0};  // the whole request; 0: none
    // Sent as the User-Agent line, also to a proxy asked to CONNECT; none when empty.
    std::string user_agent;
    // false: the first final answer is the response, its head handed to on_head as soon as it is
    // in, before its body starts (a held one's with its first body byte, as with redirects).
    bool follow_redirects = true;
};

struct HttpResponse {
    long status = 0;
    std::string final_url;
    HeaderList headers;  // names lower-cased, in the order of the last response
    // True when the caller stopped the transfer (a callback returned false, or should_stop held).
    bool aborted = false;

    // The first value of a header, by lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
};

// A response whose head has arrived and whose body is not read yet (or was read whole), kept with
// its connection for a next reader: HttpClient::resume goes on with the same transfer. Dropping it
// closes the connection, so no body byte is read only to be thrown away.
class HeldTransfer {
public:
    virtual ~HeldTransfer() = default;
    virtual HttpResponse const& response() const = 0;
};

using HeldTransferPtr = std::unique_ptr<HeldTransfer>;

struct Transfer {
    // Called once with the final response head, before any body byte. false: stop, read no body.
    std::function<bool(HttpResponse const&)> on_head;
    // Each body chunk as it arrives. false: stop.
    std::function<bool(char const*, std::size_t)> on_data;
    // Polled often, also while no data flows. true: stop.
    std::function<bool()> should_stop;
    // When set, a response that arrives is left here instead of ended: stopped by on_head or on_data
    // (the chunk refused stays unread) or complete. Not for a transport failure, a stall or a stop
    // by should_stop.
    HeldTransferPtr* hold = nullptr;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends one request, following redirects (http and https only) unless it says not to. A transport
    // failure returns the client's description of it; a stop by the caller returns the response with
    // aborted set.
    virtual Result<HttpResponse> perform(HttpRequest const& request, Transfer const& transfer = {}) const = 0;

    // Goes on with a transfer held by this client: on_head gets its head, then on_data its body from
    // the first byte (those its first reader saw included), as if perform had sent the request.
    virtual Result<HttpResponse> resume(HeldTransferPtr held, Transfer const& transfer,
                                        std::chrono::milliseconds stall_timeout) const = 0;

    // Convenience: the whole body in memory, for small answers (manifests, checksum files, APIs).
    Result<std::pair<HttpResponse, std::string>> fetch(HttpRequest const& request,
                                                       std::size_t max_body = 64 << 20) const;
};

using ClientHandle = std::shared_ptr<HttpClient const>;

// Connect timeout 30 s, no overall timeout, certificates verified, redirects followed.
// With a proxy every request goes through it, and a proxy that cannot be used fails every request
// instead of letting it go direct; without one, no proxy at all (environment proxies ignored).
ClientHandle build_http_client(std::optional<ProxyConfig> const& proxy);

// Why a proxy named by one URL cannot be used, as system settings name it; none when it can. The
// scheme is http, https, socks4, socks4a, socks5 or socks5h; host and port are as proxy_problem
// wants them, the port may be left out.
std::optional<std::string> proxy_url_problem(std::string_view url);
// As build_http_client, with every request through the proxy of this URL as it is given, to the
// hosts of the environment's no-proxy list too; a URL that proxy_url_problem refuses fails every
// request.
ClientHandle build_http_client_via(std::string const& proxy_url);

// The headers to send to `to` of those given for `from`: Authorization and Cookie only while scheme,
// host and port stay the same, as the client itself does when it follows a redirect. A download that
// was redirected elsewhere must not hand the first server's credentials to the second.
HeaderList headers_for_address(HeaderList const& headers, std::string_view from, std::string_view to);

// The standard reason phrase of a status code, "" when it has none.
std::string_view reason_phrase(long status);

}  // namespace vld::net
