/*
 * Performs HTTP requests over pooled libcurl sessions, directly or through one proxy fixed when
 * the client is built. perform sets up a session, drive runs the curl loop, and finish turns the
 * outcome into a response or an error and returns a cleanly ended session to the pool. The curl
 * callbacks share a TransferState on the caller's stack, so they must be pointed away from it
 * before that call returns. A reader that stops early may have its transfer held instead, to go on
 * later through resume on the same client. An unusable proxy does not stop the client from being
 * built, but makes its requests fail.
 */
#include "core/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/text.h"
#include "core/net/curl_session.h"
#include "core/net/header_field.h"
#include "core/net/link_normalize.h"

namespace vld::net {

// "socks4" becomes socks4a, with which the proxy looks up the target's name itself. A type not
// listed here, the empty one included, is taken as a plain HTTP proxy.
std::string proxy_scheme(std::string_view proxy_type) {
    if (proxy_type == "socks5" || proxy_type == "socks") return "socks5";
    if (proxy_type == "socks4") return "socks4a";
    if (proxy_type == "https") return "https";
    return "http";
}

namespace {

// One of the Unicode White_Space code points (U+3000, U+00A0... as well as the ASCII ones) at i.
bool white_space_at(std::string_view s, std::size_t i, std::size_t& len) {
    // The lead byte gives the length: 0xE3 starts three bytes, so U+3000 is tested whole. The
    // length is cut at the end of the text and is at least 1, so the caller's loop, which steps by
    // it, moves on. The index must lie inside the text.
    auto b = static_cast<unsigned char>(s[i]);
    len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    return text::trim_unicode(s.substr(i, len)).empty();
}

// inet_pton accepts the bare address only, without brackets or a port. The copy gives it the
// terminating zero a string_view may lack.
bool is_ipv6_address(std::string_view host) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

}  // namespace

std::optional<std::string> proxy_problem(std::string_view host, std::string_view port) {
    if (host.empty()) return std::string("请填写代理地址");
    // The limit of five digits comes before stoi and keeps it from overflowing. "00080" passes as
    // 80, while "70000" has the right length and fails the range.
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (port_ok) {
        int n = std::stoi(std::string(port));
        port_ok = n >= 1 && n <= 65535;
    }
    if (!port_ok) return std::string("代理端口必须是 1 到 65535 之间的整数");
    if (host.find("://") != std::string_view::npos)
        return std::string("代理地址只填主机名或 IP，不要带 http:// 等前缀");
    for (std::size_t i = 0, len = 1; i < host.size(); i += len)
        if (white_space_at(host, i, len)) return std::string("代理地址不能包含空格");
    if (host.find('/') != std::string_view::npos) return std::string("代理地址不能包含“/”");
    if (host.find(':') != std::string_view::npos) {
        // A colon belongs to an IPv6 address only, typed bare or in the brackets a URL gives it.
        if (is_ipv6_address(host)) return std::nullopt;
        // More than two characters means there is something between the brackets, so "[]" goes on
        // to the general message.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
            is_ipv6_address(host.substr(1, host.size() - 2)))
            return std::nullopt;
        // The port hint is for exactly one colon, not in front, with digits after it: "proxy:8080"
        // gets it, ":80" and "a:b:1" get the general message. The first and last colon being the
        // same proves there is one.
        auto colon = host.rfind(':');
        auto after = host.substr(colon + 1);
        if (colon > 0 && host.find(':') == colon && !after.empty() &&
            std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::string("代理地址不要带端口，端口请填在端口一栏");
        return "代理地址无效：" + text::lossy_utf8(host);
    }
    for (char c : host) {
        auto b = static_cast<unsigned char>(c);
        // "@", "?", "#", brackets and the like would make a part of the address something other
        // than the host.
        if (b < 0x20 || b == 0x7F || is_forbidden_host_char(c)) return "代理地址无效：" + text::lossy_utf8(host);
    }
    return std::nullopt;
}

// "::1" becomes "[::1]", because the caller appends a colon and the port and the two would
// otherwise run together. A host already in brackets stays as it is.
std::string proxy_url_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return "[" + std::string(host) + "]";
    return std::string(host);
}

