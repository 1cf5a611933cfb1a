#pragma once
// The browser extension's loopback endpoint: "/capture", "/version" and CORS pre-flights. Each
// connection is served on a thread of its own, so a slow or silent client holds up nobody else.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/base/fd.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace vld::host::bridge {

inline constexpr std::uint16_t kDefaultEndpointPort = 37651;

// 37651, or the port VELODRA_ENDPOINT_PORT names (tests move it).
std::uint16_t endpoint_port();

using CaptureHandler = std::function<void(json const& body)>;

struct SniffServerOptions {
    std::string version = "5.0.2";
    std::uint16_t port = kDefaultEndpointPort;  // 0 picks a free port
    std::size_t max_body = 16u << 20;
    std::size_t max_json_depth = 128;
    std::size_t max_header = 64u << 10;
    // Reading one request must end within this; the answer then gets as long again to go out, so a
    // capture that takes its time is still answered.
    int io_timeout_ms = 10000;
    // Connections open at once; one more is closed as soon as it is taken.
    std::size_t max_connections = 32;
    // While another program holds the port, the bind is tried again this often.
    int bind_retry_ms = 2000;
};

struct HttpAnswer {
    unsigned status = 404;
    std::string body;
    bool json = false;
    std::string allow_origin;  // echoed origin; empty sends none
};

// The routing of one request, apart from sockets: method and target as received, the request's Host
// and Origin headers (empty when absent) and its body (none when it could not be read).
HttpAnswer route_request(std::string const& method, std::string const& target, std::string const& host,
                         std::string const& origin, std::optional<std::string> const& body, std::uint16_t port,
                         SniffServerOptions const& options, CaptureHandler const& on_capture);

class SniffServer {
public:
    // Binds 127.0.0.1:port; the error text is the system's.
    static Result<std::unique_ptr<SniffServer>> bind(SniffServerOptions options, CaptureHandler on_capture);
    ~SniffServer();
    std::uint16_t port() const { return port_; }
    // Takes connections until stop(); returns when waiting for a connection fails or stop() was
    // called. Connections still being served go on; the destructor waits for them.
    void serve();
    // Ends serve() and cuts the open connections short.
    void stop();

private:
    friend Result<std::unique_ptr<SniffServer>> bind_when_free(SniffServerOptions, CaptureHandler);
    SniffServer() = default;
    static Result<std::unique_ptr<SniffServer>> adopt(files::UniqueFd fd, SniffServerOptions options,
                                                      CaptureHandler on_capture);
    void serve_connection(int fd);
    void connection_done(int fd);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    SniffServerOptions options_;
    CaptureHandler on_capture_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable done_;
    std::set<int> open_;  // guarded by m_
};

// Binds, trying again while the port is held by another program (say, a previous run of ours that
// is still ending), so the endpoint comes up once the port is free. The failure line goes to standard
// error once, the start line when the bind works; any other error ends the attempt.
Result<std::unique_ptr<SniffServer>> bind_when_free(SniffServerOptions options, CaptureHandler on_capture);

// The endpoint thread's body: binds (printing the start or failure line on standard error) and serves.
void run_sniff_server(CaptureHandler on_capture, std::string version);

}  // namespace vld::host::bridge
