#pragma once
// The browser extension's loopback endpoint: "/capture", "/version" and CORS pre-flights, one request
// at a time on its own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    int io_timeout_ms = 10000;  // a client that sends nothing cannot hold the single serving thread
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
    // Serves until stop(); returns when waiting for a connection fails or stop() was called.
    void serve();
    void stop();

private:
    SniffServer() = default;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    SniffServerOptions options_;
    CaptureHandler on_capture_;
    std::atomic<bool> stop_{false};
};

// The endpoint thread's body: binds (printing the start or failure line on standard error) and serves.
void run_sniff_server(CaptureHandler on_capture, std::string version);

}  // namespace vld::host::bridge
