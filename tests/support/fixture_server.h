#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for network tests: files with ranges, faults on demand
// (drops, stalls, throttling, wrong ranges), redirects, folders from disk, expiring signed links and
// custom handlers, with a log of every request.
//
// Routes are matched on the raw target's path (the part before "?"), or on the whole target for a
// resource that asks for it. Order: whole-target resources, exact paths, then the longest prefix.
// Every member function is thread-safe; routes may be added or replaced while the server runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vld::test {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One "bytes=" range as asked: first-last, first- (open end) or -suffix.
struct RangeAsked {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;  // with first: inclusive end; without: suffix length
};

struct Request {
    std::string method;
    std::string target;   // raw, as on the request line
    std::string path;     // target before "?"
    std::string query;    // target after "?", "" when none
    std::string version;  // "HTTP/1.1"
    Headers headers;      // names lower-cased, in arrival order
    std::string body;
    std::optional<RangeAsked> range;  // a single well-formed "bytes=" range, when asked
    std::chrono::steady_clock::time_point arrived;
    std::uint64_t connection = 0;  // which connection carried it (1, 2, ...)

    // The first value of a header by lower-case name.
    std::optional<std::string> header(std::string_view lower_name) const;
    // The value of a query parameter (raw, not decoded).
    std::optional<std::string> query_param(std::string_view name) const;
};

// A body served from memory with the behaviour asked of it.
struct Resource {
    std::string body;
    std::string content_type = "application/octet-stream";  // "" sends no Content-Type
    std::string content_disposition;                        // "" sends none
    bool ranges = true;                                     // honour "Range" with 206 / 416
    bool accept_ranges = true;                              // send "Accept-Ranges: bytes"
    bool content_length = true;                             // else the body ends when the connection closes
    int status = 0;  // forced status (0: 200/206/416 as the range decides); body still sent
    Headers extra_headers;
    bool match_query = false;  // route on the whole target, query included

    std::uint64_t rate = 0;  // bytes per second per response, 0: unlimited

    // Validators sent as ETag and Last-Modified when not empty. With if_range, a request whose
    // If-Range names neither gets the whole body (200) instead of its range.
    std::string etag;
    std::string last_modified;
    bool if_range = true;
    // Each answer's body (the range, or the whole) compressed by itself, with Content-Encoding: gzip
    // and the compressed length; Content-Range still names the range of the plain body.
    bool gzip = false;

    // Close the connection after this many body bytes; counted per response, and only for the first
    // drop_times responses that reach that point (-1: always).
    std::optional<std::uint64_t> drop_after;
    int drop_times = -1;
    // Send this many body bytes, then keep the connection open and silent until the client leaves
    // or the server stops; for the first stall_times responses that reach that point (-1: always).
    std::optional<std::uint64_t> stall_after;
    int stall_times = -1;

    // Faults of a 206: the Content-Range start (and the bytes sent) moved by this much from the
    // start asked for.
    std::int64_t wrong_start = 0;
    // Faults of a 206: this many bytes more than asked (to the end of the body at most). When
    // extra_in_range_header, Content-Range names the longer range; else it names the range asked and
    // only Content-Length and the body are longer.
    std::uint64_t extra_body = 0;
    bool extra_in_range_header = true;
    // A size past the body: Content-Range names a total this many bytes larger, and a range that
    // starts in that missing tail is answered with an empty 206.
    std::uint64_t missing_tail = 0;

    // The body sent with Transfer-Encoding: chunked; with stray_length also a Content-Length of that
    // value, which the chunks do not match.
    bool chunked = false;
    std::optional<std::uint64_t> stray_length;
};

// The gzip form of a body, as a Resource with gzip serves it.
std::string gzip_of(std::string_view in);

// Writes the answer of a custom handler.
class Response {
public:
    virtual ~Response() = default;
    virtual void status(int code) = 0;
    // Appended; "Content-Length" given here makes write() keep the connection alive afterwards,
    // otherwise the body of a streamed answer ends with the connection.
    virtual void header(std::string name, std::string value) = 0;
    // Sends status, headers and the whole body with its Content-Length.
    virtual void send(std::string_view body) = 0;
    // Streams: sends the head on the first call. false when the peer left or the server stops.
    virtual bool write(std::string_view chunk) = 0;
    // Sleeps, waking early when the server stops. false when it stops.
    virtual bool sleep_for(std::chrono::milliseconds d) = 0;
    // Close the connection once the handler returns, whatever was sent.
    virtual void close() = 0;
    virtual bool stopping() const = 0;
};

