// The browser extension's endpoint, served for real on a loopback port: each input is the raw
// bytes of one connection, and every connection must end with an answer or a close.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "host/bridge/sniff_server.h"

namespace {

std::atomic<std::uint64_t> captures{0};

struct Endpoint {
    std::unique_ptr<vld::host::bridge::SniffServer> server;
    std::thread thread;

    Endpoint() {
        vld::host::bridge::SniffServerOptions o;
        o.port = 0;
        o.max_body = 1 << 20;
        o.io_timeout_ms = 2000;
        auto s = vld::host::bridge::SniffServer::bind(o, [](vld::json const& body) {
            if (body.is_discarded()) vld::fuzz::finding("a capture body was handed on unread");
            ++captures;
        });
        if (!s) vld::fuzz::finding("cannot bind the endpoint", s.error());
        server = std::move(*s);
        thread = std::thread([this] { server->serve(); });
    }
    ~Endpoint() {
        server->stop();
        thread.join();
    }
};

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

// One exchange; the answer is read until the server closes.
void exchange(std::uint16_t port, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) vld::fuzz::finding("no socket", std::strerror(errno));
    // The client half-closes first, so each connection leaves a TIME_WAIT entry on its side; a long
    // run at thousands of connections a second would use up the ports of one source address. The
    // sources move through 127.1.0.0/16 instead (all of it loopback).
    static std::uint32_t next_source = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (next_source++ % 65534 + 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
        vld::fuzz::finding("cannot bind the client", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // libFuzzer's timer signal can cut a blocking call short; the connection then completes on its own.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) vld::fuzz::finding("cannot connect", std::strerror(errno));
        pollfd w{fd, POLLOUT, 0};
        while (::poll(&w, 1, 10000) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) vld::fuzz::finding("cannot connect", std::strerror(err));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may stop reading early, after a refusal
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) vld::fuzz::finding("the endpoint neither answered nor closed");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) vld::fuzz::finding("an answer that is not HTTP", answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto& e = endpoint();
    // A request line and Host naming the endpoint itself get past the rebinding check, so most inputs
    // reach the routing and the body reader; an input that starts with a method of its own is sent as is.
    std::string_view raw = vld::fuzz::as_text(data, size);
    std::string request;
    if (!raw.empty() && raw.front() == '!') {
        request = "POST /capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(e.server->port()) + "\r\n";
        request += raw.substr(1);
    } else {
        request = std::string(raw);
        auto host = request.find("{port}");
        if (host != std::string::npos) request.replace(host, 6, std::to_string(e.server->port()));
    }
    exchange(e.server->port(), request);
    return 0;
}