// The first of several equal names wins. on_header stores names in lower case, so a name asked for
// with capitals finds nothing.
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
        // Tested before the append, so the body never grows past the limit; a body of exactly
        // max_body bytes is accepted.
        if (body.size() + n > max_body) {
            too_big = true;
            return false;
        }
        body.append(p, n);
        return true;
    };
    auto r = perform(request, t);
    if (!r) return Error{r.error()};
    // A reader that says stop makes perform return an aborted response, not an error, so the size
    // limit has to be told apart by this flag.
    if (too_big) return make_error("response body too large");
    return std::pair{std::move(*r), std::move(body)};
}

// A code not in the table gives an empty text, so callers must be ready for a status without a
// phrase.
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

// The function-local static runs curl's global setup once, even when several threads arrive
// together. It has to come before other curl calls, so both client constructors and
// proxy_url_problem go through it.
void ensure_global() { static CurlGlobal g; }

// What the curl callbacks know about one reader's turn at a transfer. It holds a raw pointer to
// the caller's Transfer, which must outlive it; a resumed transfer gets a new state.
struct TransferState {
    TransferState(Transfer const* t, CURL* handle, std::chrono::milliseconds stall_timeout,
                  bool follow_redirects = true)
        : transfer(t), h(handle), stall(stall_timeout), follow(follow_redirects) {}

    Transfer const* transfer;
    CURL* h;
    std::chrono::milliseconds stall;
    bool follow;
    // Starts with the state, so a server that never answers runs into the stall limit too, with
    // connecting time counted.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    HttpResponse response;
    HeaderList pending;    // headers of the response being received
    long line_status = 0;  // of the last status line
    bool head_sent = false;
    bool head_refused = false;
    bool aborted = false;
    bool stalled = false;
    bool held = false;   // paused for a next reader
    std::string replay;  // body bytes this reader took while the transfer may still be held

    bool holding() const { return transfer->hold != nullptr; }

    // Calls on_head at most once; later calls repeat the first verdict. With redirects followed,
    // the call waits for the first body byte or the end of the transfer, so the status, address
    // and headers are those of the last response and not of a redirect on the way.
    bool deliver_head() {
        if (head_sent) return !head_refused;
        head_sent = true;
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        response.status = code;
        char* eff = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
        if (eff) response.final_url = eff;
        response.headers = std::move(pending);
        pending.clear();
        head_refused = transfer->on_head && !transfer->on_head(response);
        return !head_refused;
    }
};

