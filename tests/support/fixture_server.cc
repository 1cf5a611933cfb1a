/*
 * Runs a small HTTP/1.1 server on the loopback address, with answers that a test can shape or
 * deliberately break. An acceptor thread gives each connection its own thread, which reads a
 * request, logs it, finds its route and answers it, then loops while the connection may be reused.
 * The functions that answer return a bool with one shared meaning: true keeps the connection open,
 * false makes its thread close it. Routes, log, tokens, fault counts, the connection list and the
 * stopping flag are guarded by m_, which is not held while a body is sent or a handler runs.
 * stop() wakes blocked threads, joins them and only then closes the shared descriptors.
 */
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "core/net/http_client.h"

namespace vld::test {

namespace {

using Clock = std::chrono::steady_clock;

// Checked before each read, so a head may pass it by up to one 16 KiB read before the connection
// is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;
// A request announcing a longer body is dropped without a reply.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Returns a view into the caller's text, which must outlive it. A carriage return is removed at
// the end only.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Accepts plain decimal digits, with no sign or blanks. The limit of 19 digits replaces an
// overflow check: the largest such number, 9999999999999999999, still fits in 64 bits.
std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return v;
}

// On success first or last is set, and serve_resource relies on that. "bytes=100-199" sets both,
// "bytes=100-" only first, and "bytes=-500" only last, which then counts bytes from the end. Lists
// of ranges, other units and reversed bounds such as "bytes=5-2" give none, so the request is
// treated as if it had no range.
std::optional<RangeAsked> parse_range(std::string_view v) {
    v = trim(v);
    if (v.size() < 6 || lower(v.substr(0, 6)) != "bytes=") return std::nullopt;
    v = trim(v.substr(6));
    if (v.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto a = trim(v.substr(0, dash));
    auto b = trim(v.substr(dash + 1));
    RangeAsked r;
    if (a.empty()) {
        r.last = digits(b);
        if (!r.last) return std::nullopt;
        return r;
    }
    r.first = digits(a);
    if (!r.first) return std::nullopt;
    if (!b.empty()) {
        r.last = digits(b);
        if (!r.last || *r.last < *r.first) return std::nullopt;
    }
    return r;
}

// A code with no known phrase still gets a word, so the status line keeps its three parts.
std::string status_text(int code) {
    auto phrase = net::reason_phrase(code);
    return phrase.empty() ? "Status" : std::string(phrase);
}

// Headers go out in the given order, duplicates included; nothing is merged or added here, so
// callers must supply the body framing.
std::string head_text(int status, Headers const& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    for (auto const& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes as a path, so "+" stays a plus. "%20" becomes 2 * 16 + 0 = 32, a space. A cut or non-hex
// escape such as "%2" or "%zz" rejects the whole text.
std::optional<std::string> url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int a = hex(s[i + 1]), b = hex(s[i + 2]);
            if (a < 0 || b < 0) return std::nullopt;
            out.push_back(static_cast<char>(a * 16 + b));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// Names were lowercased when the request was read, so lower_name must be lowercase to match. The
// first of several equal headers wins.
std::optional<std::string> Request::header(std::string_view lower_name) const {
    for (auto const& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

// Values come back as sent, without percent-decoding. In "a=1&b", a gives "1", b gives an empty
// string and c gives none; the first match wins.
std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto part = q.substr(0, amp);
        auto eq = part.find('=');
        if (part.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Held by shared_ptr to const, so a connection can go on using a route after m_ is released, even
// if a test replaces or removes it meanwhile.
struct FixtureServer::Route {
    struct Redirect {
        std::string to;
        int status;
    };
    struct Dir {
        fs::path dir;
        Resource options;
    };
    struct Signed {
        Resource resource;
        SignedPolicy policy;
    };
    std::variant<Resource, Redirect, Dir, Handler, Signed> what;
};

// Owned by conns_ through unique_ptr, so the address its thread holds stays valid when the list is
// rearranged. inbuf keeps bytes read beyond the current request, which belong to its body or to
// the next request. done is set last, and the entry then waits to be reaped.
struct FixtureServer::Connection {
    int fd = -1;
    std::uint64_t id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string inbuf;
};

// Lives for one request on the connection's thread. Status and headers are collected until the
// first send or write puts the head on the wire; changes after that have no effect on it.
class ConnResponse final : public Response {
public:
    ConnResponse(FixtureServer& s, FixtureServer::Connection& c, Request const& r) : s_(s), c_(c), r_(r) {}

    void status(int code) override { status_ = code; }
    void header(std::string name, std::string value) override {
        // Remembered so send() adds no second length and write() knows that the end of the body
        // can be found without closing.
        if (lower(name) == "content-length") has_length_ = true;
        headers_.emplace_back(std::move(name), std::move(value));
    }
    void send(std::string_view body) override {
        // After a write(), send() is just one more piece of the same body.
        if (head_sent_) {
            write(body);
            return;
        }
        // The length is set even for HEAD, where it tells the size of the body that is left out.
        if (!has_length_) header("Content-Length", std::to_string(body.size()));
        head_sent_ = true;
        std::string out = head_text(status_, headers_);
        if (r_.method != "HEAD") out.append(body);
        if (!s_.send_all(c_, out)) failed_ = true;
    }
    bool write(std::string_view chunk) override {
        if (failed_) return false;
        if (!head_sent_) {
            // With no length, closing the connection is the only mark of the body's end, so close_
            // makes finish() return false.
            if (!has_length_) {
                headers_.emplace_back("Connection", "close");
                close_ = true;
            }
            head_sent_ = true;
            if (!s_.send_all(c_, head_text(status_, headers_))) {
                failed_ = true;
                return false;
            }
        }
        // An empty chunk still sends the head, which lets a handler deliver headers first and hold
        // back the body.
        if (r_.method == "HEAD" || chunk.empty()) return !stopping();
        if (!s_.send_all(c_, chunk)) failed_ = true;
        return !failed_;
    }
    bool sleep_for(std::chrono::milliseconds d) override { return s_.wait_stop(d); }
    void close() override { close_ = true; }
    bool stopping() const override {
        std::lock_guard lk(s_.m_);
        return s_.stopping_;
    }

    // After the handler: false when the connection must close.
    bool finish() {
        // A handler that sent nothing still gives an empty reply with its status, so the client is
        // not left waiting.
        if (!head_sent_) send("");
        return !close_ && !failed_;
    }

private:
    FixtureServer& s_;
    FixtureServer::Connection& c_;
    Request const& r_;
    int status_ = 200;
    Headers headers_;
    bool has_length_ = false;
    bool head_sent_ = false;
    bool close_ = false;
    bool failed_ = false;
};

FixtureServer::FixtureServer() {
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Close-on-exec keeps child processes from inheriting the socket and holding it open after
    // this process closes it.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
    // getsockname below reads the number chosen.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind failed");
    if (::listen(listen_fd_, 1024) != 0) throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the socket and the wake pipe from its first step.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() { stop(); }

// Path is appended as it stands, so it must begin with a slash.
std::string FixtureServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Can be called again: finished steps find nothing left to do. It must not be called from a
// handler, since it joins the thread the handler runs on.
void FixtureServer::stop() {
    std::vector<std::unique_ptr<Connection>> conns;
    {
        std::lock_guard lk(m_);
        if (!stopping_) {
            stopping_ = true;
            // Shutdown makes blocked reads and sends return while each descriptor stays with its
            // thread. Closing here would free the number for reuse while that thread still used
            // it.
            for (auto& c : conns_)
                if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            // The byte is never read back, so the pipe stays readable and wakes the acceptor as
            // well as every thread in wait_peer_gone.
            char b = 1;
            [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
        }
        stop_cv_.notify_all();
    }
    // Once the acceptor has ended no connection can be added, so the list taken below is complete.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lk(m_);
        // The list is moved out so the joins run without m_, which each connection thread needs on
        // its way out. Joining under the lock would deadlock.
        conns.swap(conns_);
    }
    for (auto& c : conns)
        if (c->thread.joinable()) c->thread.join();
    // The descriptors close last, when no thread can still be polling them.
    std::lock_guard lk(m_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Polls with a timeout of 200 ms, so finished connections are reaped even when no client arrives.
void FixtureServer::accept_loop() {
    std::uint64_t next_id = 1;
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, 200);
        {
            // Reap finished connections so long tests do not pile up threads.
            std::vector<std::unique_ptr<Connection>> finished;
            std::unique_lock lk(m_);
            if (stopping_) return;
            auto it = std::partition(conns_.begin(), conns_.end(), [](auto const& c) { return !c->done.load(); });
            std::move(it, conns_.end(), std::back_inserter(finished));
            conns_.erase(it, conns_.end());
            // Joining happens outside the lock. It is brief, because done is set as the last step
            // of a connection's thread.
            lk.unlock();
            for (auto& c : finished) c->thread.join();
        }
        if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(m_);
        // Stopping may have begun since the check above. A connection added now would miss the
        // shutdown in stop(), so it is closed here, before a thread owns it.
        if (stopping_) {
            ::close(fd);
            return;
        }
        accepted_.fetch_add(1);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->id = next_id++;
        Connection* raw = c.get();
        conns_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] {
            serve_connection(*raw);
            // Close and the reset to -1 happen under m_, so stop() sees either a live descriptor
            // or -1, never a number that has been reused.
            std::lock_guard lk2(m_);
            ::close(raw->fd);
            raw->fd = -1;
            raw->done.store(true);
        });
    }
}

// Finished connections can stay in the list until reaped, so they are told apart by done and not
// by the list's size.
std::size_t FixtureServer::open_connections() const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](auto const& c) { return !c->done.load(); }));
}

// Send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed client into a
// false result instead of a signal that would end the test process.
bool FixtureServer::send_all(Connection& c, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True when the whole time passed, false when the server is stopping. The predicate keeps a
// spurious wakeup from ending the wait early. The caller must not hold m_.
bool FixtureServer::wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    return !stop_cv_.wait_for(lk, d, [&] { return stopping_; });
}

// Keeps a stalled connection open and silent until the client leaves or the server stops.
void FixtureServer::wait_peer_gone(Connection& c) {
    char scratch[4096];
    for (;;) {
        pollfd fds[2] = {{c.fd, POLLIN | POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, 200);
        {
            std::lock_guard lk(m_);
            if (stopping_) return;
        }
        if (n <= 0) continue;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP)) return;
        if (fds[0].revents & POLLIN) {
            // Incoming bytes are read and dropped; left in the socket, they would make poll return
            // at once, over and over.
            ssize_t got = ::recv(c.fd, scratch, sizeof scratch, 0);
            if (got <= 0) return;
        }
    }
}

// Returning is how a connection ends: the thread started in accept_loop closes the descriptor
// afterwards.
void FixtureServer::serve_connection(Connection& c) {
    for (;;) {
        // Read one request head.
        std::size_t end;
        for (;;) {
            // The buffer is searched before reading, since a client may have sent this request
            // together with the previous one.
            end = c.inbuf.find("\r\n\r\n");
            if (end != std::string::npos) break;
            if (c.inbuf.size() > kMaxHead) return;
            char buf[16384];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            c.inbuf.append(buf, static_cast<std::size_t>(n));
        }
        Request r;
        r.arrived = Clock::now();
        r.connection = c.id;
        std::string head = c.inbuf.substr(0, end);
        c.inbuf.erase(0, end + 4);
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            auto sp1 = line.find(' ');
            // The test for npos matters: npos + 1 wraps to 0, and the search would start over from
            // the beginning. "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, giving a target of
            // 10 - 3 - 1 = 6 characters.
            auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
            if (sp2 == std::string::npos) {
                send_all(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            r.method = line.substr(0, sp1);
            r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
            r.version = line.substr(sp2 + 1);
        }
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            r.headers.emplace_back(lower(trim(std::string_view(line).substr(0, colon))),
                                   std::string(trim(std::string_view(line).substr(colon + 1))));
        }
        // Path and query stay percent-encoded, so routes are compared with the encoded form.
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
        if (auto rv = r.header("range")) r.range = parse_range(*rv);
        // Chunked request bodies are not decoded. Without a length the next request could not be
        // found, so the connection is refused and closed.
        if (r.header("transfer-encoding")) {
            send_all(c, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (auto cl = r.header("content-length")) {
            auto len = digits(trim(*cl));
            if (!len || *len > kMaxBody) return;
            // The body is consumed even if no one looks at it; its bytes would otherwise be parsed
            // as the next request's head.
            while (c.inbuf.size() < *len) {
                char buf[16384];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                c.inbuf.append(buf, static_cast<std::size_t>(n));
            }
            r.body = c.inbuf.substr(0, *len);
            c.inbuf.erase(0, *len);
        }
        {
            // Logged before the answer, so a client that has its reply can rely on the request
            // being in the log.
            std::lock_guard lk(m_);
            if (stopping_) return;
            log_.push_back(r);
        }
        auto now_active = active_.fetch_add(1) + 1;
        auto peak = peak_active_.load();
        // A failed exchange reloads peak, so the loop ends once the stored value is high enough.
        // If another thread has stored 4, a thread holding 3 stops without lowering it.
        while (now_active > peak && !peak_active_.compare_exchange_weak(peak, now_active)) {
        }
        bool keep = answer(c, r);
        // Only requests being answered count as active, stalled ones included; idle kept-alive
        // connections do not.
        active_.fetch_sub(1);
        if (!keep) return;
        auto conn = r.header("connection");
        if (r.version == "HTTP/1.0" || (conn && lower(*conn) == "close")) return;
    }
}

// Tries the full target first, for resources with match_query, then the path, then the longest
// prefix. A match_query resource at "/a?x=1" answers only that target, while "/a?x=2" falls
// through to "/a". rest is set only by a prefix match: with "/v/" and "/v/hd/", "/v/hd/1.ts" takes
// the second and leaves "1.ts".
std::shared_ptr<FixtureServer::Route const> FixtureServer::find_route(Request const& r, std::string& rest) const {
    std::lock_guard lk(m_);
    if (auto it = exact_.find(r.target); it != exact_.end()) {
        if (auto const* res = std::get_if<Resource>(&it->second->what); res && res->match_query) return it->second;
    }
    if (auto it = exact_.find(r.path); it != exact_.end()) {
        auto const* res = std::get_if<Resource>(&it->second->what);
        if (!res || !res->match_query) return it->second;
    }
    std::shared_ptr<Route const> best;
    std::size_t best_len = 0;
    for (auto const& [prefix, route] : prefix_) {
        if (r.path.starts_with(prefix) && (prefix.size() >= best_len || !best)) {
            best = route;
            best_len = prefix.size();
            rest = r.path.substr(prefix.size());
        }
    }
    return best;
}

bool FixtureServer::answer(Connection& c, Request const& r) {
    std::string rest;
    auto route = find_route(r, rest);
    if (!route) return send_simple(c, r, 404, {{"Content-Type", "text/plain"}}, "not found");
    // The last argument is the key for fault counts: the full target when the query matters,
    // otherwise the path, so requests differing only in query share a count.
    if (auto const* res = std::get_if<Resource>(&route->what))
        return serve_resource(c, r, *res, res->match_query ? r.target : r.path);
    if (auto const* red = std::get_if<Route::Redirect>(&route->what)) {
        // A local target becomes an absolute URL on this server's port; other targets go out
        // unchanged.
        std::string to = red->to.starts_with("/") ? url(red->to) : red->to;
        return send_simple(c, r, red->status, {{"Location", to}}, "");
    }
    if (auto const* dir = std::get_if<Route::Dir>(&route->what))
        return serve_file(c, r, dir->dir, rest, dir->options, r.path);
    if (auto const* h = std::get_if<Handler>(&route->what)) {
        // The handler runs on the connection's thread without m_, so it may call methods of the
        // server that lock it.
        ConnResponse resp(*this, c, r);
        (*h)(r, resp);
        return resp.finish();
    }
    if (auto const* s = std::get_if<Route::Signed>(&route->what)) {
        // Each request that passes uses up one use of its token, HEAD and range requests included.
        auto tok = r.query_param(s->policy.param);
        if (!tok || !token_ok(r.path, *tok))
            return send_simple(c, r, 403, {{"Content-Type", "text/plain"}}, "link expired");
        return serve_resource(c, r, s->resource, r.path);
    }
    return send_simple(c, r, 500, {}, "");
}

bool FixtureServer::send_simple(Connection& c, Request const& r, int status, Headers headers, std::string const& body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    std::string out = head_text(status, headers);
    if (r.method != "HEAD") out += body;
    return send_all(c, out);
}

// A negative times means on every request, uncounted. With times 2, the first two calls for a key
// return true and the third false. The kind letter keeps stalls and drops on one path apart.
// Counts live in the server, so replacing the resource does not reset them.
bool FixtureServer::take_fault(std::string const& key, char kind, int times) {
    if (times < 0) return true;
    std::lock_guard lk(m_);
    int& n = faults_[std::string(1, kind) + key];
    if (n >= times) return false;
    ++n;
    return true;
}

// A token works only on the path it was made for. Uses are taken after the expiry check; with
// uses_left 1 the first request passes and leaves 0, which refuses the second. A negative count is
// never lowered and means no limit.
bool FixtureServer::token_ok(std::string const& path, std::string const& token) {
    std::lock_guard lk(m_);
    auto p = tokens_.find(path);
    if (p == tokens_.end()) return false;
    auto t = p->second.find(token);
    if (t == p->second.end()) return false;
    if (t->second.until && Clock::now() >= *t->second.until) return false;
    if (t->second.uses_left == 0) return false;
    if (t->second.uses_left > 0) --t->second.uses_left;
    return true;
}

std::string gzip_of(std::string_view in) {
    z_stream z{};
    // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own format.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // Sized by deflateBound so that a single deflate call with Z_FINISH can take the whole input;
    // the string is then cut to the bytes written.
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Settles status and range first, then the framing headers, and only then applies rate and faults
// while sending. The headers therefore describe the full reply even when the body is cut short.
bool FixtureServer::serve_resource(Connection& c, Request const& r, Resource const& res, std::string const& key) {
    std::uint64_t const n = res.body.size();
    int status = 200;
    std::uint64_t from = 0, to_excl = n;
    Headers h;
    if (!res.content_type.empty()) h.emplace_back("Content-Type", res.content_type);
    if (!res.content_disposition.empty()) h.emplace_back("Content-Disposition", res.content_disposition);
    if (res.accept_ranges) h.emplace_back("Accept-Ranges", "bytes");
    if (!res.etag.empty()) h.emplace_back("ETag", res.etag);
    if (!res.last_modified.empty()) h.emplace_back("Last-Modified", res.last_modified);

    bool is_get = r.method == "GET" || r.method == "HEAD";
    // An If-Range that matches neither validator makes the range void, so the whole body goes out
    // with 200. Without res.if_range the header is ignored and the range stands.
    bool range_holds = true;
    if (auto cond = r.header("if-range"); cond && res.if_range)
        range_holds =
            (!res.etag.empty() && *cond == res.etag) || (!res.last_modified.empty() && *cond == res.last_modified);
    // The size told to clients. With 1000 real bytes and missing_tail 200, "bytes=1000-" gets a
    // 206 for 1000-1199/1200 with an empty body, while "bytes=1200-" gets a 416.
    std::uint64_t const claimed = n + res.missing_tail;
    // A fixed status takes precedence over ranges and is sent with the whole body.
    if (res.status != 0) {
        status = res.status;
    } else if (res.ranges && is_get && r.range && range_holds && r.range->first && *r.range->first >= n &&
               *r.range->first < claimed) {
        auto last = std::min(r.range->last.value_or(claimed - 1), claimed - 1);
        h.emplace_back("Content-Range", "bytes " + std::to_string(*r.range->first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(claimed));
        for (auto const& x : res.extra_headers) h.push_back(x);
        return send_simple(c, r, 206, h, "");
    } else if (res.ranges && is_get && r.range && range_holds) {
        auto const& rg = *r.range;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // inclusive
        if (rg.first) {
            // An end past the body is clipped: with n = 1000, "bytes=900-2000" gives 900-999. A
            // start at or past n leaves span empty and leads to the 416.
            if (*rg.first < n) span = std::pair{*rg.first, rg.last ? std::min(*rg.last, n - 1) : n - 1};
        } else if (*rg.last > 0 && n > 0) {
            // The last bytes of the body: with n = 1000, a suffix of 200 gives 800-999 and one of
            // 5000 gives 0-999.
            span = std::pair{n - std::min(*rg.last, n), n - 1};
        }
        if (!span) {
            h.emplace_back("Content-Range", "bytes */" + std::to_string(n));
            for (auto const& x : res.extra_headers) h.push_back(x);
            return send_simple(c, r, 416, h, "");
        }
        auto [a, b] = *span;
        std::uint64_t header_b = b;
        // Moves the span but keeps its length where the body allows. With n = 1000 and wrong_start
        // 50, a request for 100-199 gets 150-249, and Content-Range says so. n is at least 1 here,
        // because a span exists.
        if (res.wrong_start != 0) {
            auto len = b - a;
            std::int64_t moved = static_cast<std::int64_t>(a) + res.wrong_start;
            a = static_cast<std::uint64_t>(std::clamp<std::int64_t>(moved, 0, static_cast<std::int64_t>(n - 1)));
            b = std::min(a + len, n - 1);
            header_b = b;
        }
        // Sends more than was asked. With extra_body 10, a request for 0-99 gets bytes 0 to 109,
        // while Content-Range still says 0-99 unless extra_in_range_header is set.
        if (res.extra_body > 0) {
            b = std::min(b + res.extra_body, n - 1);
            if (res.extra_in_range_header) header_b = b;
        }
        status = 206;
        from = a;
        // b is the last byte sent and to_excl the one after it.
        to_excl = b + 1;
        h.emplace_back("Content-Range",
                       "bytes " + std::to_string(a) + "-" + std::to_string(header_b) + "/" + std::to_string(claimed));
    }
    for (auto const& x : res.extra_headers) h.push_back(x);
    std::string_view body = std::string_view(res.body).substr(from, to_excl - from);
    // Declared outside the branch because body views it until sending ends.
    std::string packed;
    if (res.gzip) {
        // The range is cut before packing, so each partial reply is a gzip stream of its own.
        // Content-Length, the rate and the cut positions then count packed bytes.
        packed = gzip_of(body);
        body = packed;
        h.emplace_back("Content-Encoding", "gzip");
    }
    if (res.chunked) {
        h.emplace_back("Transfer-Encoding", "chunked");
        // The stray length is only a header; the body still goes out in chunks.
        if (res.stray_length) h.emplace_back("Content-Length", std::to_string(*res.stray_length));
    } else if (res.content_length) {
        h.emplace_back("Content-Length", std::to_string(body.size()));
    } else {
        h.emplace_back("Connection", "close");
    }
    if (!send_all(c, head_text(status, h))) return false;
    if (r.method == "HEAD") return res.content_length || res.chunked;
    // Chunked bodies return from this branch, so the rate, stall and drop settings below do not
    // apply to them.
    if (res.chunked) {
        constexpr std::size_t kChunk = 64 * 1024;
        // A body of 70000 bytes goes out as chunks of 65536 and 4464, with sizes written in hex as
        // 10000 and 1170. An empty body sends only the closing zero chunk.
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            auto piece = body.substr(at, kChunk);
            std::ostringstream size;
            size << std::hex << piece.size();
            if (!send_all(c, size.str() + "\r\n") || !send_all(c, piece) || !send_all(c, "\r\n")) return false;
        }
        return send_all(c, "0\r\n\r\n");
    }

    // Where the body is cut short, if anywhere.
    std::optional<std::uint64_t> cut;
    bool stall = false;
    // The position is tested before take_fault, so a reply too short to be cut does not use up a
    // fault. A drop is considered only when no stall was taken. With 1000 bytes and drop_after
    // 400, the head promises 1000 but 400 arrive.
    if (res.stall_after && *res.stall_after < body.size() && take_fault(key, 's', res.stall_times)) {
        cut = *res.stall_after;
        stall = true;
    } else if (res.drop_after && *res.drop_after < body.size() && take_fault(key, 'd', res.drop_times)) {
        cut = *res.drop_after;
    }
    std::string_view out = cut ? body.substr(0, *cut) : body;

    if (res.rate == 0) {
        if (!send_all(c, out)) return false;
    } else {
        // About 20 ms worth of data per piece: a rate of 1000000 bytes a second gives 20000. The
        // lower bound of 1 keeps rates under 50 moving.
        std::size_t chunk = std::clamp<std::size_t>(res.rate / 50, 1, 64 * 1024);
        auto t0 = Clock::now();
        std::uint64_t sent = 0;
        while (sent < out.size()) {
            // Due times come from the total sent since t0, so a late piece is made up for and
            // delays do not add up.
            auto due = t0 + std::chrono::microseconds(sent * 1000000 / res.rate);
            auto now = Clock::now();
            // The extra millisecond offsets the cast, which rounds down and would wake the loop
            // too early. The wait ends at once when the server stops.
            if (due > now && !wait_stop(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
                                        std::chrono::milliseconds(1)))
                return false;
            auto k = std::min<std::uint64_t>(chunk, out.size() - sent);
            if (!send_all(c, out.substr(sent, k))) return false;
            sent += k;
        }
    }
    // After a cut the client still expects the rest of this body, so the connection cannot carry
    // another reply.
    if (cut) {
        if (stall) wait_peer_gone(c);
        return false;
    }
    return res.content_length;
}

bool FixtureServer::serve_file(Connection& c, Request const& r, fs::path const& dir, std::string const& rest,
                               Resource const& options, std::string const& key) {
    // Decoded before the checks below, so an encoded "..", slash or NUL is judged by what it
    // stands for.
    auto decoded = url_decode(rest);
    bool bad = !decoded || decoded->empty() || decoded->find('\0') != std::string::npos;
    if (!bad) {
        std::string_view p = *decoded;
        while (!p.empty()) {
            auto slash = p.find('/');
            auto seg = p.substr(0, slash);
            // Empty segments cover a leading slash, which would make the joined path ignore dir,
            // and doubled slashes inside the path.
            if (seg.empty() || seg == "." || seg == "..") bad = true;
            if (slash == std::string_view::npos) break;
            p.remove_prefix(slash + 1);
            // A trailing slash names no file, so "a/" is refused like the other bad paths.
            if (p.empty()) bad = true;
        }
    }
    std::error_code ec;
    fs::path file = bad ? fs::path() : dir / *decoded;
    if (bad || !fs::is_regular_file(file, ec))
        return send_simple(c, r, 404, {{"Content-Type", "text/plain"}}, "not found");
    // Read anew on each request, so a file changed during a test is served in its new state.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    Resource res = options;
    res.body = ss.str();
    // A type left at the default is chosen by file name; a different one set in the options is
    // kept.
    if (res.content_type == Resource{}.content_type) res.content_type = content_type_for(file.filename().string());
    return serve_resource(c, r, res, key);
}

// Goes by the last dot and ignores case: "A.TAR.GZ" is looked up as ".gz".
std::string FixtureServer::content_type_for(std::string_view name) {
    auto dot = name.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : lower(name.substr(dot));
    static std::map<std::string, std::string> const table = {
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".mpd", "application/dash+xml"},
        {".ts", "video/mp2t"},
        {".m4s", "video/iso.segment"},
        {".mp4", "video/mp4"},
        {".m4a", "audio/mp4"},
        {".m4v", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".aac", "audio/aac"},
        {".vtt", "text/vtt"},
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".zip", "application/zip"},
        {".xz", "application/x-xz"},
        {".gz", "application/gzip"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
    };
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

// Replaces whatever stood at this path; a request already being answered finishes with the old
// route.
void FixtureServer::add(std::string path, Resource r) {
    auto route = std::make_shared<Route>(Route{std::move(r)});
    std::lock_guard lk(m_);
    exact_[std::move(path)] = std::move(route);
}

void FixtureServer::add(std::string path, std::string body, std::string content_type) {
    Resource r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    add(std::move(path), std::move(r));
}

// Tokens and fault counts for the path are kept, so they apply again if it is added later.
void FixtureServer::remove(std::string const& path) {
    std::lock_guard lk(m_);
    exact_.erase(path);
    prefix_.erase(path);
}

void FixtureServer::redirect(std::string from, std::string to, int status) {
    auto route = std::make_shared<Route>(Route{Route::Redirect{std::move(to), status}});
    std::lock_guard lk(m_);
    exact_[std::move(from)] = std::move(route);
}

// The prefix should end with a slash. With "/media", the path "/media/a.ts" leaves "/a.ts", whose
// empty first segment makes serve_file answer 404.
void FixtureServer::serve_dir(std::string prefix, fs::path dir, Resource options) {
    auto route = std::make_shared<Route>(Route{Route::Dir{std::move(dir), std::move(options)}});
    std::lock_guard lk(m_);
    prefix_[std::move(prefix)] = std::move(route);
}

// Several connections may call the handler at the same time, so it must guard any state it shares.
void FixtureServer::handle(std::string path, Handler h) {
    auto route = std::make_shared<Route>(Route{std::move(h)});
    std::lock_guard lk(m_);
    exact_[std::move(path)] = std::move(route);
}

// The handler gets the full path in the request; the part after the prefix is not passed to it.
void FixtureServer::handle_prefix(std::string prefix, Handler h) {
    auto route = std::make_shared<Route>(Route{std::move(h)});
    std::lock_guard lk(m_);
    prefix_[std::move(prefix)] = std::move(route);
}

// Links come from sign(); a request without a good token gets 403. The resource's match_query has
// no effect here, as signed routes are found by path.
void FixtureServer::add_signed(std::string path, Resource r, SignedPolicy policy) {
    auto route = std::make_shared<Route>(Route{Route::Signed{std::move(r), std::move(policy)}});
    std::lock_guard lk(m_);
    exact_[std::move(path)] = std::move(route);
}

// Throws if the path has no signed route. The counter makes each token unique within the server,
// and the port tells servers apart: the third token on port 40000 is "t3x40000". The time limit
// starts now, not at first use.
std::string FixtureServer::sign(std::string const& path) {
    std::lock_guard lk(m_);
    auto it = exact_.find(path);
    auto const* s = it == exact_.end() ? nullptr : std::get_if<Route::Signed>(&it->second->what);
    if (!s) throw std::logic_error("not a signed path: " + path);
    std::string tok = "t" + std::to_string(++token_seq_) + "x" + std::to_string(port_);
    Token t{s->policy.uses, std::nullopt};
    if (s->policy.ttl) t.until = Clock::now() + *s->policy.ttl;
    tokens_[path][tok] = t;
    return path + "?" + s->policy.param + "=" + tok;
}

// Each request here gets a redirect to a freshly signed link. add_signed must have registered
// signed_path before the first request, because sign() throws otherwise.
void FixtureServer::add_sign_route(std::string sign_path, std::string signed_path) {
    handle(std::move(sign_path), [this, signed_path](Request const&, Response& resp) {
        resp.status(302);
        resp.header("Location", url(sign(signed_path)));
        resp.send("");
    });
}

// Returns a copy, so the caller can walk it while new requests are being logged.
std::vector<Request> FixtureServer::requests() const {
    std::lock_guard lk(m_);
    return log_;
}

// Compares the path without its query, so signed links to one path are found together.
std::vector<Request> FixtureServer::requests_for(std::string_view path) const {
    std::lock_guard lk(m_);
    std::vector<Request> out;
    for (auto const& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t FixtureServer::count(std::string_view path) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](auto const& r) { return r.path == path; }));
}

// Clears the log alone; the peak of active requests, fault counts and tokens carry on.
void FixtureServer::clear_log() {
    std::lock_guard lk(m_);
    log_.clear();
}

}  // namespace vld::test