using Handler = std::function<void(Request const&, Response&)>;

// Links that stop working: a token in the query is accepted for a number of requests or until a time.
struct SignedPolicy {
    std::string param = "token";
    int uses = -1;                                 // requests a token is good for, -1: unlimited
    std::optional<std::chrono::milliseconds> ttl;  // lifetime of a token from its issue
};

class FixtureServer {
public:
    FixtureServer();
    ~FixtureServer();
    FixtureServer(FixtureServer const&) = delete;
    FixtureServer& operator=(FixtureServer const&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" + path
    std::string url(std::string_view path = "") const;

    void add(std::string path, Resource r);
    // A resource with default options (ranges, Accept-Ranges, Content-Length).
    void add(std::string path, std::string body, std::string content_type = "application/octet-stream");
    void remove(std::string const& path);

    // 301, 302, 303, 307 or 308 to a path of this server or to an absolute URL.
    void redirect(std::string from, std::string to, int status = 302);

    // Files below dir, served under prefix ("/hls/" + "a/b.ts" -> dir/a/b.ts), read at each request,
    // with the behaviour of options; a content type left at its default is chosen by the file's
    // extension (content_type_for). Paths that climb out of dir answer 404.
    void serve_dir(std::string prefix, fs::path dir, Resource options = {});

    void handle(std::string path, Handler h);
    void handle_prefix(std::string prefix, Handler h);

    // A resource that answers 403 unless the query carries a live token of this path.
    void add_signed(std::string path, Resource r, SignedPolicy policy = {});
    // Issues a fresh token for a signed path; returns the path with its query ("/f?token=...").
    std::string sign(std::string const& path);
    // Each request to sign_path issues a fresh token and redirects (302) to the signed link.
    void add_sign_route(std::string sign_path, std::string signed_path);

    // The request log, oldest first.
    std::vector<Request> requests() const;
    std::vector<Request> requests_for(std::string_view path) const;
    std::size_t count(std::string_view path) const;
    void clear_log();

    std::uint64_t connections_accepted() const { return accepted_.load(); }
    // Connections whose client has not gone yet (a stalled answer ends only when it does).
    std::size_t open_connections() const;
    // The most requests that were being answered at one time.
    std::size_t peak_active() const { return peak_active_.load(); }

    // Stops accepting and ends every connection, stalled ones included. Called by the destructor.
    void stop();

    // The content type that serve_dir gives a file name.
    static std::string content_type_for(std::string_view name);

private:
    struct Route;
    struct Connection;
    struct Token {
        int uses_left;
        std::optional<std::chrono::steady_clock::time_point> until;
    };
    friend class ConnResponse;

    void accept_loop();
    void serve_connection(Connection& c);
    std::shared_ptr<Route const> find_route(Request const& r, std::string& rest) const;
    // false: close the connection after this answer.
    bool answer(Connection& c, Request const& r);
    bool serve_resource(Connection& c, Request const& r, Resource const& res, std::string const& route_key);
    bool serve_file(Connection& c, Request const& r, fs::path const& dir, std::string const& rest,
                    Resource const& options, std::string const& route_key);
    bool send_simple(Connection& c, Request const& r, int status, Headers headers, std::string const& body);
    bool send_all(Connection& c, std::string_view data);
    bool wait_stop(std::chrono::milliseconds d);
    void wait_peer_gone(Connection& c);
    // Counts a fault of the route (drop/stall), true when it should still fire.
    bool take_fault(std::string const& key, char kind, int times);
    bool token_ok(std::string const& path, std::string const& token);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex m_;  // routes, tokens, fault counters, connections, log
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::string, std::shared_ptr<Route const>> exact_;
    std::map<std::string, std::shared_ptr<Route const>> prefix_;
    std::map<std::string, std::map<std::string, Token>> tokens_;
    std::map<std::string, int> faults_;
    std::vector<std::unique_ptr<Connection>> conns_;
    std::vector<Request> log_;
    std::uint64_t token_seq_ = 0;

    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::size_t> active_{0};
    std::atomic<std::size_t> peak_active_{0};
};

}  // namespace vld::test
