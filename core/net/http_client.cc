#include "core/net/http_client.h"

#include <curl/curl.h>

#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/net/header_field.h"

namespace vld::net {

std::string proxy_scheme(std::string_view proxy_type) {
    return proxy_type == "socks5" || proxy_type == "socks" ? "socks5" : "http";
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (auto const& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

Result<std::pair<HttpResponse, std::string>> HttpClient::fetch(HttpRequest const& request, std::size_t max_body) const {
    std::string body;
    bool too_big = false;
    Transfer t;
    t.on_data = [&](char const* p, std::size_t n) {
        if (body.size() + n > max_body) {
            too_big = true;
            return false;
        }
        body.append(p, n);
        return true;
    };
    auto r = perform(request, t);
    if (!r) return Error{r.error()};
    if (too_big) return make_error("response body too large");
    return std::pair{std::move(*r), std::move(body)};
}

std::string_view reason_phrase(long s) {
    switch (s) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

namespace {

struct CurlGlobal {
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("curl_global_init failed");
    }
};

void ensure_global() { static CurlGlobal g; }

// DNS answers and TLS sessions shared by every transfer of one client, with the locks curl asks for.
// The connection cache is not shared: libcurl does not support that across threads.
class Share {
public:
    Share() {
        sh_ = curl_share_init();
        if (!sh_) fatal("curl_share_init failed");
        curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Share() { curl_share_cleanup(sh_); }
    CURLSH* get() const { return sh_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->m_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->m_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* sh_;
    std::array<std::mutex, kLocks> m_;
};

struct CurlEasy {
    CURL* h = curl_easy_init();
    ~CurlEasy() {
        if (h) curl_easy_cleanup(h);
    }
};

struct CurlSlist {
    curl_slist* l = nullptr;
    ~CurlSlist() { curl_slist_free_all(l); }
    bool add(std::string const& line) {
        auto n = curl_slist_append(l, line.c_str());
        if (!n) return false;
        l = n;
        return true;
    }
};

struct TransferState {
    Transfer const* transfer;
    CURL* h;
    HttpResponse response;
    HeaderList pending;  // headers of the response being received
    bool head_sent = false;
    bool aborted = false;
    std::chrono::steady_clock::time_point last_data;
    std::chrono::milliseconds stall;
    bool stalled = false;

    bool deliver_head() {
        if (head_sent) return true;
        head_sent = true;
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        response.status = code;
        char* eff = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
        if (eff) response.final_url = eff;
        response.headers = std::move(pending);
        pending.clear();
        if (transfer->on_head && !transfer->on_head(response)) {
            aborted = true;
            return false;
        }
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<TransferState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        st->pending.clear();
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto name = text::to_lower_ascii(text::trim_ascii(line.substr(0, colon)));
    auto value = std::string(text::trim_ascii(line.substr(colon + 1)));
    st->pending.emplace_back(std::move(name), std::move(value));
    return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<TransferState*>(user);
    std::size_t len = size * n;
    st->last_data = std::chrono::steady_clock::now();
    if (!st->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (st->transfer->on_data && !st->transfer->on_data(data, len)) {
        st->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // A rate-limiter wait inside the callback is not a stall.
    st->last_data = std::chrono::steady_clock::now();
    return len;
}

// True when the caller asked to stop or the transfer has been silent too long.
bool should_end(TransferState& st) {
    if (st.transfer->should_stop && st.transfer->should_stop()) {
        st.aborted = true;
        return true;
    }
    if (std::chrono::steady_clock::now() - st.last_data > st.stall) {
        st.stalled = true;
        return true;
    }
    return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return should_end(*static_cast<TransferState*>(user)) ? 1 : 0;
}

// The transfer through a multi handle of its own, waking at least every 100 ms: curl calls the
// progress function only about once a second while no data flows, and a pause or a stall must not
// wait that long.
CURLcode run_transfer(CURL* h, TransferState& st) {
    CURLM* m = curl_multi_init();
    if (!m) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
        curl_multi_cleanup(m);
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_OK;
    bool finished = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (should_end(st)) break;
        if (curl_multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(m, h);
    curl_multi_cleanup(m);
    return rc;
}

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::optional<ProxyConfig> proxy) {
        ensure_global();
        if (proxy && !proxy->host.empty() && !proxy->port.empty()) {
            std::string address = proxy_scheme(proxy->type) + "://" + proxy->host + ":" + proxy->port;
            // An address the URL parser refuses gets no proxy of ours (the system's configuration applies).
            if (boost::urls::parse_absolute_uri(address).has_value()) {
                proxy_ = address;
                if (!proxy->user.empty()) {
                    user_ = proxy->user;
                    pass_ = proxy->pass;
                }
            } else {
                system_proxy_ = true;
            }
        }
    }

    Result<HttpResponse> perform(HttpRequest const& req, Transfer const& transfer) const override {
        for (auto const& [k, v] : req.headers) {
            if (!is_header_name(k) || !is_header_value(v))
                return make_error("invalid HTTP header: " + text::lossy_utf8(k));
        }
        CurlEasy easy;
        if (!easy.h) return make_error("out of memory");
        CURL* h = easy.h;
        TransferState st{&transfer, h, {}, {}, false, false, std::chrono::steady_clock::now(), req.stall_timeout};
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
        // No automatic decoding: bytes land on disk as the server sent them.
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (!system_proxy_) {
            // "" switches every proxy off, environment variables included.
            curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
            if (!proxy_.empty() && !user_.empty()) {
                curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user_.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, pass_.c_str());
                curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            }
        }
        if (req.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (req.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (!req.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
        CurlSlist list;
        // curl adds these on its own unless told not to; the caller's lines are sent as given.
        list.add("Accept:");
        list.add("Expect:");
        for (auto const& [k, v] : req.headers) {
            if (!list.add(v.empty() ? k + ";" : k + ": " + v)) return make_error("out of memory");
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.l);

        CURLcode rc = run_transfer(h, st);
        if (st.aborted) {
            st.response.aborted = true;
            return std::move(st.response);
        }
        if (st.stalled)
            return make_error("no data received for " + std::to_string((req.stall_timeout.count() + 999) / 1000) +
                              " s");
        if (rc != CURLE_OK) {
            std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return make_error(text::lossy_utf8(msg));
        }
        if (!st.deliver_head()) {
            st.response.aborted = true;
        }
        return std::move(st.response);
    }

private:
    Share share_;
    std::string proxy_;
    std::string user_, pass_;
    bool system_proxy_ = false;
};

}  // namespace

ClientHandle build_http_client(std::optional<ProxyConfig> const& proxy) { return std::make_shared<CurlClient>(proxy); }

}  // namespace vld::net
