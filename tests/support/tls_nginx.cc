#include "tests/support/tls_nginx.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace vld::test {

namespace {

void write_text(fs::path const& path, std::string const& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Throws with the collected error text when openssl ran and failed, or with the runner's own error
// when there is no result, so a broken setup stops the test before nginx starts.
void openssl(std::vector<std::string> args) {
    auto r = platform::run_and_collect({"/usr/bin/openssl", std::move(args), {}});
    if (!r || r->exit_code != 0) throw std::runtime_error("openssl failed: " + (r ? r->err : r.error()));
}

// Subjects come from -subj, so [dn] can stay empty, but req still wants a distinguished_name
// section. The sections after it are chosen by name with -extensions.
constexpr char kOpensslConfig[] = R"([req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[other]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
)";

char const* cert_file(Cert c) {
    switch (c) {
        case Cert::Good:
            return "good.pem";
        case Cert::SelfSigned:
            return "self.pem";
        case Cert::WrongName:
            return "other.pem";
        case Cert::Expired:
            return "expired.pem";
    }
    return "";
}

}  // namespace

TlsNginx::TlsNginx(fs::path work, fs::path root, TlsNginxOptions options)
    : work_(std::move(work)), root_(std::move(root)), options_(std::move(options)) {
    fs::create_directories(work_ / "tmp");
    make_certificates();
    process_ = std::make_unique<ProxyProcess>(
        "/usr/sbin/nginx",
        [this](std::uint16_t port) {
            write_config(port);
            return std::vector<std::string>{
                "-p", work_.string(), "-c", (work_ / "nginx.conf").string(), "-e", (work_ / "error.log").string()};
        },
        work_ / "nginx.out");
}

void TlsNginx::make_certificates() {
    auto f = [&](char const* name) { return (work_ / name).string(); };
    write_text(work_ / "openssl.cnf", kOpensslConfig);
    auto const cnf = f("openssl.cnf");
    // -nodes leaves the key unencrypted, so nginx can load it without a passphrase.
    std::vector<std::string> const new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto with_new_key = [&](std::vector<std::string> a) {
        a.insert(a.end(), new_key.begin(), new_key.end());
        return a;
    };
    openssl(with_new_key({"req", "-x509", "-config", cnf, "-extensions", "authority", "-keyout", f("ca.key"), "-out",
                          f("ca.pem"), "-days", "3", "-subj", "/CN=Velodra Test Authority"}));
    openssl(with_new_key({"req", "-new", "-config", cnf, "-keyout", f("server.key"), "-out", f("server.csr"), "-subj",
                          "/CN=127.0.0.1"}));
    // Reuses server.key, as the self-signed certificate below does, so a single
    // ssl_certificate_key line fits all four ports.
    openssl(
        {"req", "-new", "-config", cnf, "-key", f("server.key"), "-out", f("other.csr"), "-subj", "/CN=other.invalid"});
    // Needs ca.pem and ca.key from the first step. The serials differ because one authority issues
    // all three certificates.
    auto sign = [&](char const* csr, char const* ext, char const* serial, char const* days, char const* out) {
        openssl({"x509", "-req", "-in", f(csr), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-set_serial", serial,
                 "-days", days, "-extfile", cnf, "-extensions", ext, "-out", f(out)});
    };
    sign("server.csr", "loopback", "2", "3", "good.pem");
    sign("other.csr", "other", "3", "3", "other.pem");
    // Valid from now until a day ago: expired however the clocks stand.
    sign("server.csr", "loopback", "4", "-1", "expired.pem");
    openssl({"req", "-x509", "-config", cnf, "-extensions", "loopback", "-key", f("server.key"), "-out", f("self.pem"),
             "-days", "3", "-subj", "/CN=127.0.0.1"});
}

// first_port is the port ProxyProcess polls to see that nginx is up, so it has to be among the
// listen lines; the other three are picked anew on each call.
void TlsNginx::write_config(std::uint16_t first_port) {
    ports_[0] = first_port;
    for (int i = 1; i < 4; ++i) ports_[i] = free_port();
    auto w = work_.string();
    std::ostringstream c;
    // With no daemon and no master process, the spawned PID is the server itself, and a signal to
    // it ends nginx.
    c << "daemon off;\nmaster_process off;\npid " << w << "/nginx.pid;\nerror_log " << w << "/error.log warn;\n"
      << "events { worker_connections 256; }\nhttp {\n"
      << "  log_format t '$server_port $status $http_range $request_uri';\n"
      << "  access_log " << w << "/access.log t;\n";
    for (auto const* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        c << "  " << t << "_temp_path " << w << "/tmp/" << t << ";\n";
    c << "  default_type application/octet-stream;\n  root " << root_.string() << ";\n"
      << "  ssl_certificate_key " << w << "/server.key;\n";
    // Keeps the order of the Cert enum, because url uses the enum value as an index: Cert::Expired
    // is 3, so its certificate must be served on ports_[3].
    Cert const certs[] = {Cert::Good, Cert::SelfSigned, Cert::WrongName, Cert::Expired};
    for (int i = 0; i < 4; ++i) {
        c << "  server {\n    listen 127.0.0.1:" << ports_[i] << " ssl;\n    ssl_certificate " << w << "/"
          << cert_file(certs[i]) << ";\n";
        if (certs[i] == Cert::Good) {
            // The default rate, 256 << 10, is 262144 bytes a second: a file of 1 MiB takes about
            // four seconds.
            c << "    location /slow/ { limit_rate " << options_.slow_rate << "; }\n";
            for (auto const& [from, to] : options_.redirects)
                c << "    location = " << from << " { return 302 " << to << "; }\n";
        }
        c << "  }\n";
    }
    c << "}\n";
    write_text(work_ / "nginx.conf", c.str());
}

std::string TlsNginx::url(std::string_view path, Cert cert) const {
    return "https://127.0.0.1:" + std::to_string(ports_[static_cast<int>(cert)]) + std::string(path);
}

// nginx logs a request when it ends, so one still being sent is not listed yet. A log that cannot
// be opened gives an empty list.
std::vector<std::string> TlsNginx::access_log() const {
    std::vector<std::string> out;
    std::ifstream in(work_ / "access.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace vld::test
