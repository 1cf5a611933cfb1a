// Downloads over TLS from a loopback nginx whose certificates a test authority signed; only this
// test's own client trusts that authority.
#include "tests/core/engine/engine_fixture.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/tls_nginx.h"

namespace vld::engine {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using test::Cert;

class HttpsTest : public test::EngineNetTest {
protected:
    void SetUp() override {
#ifndef VLD_TEST_HOOKS
        GTEST_SKIP() << "a build without test hooks trusts only the system's authorities";
#endif
        if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
        body = test::random_body(3 << 20, 15);
        auto root = sandbox.make_dir("www");
        fs::create_directories(root / "slow");
        sandbox.write(root / "file.bin", body);
        sandbox.write(root / "slow" / "file.bin", body);
        nginx = std::make_unique<test::TlsNginx>(sandbox.make_dir("nginx"), root,
                                                 test::TlsNginxOptions{.redirects = {{"/moved", "/file.bin"}}});
        ASSERT_TRUE(nginx->running()) << sandbox.read(sandbox.root() / "nginx" / "nginx.out");
        env.set("VELODRA_TEST_CA_FILE", nginx->ca_file().string());
        start();
    }
    void TearDown() override {
        EngineNetTest::TearDown();
        nginx.reset();
    }

    std::uint64_t add_url(std::string const& url, std::uint32_t connections = 4) {
        return manager->add_http({.url = url, .dir = dir.string(), .connections = connections});
    }
    // Requests nginx answered with 206 on the good port, by the first byte asked for.
    std::vector<std::uint64_t> range_starts(std::string_view target) const {
        std::vector<std::uint64_t> out;
        for (auto const& line : nginx->access_log()) {
            std::istringstream f(line);
            std::string port, status, range, uri;
            f >> port >> status >> range >> uri;
            if (status == "206" && uri == target && range.starts_with("bytes="))
                out.push_back(std::stoull(range.substr(6)));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    test::ScopedEnv env;
    std::string body;
    std::unique_ptr<test::TlsNginx> nginx;
};

TEST_F(HttpsTest, SegmentsAndARedirectOverTls) {
    struct Row {
        char const* path;
        std::size_t requests;  // the probe, whose answer the first segment goes on with, and three more
    };
    for (auto const& r : {Row{"/file.bin", 4}, Row{"/moved", 4}}) {
        SCOPED_TRACE(r.path);
        fs::remove(dir / "file.bin");
        auto before = range_starts("/file.bin").size();
        auto s = finish(add_url(nginx->url(r.path)));
        EXPECT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(s["filename"], "file.bin");
        EXPECT_EQ(s["segments"].size(), 4u);
        EXPECT_EQ(sha(file("file.bin")), sha(body));
        EXPECT_EQ(range_starts("/file.bin").size() - before, r.requests);
    }
}

TEST_F(HttpsTest, APausedDownloadResumesAfterARestart) {
    auto id = add_url(nginx->url("/slow/file.bin"));
    ASSERT_TRUE(test::wait_until([&] { return downloaded(id) >= 512u << 10; }));
    manager->pause_task(id);
    ASSERT_TRUE(manager->wait_idle(seconds(10)));
    manager->save_tasks();
    auto had = downloaded(id);
    ASSERT_LT(had, body.size());

    start();
    manager->restore_tasks();
    manager->resume_task(id);
    auto s = finish(id, seconds(60));
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("file.bin")), sha(body));
    // The second run asked for the parts it lacked, not for the whole file again.
    auto starts = range_starts("/slow/file.bin");
    EXPECT_GT(starts.size(), 4u);
    EXPECT_GT(starts.back(), (body.size() * 3) / 4);
}

TEST_F(HttpsTest, ACertificateThatDoesNotVerifyFailsTheTaskAndWritesNothing) {
    struct Row {
        Cert cert;
        char const* says;     // part of the error text
        bool trusted = true;  // the client trusts the test authority
    };
    Row const rows[] = {
        {Cert::SelfSigned, "self-signed certificate"},
        {Cert::WrongName, "127.0.0.1"},
        {Cert::Expired, "certificate has expired"},
        // Without it, the good certificate is as unknown as any: the authority is the test's alone.
        {Cert::Good, "unable to get local issuer certificate", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.says);
        if (!r.trusted) {
            env.unset("VELODRA_TEST_CA_FILE");
            start();
        }
        auto s = finish(add_url(nginx->url("/file.bin", r.cert)));
        EXPECT_EQ(s["status"], "error");
        auto error = s["error"].get<std::string>();
        EXPECT_NE(error.find(r.says), std::string::npos) << error;
        EXPECT_TRUE(fs::is_empty(dir)) << "something was written";
    }
    // nginx answered nothing: every handshake ended before a request.
    EXPECT_TRUE(range_starts("/file.bin").empty());
    for (auto const& line : nginx->access_log()) EXPECT_EQ(line.find("/file.bin"), std::string::npos) << line;
}

}  // namespace
}  // namespace vld::engine
