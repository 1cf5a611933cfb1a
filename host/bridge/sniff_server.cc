/*
 * Answers HTTP on the loopback interface and hands the JSON of an accepted capture to the given
 * handler. listen_on makes the socket, either through bind or through the retrying bind_when_free,
 * and adopt turns it into a server; serve then gives each connection it keeps to a detached
 * thread. That thread reads one request, has route_request choose the answer, sends it and closes.
 * The set open_ is shared by these threads, stop and the destructor: a descriptor stays in it
 * until its thread is finished, which lets the destructor wait for threads nobody joins.
 */
#include "host/bridge/sniff_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>
#include <thread>
#include <variant>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/base/thread_name.h"

namespace vld::host::bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::uint16_t endpoint_port() {
    if (char const* v = std::getenv("VELODRA_ENDPOINT_PORT")) {
        auto n = text::parse_u64(v);
        // Only 1 to 65535 is taken. "0" or "70000" falls through to the default, so the variable
        // cannot ask for a free port as options.port = 0 does.
        if (n && *n > 0 && *n < 65536) return static_cast<std::uint16_t>(*n);
    }
    return kDefaultEndpointPort;
}

namespace {

bool host_allowed(std::string const& host, std::uint16_t port) {
    // DNS rebinding: a page of another name resolved to 127.0.0.1 still names its own host here.
    auto p = std::to_string(port);
    return host == "127.0.0.1:" + p || text::iequals_ascii(host, "localhost:" + p);
}

// Browser-extension pages are the only origins that may call; web pages (and the opaque "null" origin
// of sandboxed frames and files) may not.
bool extension_origin(std::string const& origin) {
    static char const* const schemes[] = {"chrome-extension://", "moz-extension://", "safari-web-extension://",
                                          "ms-browser-extension://"};
    for (auto s : schemes)
        if (origin.starts_with(s) && origin.size() > std::strlen(s)) return true;
    return false;
}

std::string http_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form, because several connection threads may build answers at once and gmtime
    // shares one static result.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

}  // namespace

// Host and Origin are checked before the method is looked at, so a refused request never reaches
// on_capture and its 403 names no allowed origin.
HttpAnswer route_request(std::string const& method, std::string const& target, std::string const& host,
                         std::string const& origin, std::optional<std::string> const& body, std::uint16_t port,
                         SniffServerOptions const& options, CaptureHandler const& on_capture) {
    HttpAnswer a;
    if (!host_allowed(host, port)) {
        a.status = 403;
        return a;
    }
    // A request without an Origin header goes on past this check, and its answer carries no
    // allow_origin.
    if (!origin.empty()) {
        if (!extension_origin(origin)) {
            a.status = 403;
            return a;
        }
        // Set this early so that the 204, 400 and 404 answers carry it too; a browser applying
        // CORS hides an answer without it from the calling script.
        a.allow_origin = origin;
    }
    // Pre-flights get their 204 for any target, even one that later answers 404.
    if (method == "OPTIONS") {
        a.status = 204;
        return a;
    }
    if (method == "POST" && target == "/capture") {
        a.json = true;
        // The body is none when serve_connection hit the body limit or a malformed body; that ends
        // in the same 400 as bad UTF-8 or bad JSON.
        if (!body || !text::is_valid_utf8(*body)) {
            a.status = 400;
            a.body = R"({"ok":false})";
            return a;
        }
        auto doc = read_json(*body, options.max_json_depth);
        if (!doc) {
            a.status = 400;
            a.body = R"({"ok":false})";
            return a;
        }
        // Runs on the connection's thread, so the answer waits until the handler returns. The
        // handler reports nothing back: "ok":true means the body was parsed and handed over, not
        // that the capture succeeded.
        if (on_capture) on_capture(doc->value);
        a.status = 200;
        a.body = R"({"ok":true})";
        return a;
    }
    if (method == "GET" && target == "/version") {
        // Written by hand: the members keep this order.
        a.status = 200;
        a.json = true;
        // Only the version is variable, so only it goes through the JSON writer, which adds the
        // quotes and escapes: 5.0.2 ends the text as "version":"5.0.2"}.
        a.body =
            R"({"app":"Velodra","build":"official","ok":true,"version":)" + dump_compact(json(options.version)) + "}";
        return a;
    }
    // The target is compared whole and together with the method, so GET /capture and GET
    // /version?x=1 end here as well.
    a.status = 404;
    return a;
}

