#pragma once
// The ways to the web API: each base URL directly, then each through the system proxy.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/net/http_client.h"

namespace vld::host::stats {

inline constexpr std::string_view kApiUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Velodra/5.0.2";

struct ApiTimings {
    std::chrono::milliseconds request{8000};  // the whole request
    std::chrono::milliseconds connect{6000};
};

// A client of the web API: every request through one proxy, or through none at all (the
// environment's proxy variables are not looked at). Certificates are verified; redirects are not
// followed, since any answer ends a report.
class ApiClient {
public:
    ApiClient(std::optional<std::string> proxy, ApiTimings timings);
    // Posts the form and returns the answer's status as soon as its head is in (the body is not
    // read), or the transport's description of the failure.
    Result<long> post_form(std::string const& url, std::string const& form) const;
    std::optional<std::string> const& proxy() const { return proxy_; }

private:
    std::optional<std::string> proxy_;
    ApiTimings timings_;
    net::ClientHandle http_;
};

struct ApiRoute {
    std::string base_url;
    std::shared_ptr<ApiClient const> client;
    bool via_proxy = false;
};

// The base URLs of the build setting VLD_WEB_API_BASES (";" between them), in their order; empty
// when none is configured.
std::vector<std::string> api_base_urls();

// None when the proxy cannot be used (see net::proxy_url_problem); a text without "://" is tried
// once more with "http://" put in front.
std::shared_ptr<ApiClient const> api_client(std::optional<std::string> const& proxy, ApiTimings timings);

// The address unchanged when it holds "://", else scheme + "://" + address.
std::string proxy_base_url(std::string_view address, std::string_view scheme);

// The proxy URL that a per-scheme proxy list names (see platform::system_proxy_server): the https
// entry's address, else the http entry's, both as HTTP proxies, else the socks entry's as SOCKS5; a
// list without "=" is one address for HTTP. None when it names no proxy.
std::optional<std::string> proxy_url_from_list(std::string_view list);

struct ApiConfig {
    std::vector<std::string> bases = api_base_urls();
    ApiTimings timings;
    // The system's proxy list; platform::system_proxy_server when empty.
    std::function<std::optional<std::string>()> system_proxy;
};

// Direct routes, then proxy routes, each in the order of the bases.
std::vector<ApiRoute> api_routes(ApiConfig const& config);

}  // namespace vld::host::stats
