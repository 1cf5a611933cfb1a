#pragma once
// Debian's nginx speaking TLS on 127.0.0.1, with certificates made at test time: one port whose
// certificate a test authority signed for 127.0.0.1 and localhost, and one port for each way a
// certificate fails to verify. Started and ended by its PID.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/proxy_process.h"

namespace vld::test {

namespace fs = std::filesystem;

enum class Cert {
    Good,        // signed by the test authority for 127.0.0.1 and localhost
    SelfSigned,  // for 127.0.0.1, signed by itself
    WrongName,   // signed by the test authority for another name
    Expired,     // signed by the test authority for 127.0.0.1, no longer valid
};

struct TlsNginxOptions {
    // "/slow/" below root is served at this many bytes a second per connection.
    std::uint64_t slow_rate = 256 << 10;
    // Answered with 302 to the second path on the same port.
    std::vector<std::pair<std::string, std::string>> redirects;
};

class TlsNginx {
public:
    // Serves the files below root; work holds the certificates, the configuration and the logs.
    TlsNginx(fs::path work, fs::path root, TlsNginxOptions options = {});
    bool running() const { return process_ && process_->running(); }
    // The test authority's certificate: the one file a client must trust to verify Cert::Good.
    fs::path ca_file() const { return work_ / "ca.pem"; }
    // "https://127.0.0.1:PORT" + path on the port of that certificate.
    std::string url(std::string_view path, Cert cert = Cert::Good) const;
    // One line per request, "PORT STATUS RANGE TARGET" (RANGE "-" when none).
    std::vector<std::string> access_log() const;

private:
    void make_certificates();
    void write_config(std::uint16_t first_port);

    fs::path work_, root_;
    TlsNginxOptions options_;
    std::uint16_t ports_[4] = {};
    std::unique_ptr<ProxyProcess> process_;
};

}  // namespace vld::test