namespace {

// The listening socket, or the errno of the step that failed.
std::variant<files::UniqueFd, int> listen_on(std::uint16_t port) {
    files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The errno is copied into the result before fd is destroyed, so the clean-up cannot replace
    // it. The same holds for the returns below.
    if (!fd) return errno;
    // The connections we closed last run linger in TIME-WAIT on this port; they must not keep a
    // restarted program from listening on it. A live listener still refuses the bind.
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0)
        return errno;
    return fd;
}

std::string endpoint_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

Result<std::unique_ptr<SniffServer>> SniffServer::adopt(files::UniqueFd fd, SniffServerOptions options,
                                                        CaptureHandler on_capture) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Asks for the port really bound, since options.port may be 0; route_request later compares
    // Host with this number. It comes before the release below, so on failure fd still owns the
    // socket.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return make_error(files::errno_text(errno));
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<SniffServer> s(new SniffServer());
    s->fd_ = fd.release();
    s->port_ = ntohs(addr.sin_port);
    s->options_ = std::move(options);
    s->on_capture_ = std::move(on_capture);
    return s;
}

Result<std::unique_ptr<SniffServer>> SniffServer::bind(SniffServerOptions options, CaptureHandler on_capture) {
    auto fd = listen_on(options.port);
    if (auto const* err = std::get_if<int>(&fd)) return make_error(files::errno_text(*err));
    return adopt(std::move(std::get<files::UniqueFd>(fd)), std::move(options), std::move(on_capture));
}