// The three digits after the first space of a status line, 0 when there are none.
long status_of_line(std::string_view line) {
    // Just enough room is a space and three digits: in "HTTP/2 200" the space is at 6 and the size
    // is 10, which passes.
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    long code = 0;
    for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

// curl calls this once for each header line, those of redirects and interim answers included. A
// return other than the line's full length ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<TransferState*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new status line drops what the previous response left, so after a 302 and a 200 only
        // the headers of the 200 remain.
        st->pending.clear();
        st->line_status = status_of_line(line);
        return size * n;
    }
    // Without redirects the first final head is the answer: it need not wait for a body byte.
    if ((line == "\r\n" || line == "\n") && !st->head_sent && !st->holding() && st->line_status >= 200 && !st->follow) {
        // A transfer that may be held does not come here: its head waits for on_write, which can
        // pause curl when the reader refuses. The flag is set before returning 0 so that finish
        // reports a stop and not a curl error.
        if (st->deliver_head()) return size * n;
        st->aborted = true;
        return 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto name = text::to_lower_ascii(text::trim_ascii(line.substr(0, colon)));
    auto value = std::string(text::trim_ascii(line.substr(colon + 1)));
    // Repeated names are all kept, in the order received. Trailers arriving after the head was
    // delivered end up here too and do not reach the response.
    st->pending.emplace_back(std::move(name), std::move(value));
    return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<TransferState*>(user);
    std::size_t len = size * n;
    // A reader that said stop is never handed another byte, whatever curl still has buffered.
    if (st->aborted) return CURL_WRITEFUNC_ERROR;
    st->last_data = std::chrono::steady_clock::now();
    // The head always goes first, and a refused head keeps the data from being offered. Without
    // on_data the bytes are counted as taken and dropped.
    bool go = st->deliver_head() && (!st->transfer->on_data || st->transfer->on_data(data, len));
    if (!go) {
        // Paused, curl keeps this chunk and hands it over again when the next reader goes on.
        if (st->holding()) {
            // The refused chunk is not added to replay, since curl will deliver it again. The next
            // reader thus gets replay, then this chunk, with no gap and no byte twice.
            st->held = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        st->aborted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Keeps every accepted byte while a hold is possible, so memory grows with what the reader
    // takes before it stops.
    if (st->holding()) st->replay.append(data, len);
    // A rate-limiter wait inside the callback is not a stall.
    st->last_data = std::chrono::steady_clock::now();
    return len;
}

// A session put aside: whatever arrives for it meanwhile is neither read nor handed to anyone.
std::size_t refuse_write(char*, std::size_t, std::size_t, void*) { return CURL_WRITEFUNC_ERROR; }
// Reports each line as taken, so a header arriving for a parked session does not fail it.
std::size_t skip_header(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// True when the caller asked to stop or the transfer has been silent too long.
bool should_end(TransferState& st) {
    // The caller's stop is asked first, so it counts as a stop even when the stall limit has
    // passed as well.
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

// A nonzero return makes curl give up with an error code; finish looks at the flags set by
// should_end before that code.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return should_end(*static_cast<TransferState*>(user)) ? 1 : 0;
}

void point_callbacks(CURL* h, TransferState* st) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, st);
    // curl leaves the progress function uncalled unless this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, st);
}

// Must run before the TransferState these callbacks point to goes away. on_progress stays
// installed with a null pointer, which is harmless only because progress calls are switched off in
// the line before.
void unpoint_callbacks(CURL* h) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, skip_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuse_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
}

