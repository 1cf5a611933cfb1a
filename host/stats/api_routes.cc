#include "host/stats/api_routes.h"

#include <curl/curl.h>

#include <cstring>

#include "core/base/text.h"
#include "core/net/curl_session.h"
#include "core/tools/tool_env.h"
#include "platform/system_proxy.h"

#ifndef VLD_WEB_API_BASES
#define VLD_WEB_API_BASES ""
#endif

namespace vld::host::stats {
namespace {

void ensure_curl() {
    static bool const done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

struct Head {
    long status = 0;
    bool complete = false;
};

// Stops the transfer at the end of the first final head: the answer is all that a report needs.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* head = static_cast<Head*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        long code = 0;
        for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size(); ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            code = code * 10 + (line[i] - '0');
            if (code > 999) break;
        }
        head->status = code;
    } else if ((line == "\r\n" || line == "\n") && head->status >= 200) {
        head->complete = true;
        return 0;
    }
    return len;
}

std::size_t on_body(char*, std::size_t, std::size_t, void*) { return 0; }

// curl_easy_perform on a multi handle of our own, whose wake-up sockets no child inherits.
CURLcode perform(CURL* h) {
    CURLM* m = net::new_multi();
    if (!m) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
        curl_multi_cleanup(m);
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(m, h);
    curl_multi_cleanup(m);
    return rc;
}

bool usable_proxy(std::string const& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            for (char const* s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
                ok = ok || std::strcmp(scheme, s) == 0;
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

}  // namespace

ApiClient::ApiClient(std::optional<std::string> proxy, ApiTimings timings)
    : proxy_(std::move(proxy)), timings_(timings) {}

Result<long> ApiClient::post_form(std::string const& url, std::string const& form) const {
    ensure_curl();
    CURL* h = curl_easy_init();
    if (!h) return make_error("curl_easy_init failed");
    net::open_sockets_close_on_exec(h);
    char errbuf[CURL_ERROR_SIZE] = {};
    Head head;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    std::string agent(kApiUserAgent);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings_.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timings_.request.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // "" turns the environment's proxy variables off; with a proxy, an empty no-proxy list sends
    // every host through it.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    // The proxy's answer to CONNECT is not the web API's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    CURLcode rc = perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (head.complete) return head.status;
    if (rc == CURLE_OK && status > 0) return status;
    return make_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
}

std::vector<std::string> api_base_urls() { return tools::split_endpoints(VLD_WEB_API_BASES); }

std::shared_ptr<ApiClient const> api_client(std::optional<std::string> const& proxy, ApiTimings timings) {
    if (!proxy) return std::make_shared<ApiClient const>(std::nullopt, timings);
    ensure_curl();
    if (usable_proxy(*proxy)) return std::make_shared<ApiClient const>(*proxy, timings);
    // Only a text without a scheme can be mended by giving it one.
    if (text::contains(*proxy, "://")) return nullptr;
    if (auto again = "http://" + *proxy; usable_proxy(again)) return std::make_shared<ApiClient const>(again, timings);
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