Result<std::unique_ptr<SniffServer>> bind_when_free(SniffServerOptions options, CaptureHandler on_capture) {
    // Built before options is moved from, because the start line is printed after the move.
    auto addr = endpoint_address(options.port);
    bool told = false;
    for (;;) {
        auto fd = listen_on(options.port);
        if (auto* sock = std::get_if<files::UniqueFd>(&fd)) {
            // The moves happen only on the path that returns, so after a failed try options and
            // on_capture are still whole for the next one.
            auto server = SniffServer::adopt(std::move(*sock), std::move(options), std::move(on_capture));
            if (server) std::fprintf(stderr, "[sniff] 本地服务已启动 %s\n", addr.c_str());
            return server;
        }
        int err = std::get<int>(fd);
        if (!told) {
            std::fprintf(stderr, "[sniff] 绑定 %s 失败：%s（可能已有实例在运行）\n", addr.c_str(),
                         files::errno_text(err).c_str());
            told = true;
        }
        // Only a port in use is worth waiting for. The number of tries has no limit, so the
        // caller's thread may stay in this loop for as long as the port is held.
        if (err != EADDRINUSE) return make_error(files::errno_text(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(options.bind_retry_ms));
    }
}

SniffServer::~SniffServer() {
    // Called before the lock is taken, since stop() locks the same non-recursive mutex. The wait
    // below covers connection threads only; a thread inside serve() must have returned before the
    // server is destroyed.
    stop();
    std::unique_lock lock(m_);
    done_.wait(lock, [&] { return open_.empty(); });
    lock.unlock();
    if (fd_ >= 0) ::close(fd_);
}

void SniffServer::stop() {
    // Set before the lock below is taken. A connection accepted meanwhile is either already in
    // open_ and shut down here, or serve() sees the flag under the lock and closes it; none slips
    // between.
    stop_.store(true);
    // Wakes a thread blocked in accept.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(m_);
    // Shut down, not closed: the serving thread still uses the number. Its wait wakes, its reads
    // or sends fail, and it closes the descriptor itself in connection_done.
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime after_ms(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

// Waits for the socket with the deadline; false when it passes first.
bool wait_fd(int fd, short events, SteadyTime deadline) {
    for (;;) {
        // Worked out anew each round, so a signal that interrupts poll does not lengthen the wait.
        // Less than a whole millisecond left counts as passed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // Errors and hang-ups count as ready too, so true promises only that there is something to
        // find out; the caller's recv or send may still fail.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, SteadyTime deadline) {
    while (!data.empty()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT keeps a large answer from blocking past the deadline.
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        // A send may take only part: 120 of 300 bytes leaves 180 for the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string answer_bytes(HttpAnswer a) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::server, "Velodra");
    res.set(http::field::date, http_date());
    res.set(http::field::content_type, a.json ? "application/json" : "text/plain; charset=UTF-8");
    if (!a.allow_origin.empty()) {
        res.set(http::field::access_control_allow_origin, a.allow_origin);
        // Tells caches that the answer depends on the caller's origin and must not be reused for
        // another.
        res.set(http::field::vary, "Origin");
    }
    res.set(http::field::access_control_allow_headers, "Content-Type");
    res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    res.keep_alive(false);
    res.body() = std::move(a.body);
    // Sets Content-Length from the body, so the body has to be in place first.
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

}  // namespace

void SniffServer::serve() {
    while (!stop_.load()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // These errors concern a signal or one client that left early. Any other ends the
            // loop, including the one accept gives after stop() has shut the socket down.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        {
            std::lock_guard lock(m_);
            // Turned away at once rather than left waiting in the queue behind the ones being served.
            if (stop_.load() || open_.size() >= options_.max_connections) {
                ::close(c);
                continue;
            }
            open_.insert(c);
        }
        try {
            std::thread([this, c] {
                set_thread_name("vld-endpoint");
                serve_connection(c);
                connection_done(c);
            }).detach();
        } catch (std::system_error const&) {
            // No thread took the connection over, so it is removed here; left in open_, it would
            // keep the destructor waiting forever.
            connection_done(c);
        }
    }
}

void SniffServer::connection_done(int fd) {
    // Out of the set before the number is freed, so stop() never shuts down a reused descriptor; the
    // notice under the lock, so the destructor cannot end the server while this thread still uses it.
    std::lock_guard lock(m_);
    open_.erase(fd);
    ::close(fd);
    done_.notify_all();
}

void SniffServer::serve_connection(int c) {
    // One deadline for the whole request: a client sending a byte at a time gains no extra time.
    auto read_by = after_ms(options_.io_timeout_ms);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header));
    parser.body_limit(options_.max_body);
    // Lets one put go on from the header into the body instead of stopping at the header's end.
    parser.eager(true);
    std::string pending;
    bool header_seen = false, body_ok = true, header_too_big = false;
    char buf[65536];
    while (!parser.is_done()) {
        if (!wait_fd(c, POLLIN, read_by)) return;
        auto n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // The client closed or failed before its request was complete, so there is nobody to
        // answer.
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        boost::system::error_code ec;
        while (!pending.empty() && !parser.is_done()) {
            auto used = parser.put(asio::buffer(pending), ec);
            pending.erase(0, used);
            // Not a failure: the unused bytes stay in pending and the next recv is appended to
            // them, as when a header line is split over two reads.
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) break;
            if (used == 0) break;
        }
        if (ec) {
            if (ec == http::error::header_limit) {
                header_too_big = true;
            } else if (!parser.is_header_done() && ec != http::error::body_limit) {
                // The header itself is malformed, so there is no request to route; the connection
                // closes without an answer.
                return;
            } else {
                // An announced body beyond the limit is found once the whole header is in.
                body_ok = false;
            }
            break;
        }
        if (!header_seen && parser.is_header_done()) {
            // Keeps the interim answer to one per request. It is sent only while body bytes are
            // outstanding, as the client may be holding them back until it arrives.
            header_seen = true;
            if (text::iequals_ascii(std::string(parser.get()[http::field::expect]), "100-continue") &&
                !parser.is_done())
                send_all(c, "HTTP/1.1 100 Continue\r\n\r\n", read_by);
        }
    }

    HttpAnswer a;
    if (header_too_big) {
        a.status = 431;
    } else {
        auto& head = parser.get();
        std::optional<std::string> body;
        if (body_ok && parser.is_done()) body = std::move(head.body());
        // Even with the body missing the header fields are passed on, so a refused Host or Origin
        // gets its 403 before the body matters.
        a = route_request(std::string(head.method_string()), std::string(head.target()),
                          std::string(head[http::field::host]), std::string(head[http::field::origin]), body, port_,
                          options_, on_capture_);
    }
    // The reading deadline is behind us: however long the capture took, the answer gets its own time.
    auto send_by = after_ms(options_.io_timeout_ms);
    send_all(c, answer_bytes(std::move(a)), send_by);
    ::shutdown(c, SHUT_WR);
    // Unread input at close makes the kernel reset the connection, which can destroy the answer
    // before the client reads it; take what is still coming for a moment.
    auto drain_until = std::min(send_by, after_ms(500));
    // Ends when the client closes, on an error, or when the time is up, so a client that keeps
    // sending cannot hold the thread.
    while (wait_fd(c, POLLIN, drain_until) && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void run_sniff_server(CaptureHandler on_capture, std::string version) {
    SniffServerOptions opts;
    opts.version = std::move(version);
    opts.port = endpoint_port();
    // Blocks while another program holds the port. The server lives in this function, so it is
    // destroyed, waiting for its open connections, once serve() returns.
    auto server = bind_when_free(std::move(opts), std::move(on_capture));
    if (!server) return;
    (*server)->serve();
}

}  // namespace vld::host::bridge