// Drives the session's transfer, waking at least every 100 ms: curl calls the progress function only
// about once a second while no data flows, and a pause or a stall must not wait that long. Returns
// with the transfer ended, or still on the multi handle when it was held.
CURLcode run_transfer(CurlSession& s, TransferState& st) {
    // A resumed session is still on its multi handle, and curl refuses to add the same handle
    // twice.
    if (!s.attached) {
        if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return CURLE_FAILED_INIT;
        s.attached = true;
    }
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        bool finished = false;
        int queued = 0;
        // The transfer's own result comes only through this queue; curl_multi_perform reports just
        // the state of the multi handle. The result is copied at once because the message does not
        // outlive the handle's removal.
        while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        // Leaves without detaching, as that would close the connection and lose the paused chunk.
        // drive then takes the callbacks off.
        if (st.held) return CURLE_OK;
        // rc is still CURLE_OK here; the aborted or stalled flag carries the reason to finish.
        if (should_end(st)) break;
        if (curl_multi_poll(s.multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
    }
    // The callbacks go first, so nothing curl might call during the removal can reach st.
    unpoint_callbacks(s.easy);
    s.detach();
    return rc;
}

// A parked transfer in one of two forms: paused, with a live session, or already ended, with no
// session and its accepted body in replay_.
class CurlHeld final : public HeldTransfer {
public:
    CurlHeld(void const* owner, std::unique_ptr<CurlSession> session, HttpResponse response, std::string replay)
        : owner_(owner), session_(std::move(session)), response_(std::move(response)), replay_(std::move(replay)) {}
    ~CurlHeld() override {
        // The body was never read: the connection closes with the session instead of going back.
        if (session_) unpoint_callbacks(session_->easy);
    }
    HttpResponse const& response() const override { return response_; }

    // Only compared with the resuming client, never followed.
    void const* owner_;
    std::unique_ptr<CurlSession> session_;  // none when the transfer had ended
    HttpResponse response_;
    std::string replay_;
};

// The settings are fixed by the constructor. perform and resume are const and keep what changes in
// the session, the pool and a local state.
class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::optional<ProxyConfig> proxy) {
        start();
        if (!proxy) return;
        // A proxy that is on but cannot be used must not let a request go direct.
        if (auto problem = proxy_problem(proxy->host, proxy->port)) {
            // proxy_ stays empty here, which by itself would mean a direct connection. perform
            // therefore has to test proxy_error_ before anything else.
            proxy_error_ = "代理不可用：" + *problem;
            return;
        }
        proxy_ = proxy_scheme(proxy->type) + "://" + proxy_url_host(proxy->host) + ":" + proxy->port;
        if (!proxy->user.empty()) {
            // libcurl percent-decodes the proxy's user name and password however they are given, so
            // they go escaped whole and arrive as typed.
            user_ = text::percent_encode_all(proxy->user);
            pass_ = text::percent_encode_all(proxy->pass);
        }
    }

    // Takes the proxy as one address, so a user name in it stays part of proxy_ and user_ stays
    // empty.
    explicit CurlClient(std::string const& proxy_url) {
        start();
        if (auto problem = proxy_url_problem(proxy_url)) {
            proxy_error_ = "代理不可用：" + *problem;
            return;
        }
        proxy_ = proxy_url;
        every_host_ = true;
    }

    Result<HttpResponse> perform(HttpRequest const& req, Transfer const& transfer) const override {
        if (!proxy_error_.empty()) return make_error(proxy_error_);
        // Checked before a session is taken from the pool. The message gives the header's name and
        // leaves out its value, which may be a credential.
        for (auto const& [k, v] : req.headers) {
            if (!is_header_name(k) || !is_header_value(v))
                return make_error("invalid HTTP header: " + text::lossy_utf8(k));
        }
        auto key = connection_key(req.url);
        auto session = pool_->acquire(key);
        if (!session) return make_error("out of memory");
        // The key and address are kept together so that finish can tell whether a redirect led
        // elsewhere.
        session->key = std::move(key);
        session->url = req.url;
        CURL* h = session->easy;
        TransferState st{&transfer, h, req.stall_timeout, req.follow_redirects};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, session->errbuf);
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are held to the same two schemes, so a server cannot send the transfer on to a
        // file address.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
        // Keeps curl from using signals for its timeouts, which would not suit a process with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
        // Zero means no overall limit to curl; a silent transfer is then still ended by the stall
        // check.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
        if (!req.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
        // The head a proxy answers CONNECT with must not pass for the first final one.
        if (!req.follow_redirects) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, share_->get());
        point_callbacks(h, &st);
        // No automatic decoding: bytes land on disk as the server sent them.
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // "" switches every proxy off, environment variables included.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
        if (every_host_) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        if (!proxy_.empty() && !user_.empty()) {
            // Given apart from the address, so they are sent as typed: no percent escape is decoded.
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user_.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, pass_.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
        }
        // HEAD needs NOBODY: sent as a custom method, it would leave curl waiting for a body that
        // never comes. GET needs nothing, being the default after a reset.
        if (req.method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (req.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        if (!req.body.empty()) {
            // The size must be set before the copy. curl then copies that many bytes, zero bytes
            // included, instead of stopping at the first zero.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.data());
        }
        // curl adds these on its own unless told not to; the caller's lines are sent as given.
        std::vector<std::string> lines = {"Accept:", "Expect:"};
        // "Name;" is curl's way of writing a header with an empty value; "Name:" would remove the
        // header, as the two lines above do.
        for (auto const& [k, v] : req.headers) lines.push_back(v.empty() ? k + ";" : k + ": " + v);
        for (auto const& line : lines) {
            // A failed append returns null and leaves the old list intact. Writing to
            // session->headers only on success lets the session free that list when it is
            // destroyed on return.
            auto n = curl_slist_append(session->headers, line.c_str());
            if (!n) return make_error("out of memory");
            session->headers = n;
        }
        // curl does not copy the list, so it belongs to the session and stays until the next
        // reset.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, session->headers);
        return drive(std::move(session), st);
    }

    // Gives the new reader the stored head, then the replayed bytes, then the live rest, so it
    // sees the response from its start.
    Result<HttpResponse> resume(HeldTransferPtr held, Transfer const& transfer,
                                std::chrono::milliseconds stall_timeout) const override {
        auto* mine = dynamic_cast<CurlHeld*>(held.get());
        // The session belongs to the pool and share of the client that made it. A null or foreign
        // handle ends the program here.
        if (!mine || mine->owner_ != this) fatal("a held transfer resumed by another client");
        TransferState st{&transfer, nullptr, stall_timeout};
        st.response = mine->response_;
        // Set by hand because on_head is called directly below; deliver_head would otherwise call
        // it again and read the handle anew.
        st.head_sent = true;
        st.head_refused = transfer.on_head && !transfer.on_head(st.response);
        if (st.head_refused || (!mine->replay_.empty() && transfer.on_data &&
                                !transfer.on_data(mine->replay_.data(), mine->replay_.size()))) {
            // Returning here destroys held, and a connection still paused closes with it.
            st.response.aborted = true;
            return std::move(st.response);
        }
        // Passed on when this reader may hold as well, so a third reader can still be given the
        // body from its first byte.
        if (transfer.hold) st.replay = std::move(mine->replay_);
        // Moved out before held is destroyed, so the destructor finds no session to touch.
        auto session = std::move(mine->session_);
        held.reset();
        // The transfer had ended before it was parked, and the replay above was all of its
        // accepted body.
        if (!session) return finish(nullptr, st, CURLE_OK);
        st.h = session->easy;
        point_callbacks(st.h, &st);
        // The time spent parked must not count as silence from the server.
        st.last_data = std::chrono::steady_clock::now();
        // Hands the kept chunk to the new reader at once, from this call.
        if (CURLcode rc = curl_easy_pause(st.h, CURLPAUSE_CONT); rc != CURLE_OK) {
            unpoint_callbacks(st.h);
            session->detach();
            return finish(std::move(session), st, rc);
        }
        return drive(std::move(session), st);
    }

private:
    // The global setup comes first because creating the share already calls curl.
    void start() {
        ensure_global();
        share_ = std::make_shared<CurlShare>();
        pool_ = std::make_unique<SessionPool>(share_);
    }

    Result<HttpResponse> drive(std::unique_ptr<CurlSession> session, TransferState& st) const {
        CURLcode rc = run_transfer(*session, st);
        if (st.held) {
            // st dies when the caller returns, while the parked session lives on and must not
            // point to it.
            unpoint_callbacks(session->easy);
            *st.transfer->hold =
                std::make_unique<CurlHeld>(this, std::move(session), st.response, std::move(st.replay));
            // The caller sees an aborted response and a filled hold; the hold is what tells a
            // pause from a plain stop. The response is copied into the held object first, then
            // moved out.
            st.response.aborted = true;
            return std::move(st.response);
        }
        return finish(std::move(session), st, rc);
    }

    // The flags are read before rc, since rc may be CURLE_OK or a mere callback error when the
    // stop was our own. On the early returns the session is destroyed and its connection closes;
    // only a transfer that ended well goes back to the pool.
    Result<HttpResponse> finish(std::unique_ptr<CurlSession> session, TransferState& st, CURLcode rc) const {
        if (st.aborted) {
            st.response.aborted = true;
            return std::move(st.response);
        }
        if (st.stalled)
            return make_error("no data received for " + std::to_string((st.stall.count() + 999) / 1000) + " s");
        if (rc != CURLE_OK) {
            // curl's own message for this transfer is preferred; the generic text for the code
            // serves when it left none or there is no session.
            std::string msg =
                session && session->errbuf[0] ? std::string(session->errbuf) : std::string(curl_easy_strerror(rc));
            return make_error(text::lossy_utf8(msg));
        }
        // A body without bytes reaches its head only here.
        bool taken = st.deliver_head();
        // There is none when a transfer that had ended before it was parked is resumed.
        if (session) {
            char* eff = nullptr;
            curl_easy_getinfo(session->easy, CURLINFO_EFFECTIVE_URL, &eff);
            // A redirect may have ended on another server: the connection is kept under its key.
            std::string_view final_url = eff ? eff : "";
            // The comparison saves parsing the address again in the usual case without a redirect.
            // The key must be ready before the session is moved, as final_url points into its
            // handle.
            std::string key = final_url == session->url ? session->key : connection_key(final_url);
            pool_->release(std::move(session), std::move(key));
        }
        // A complete body is offered to a next reader as well, from replay alone and without a
        // connection.
        if (st.transfer->hold)
            *st.transfer->hold = std::make_unique<CurlHeld>(this, nullptr, st.response, std::move(st.replay));
        if (!taken) st.response.aborted = true;
        return std::move(st.response);
    }

    std::shared_ptr<CurlShare> share_;
    std::unique_ptr<SessionPool> pool_;
    std::string proxy_;
    // Stored percent-escaped; both stay empty when the proxy was given as one address.
    std::string user_, pass_;
    std::string proxy_error_;  // set when the proxy is on but cannot be used
    bool every_host_ = false;  // no host goes direct, whatever the environment's no-proxy list says
};

}  // namespace

