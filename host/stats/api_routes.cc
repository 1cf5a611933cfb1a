#include "host/stats/api_routes.h"

#include "core/base/text.h"
#include "core/tools/tool_env.h"
#include "platform/system_proxy.h"

#ifndef VLD_WEB_API_BASES
#define VLD_WEB_API_BASES ""
#endif

namespace vld::host::stats {

ApiClient::ApiClient(std::optional<std::string> proxy, ApiTimings timings)
    : proxy_(std::move(proxy)),
      timings_(timings),
      http_(proxy_ ? net::build_http_client_via(*proxy_) : net::build_http_client(std::nullopt)) {}

Result<long> ApiClient::post_form(std::string const& url, std::string const& form) const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.user_agent = kApiUserAgent;
    req.headers = {{"Accept", "*/*"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = form;
    // Any answer ends a report, a redirect too.
    req.follow_redirects = false;
    req.connect_timeout = timings_.connect;
    req.timeout = timings_.request;
    // The whole request's timeout bounds it; no stall rule besides.
    req.stall_timeout = std::chrono::hours(24);
    net::Transfer transfer;
    // The status is all that a report needs: the body is not read.
    transfer.on_head = [](net::HttpResponse const&) { return false; };
    auto answer = http_->perform(req, transfer);
    if (!answer) return Error{answer.error()};
    return answer->status;
}

std::vector<std::string> api_base_urls() { return tools::split_endpoints(VLD_WEB_API_BASES); }

std::shared_ptr<ApiClient const> api_client(std::optional<std::string> const& proxy, ApiTimings timings) {
    if (!proxy) return std::make_shared<ApiClient const>(std::nullopt, timings);
    if (!net::proxy_url_problem(*proxy)) return std::make_shared<ApiClient const>(*proxy, timings);
    // Only a text without a scheme can be mended by giving it one.
    if (text::contains(*proxy, "://")) return nullptr;
    if (auto again = "http://" + *proxy; !net::proxy_url_problem(again))
        return std::make_shared<ApiClient const>(again, timings);
    return nullptr;
}

std::string proxy_base_url(std::string_view address, std::string_view scheme) {
    if (text::contains(address, "://")) return std::string(address);
    return std::string(scheme) + "://" + std::string(address);
}

std::optional<std::string> proxy_url_from_list(std::string_view list) {
    auto t = text::trim_unicode(list);
    if (t.empty()) return std::nullopt;
    if (!text::contains(t, "=")) return proxy_base_url(t, "http");
    std::optional<std::string_view> https, http, socks;
    std::size_t start = 0;
    while (start <= t.size()) {
        auto end = t.find(';', start);
        auto entry = t.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? t.size() + 1 : end + 1;
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = text::to_lower_ascii(text::trim_unicode(entry.substr(0, eq)));
        auto address = text::trim_unicode(entry.substr(eq + 1));
        if (address.empty()) continue;
        if (name == "https" && !https) https = address;
        if (name == "http" && !http) http = address;
        if (name == "socks" && !socks) socks = address;
    }
    if (https) return proxy_base_url(*https, "http");
    if (http) return proxy_base_url(*http, "http");
    if (socks) return proxy_base_url(*socks, "socks5");
    return std::nullopt;
}

std::vector<ApiRoute> api_routes(ApiConfig const& config) {
    std::vector<ApiRoute> routes;
    if (config.bases.empty()) return routes;
    if (auto direct = api_client(std::nullopt, config.timings))
        for (auto const& base : config.bases) routes.push_back({base, direct, false});
    auto list = config.system_proxy ? config.system_proxy() : platform::system_proxy_server();
    if (auto proxy = list ? proxy_url_from_list(*list) : std::nullopt)
        if (auto via = api_client(*proxy, config.timings))
            for (auto const& base : config.bases) routes.push_back({base, via, true});
    return routes;
}

}  // namespace vld::host::stats