ClientHandle build_http_client(std::optional<ProxyConfig> const& proxy) { return std::make_shared<CurlClient>(proxy); }

std::optional<std::string> proxy_url_problem(std::string_view url) {
    // May run before any client exists, so it makes sure of curl's setup itself.
    ensure_global();
    auto invalid = "代理地址无效：" + text::lossy_utf8(url);
    // Split as libcurl will read it when it uses the proxy.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // The flag lets the SOCKS schemes through the parser, which knows them as no transfer
    // protocol; the list below then decides which are allowed.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return invalid;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* p = nullptr;
        // curl allocates the text it returns, so it is copied and then freed with curl_free. A
        // missing part gives nullopt.
        if (curl_url_get(u.get(), which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        std::string out(p);
        curl_free(p);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return invalid;
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), *scheme) == std::end(kSchemes)) return invalid;
    // Left out, the port is libcurl's default for a proxy.
    return proxy_problem(*host, part(CURLUPART_PORT).value_or(*scheme == "https" ? "443" : "1080"));
}

ClientHandle build_http_client_via(std::string const& proxy_url) { return std::make_shared<CurlClient>(proxy_url); }

// Drops Authorization and Cookie when a request moves to another origin, meaning another scheme,
// host or port; the other headers go along unchanged.
HeaderList headers_for_address(HeaderList const& headers, std::string_view from, std::string_view to) {
    auto origin = [](std::string_view url) -> std::optional<std::tuple<std::string, std::string, std::uint16_t>> {
        auto u = boost::urls::parse_absolute_uri(url);
        if (!u) return std::nullopt;
        auto scheme = text::to_lower_ascii(u->scheme());
        // Fills in the default port, so an https address without a port equals one with 443, while
        // http and https on the same host still differ.
        std::uint16_t port = u->has_port() ? u->port_number() : scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
        return std::tuple{scheme, text::to_lower_ascii(u->encoded_host().decode()), port};
    };
    // Equal texts keep their headers even when they cannot be parsed.
    if (from == to) return headers;
    auto a = origin(from);
    // Without the test of a, two unreadable addresses would compare equal and the credentials
    // would go along.
    if (a && a == origin(to)) return headers;
    HeaderList kept;
    for (auto const& h : headers)
        if (!text::iequals_ascii(h.first, "authorization") && !text::iequals_ascii(h.first, "cookie"))
            kept.push_back(h);
    return kept;
}

}  // namespace vld::net
