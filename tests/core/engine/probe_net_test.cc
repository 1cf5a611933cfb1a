/*
 * Runs the download probe against a local HTTP server and checks what it concludes from the
 * answer: size, range support, final address, name and type, or an error text. A fixture test
 * registers a path on the server, probes it through the shared client and compares the result, in
 * some cases also the requests the server logged. Tables that use one path for several rows rely
 * on a later add replacing the earlier answer. The last test hands headers straight to
 * probe_file_info and needs no server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>

#include "core/engine/naming.h"
#include "core/engine/probe.h"
#include "tests/support/fixture_server.h"

namespace vld::engine {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::Request;
using test::Resource;
using test::Response;

// Takes just the parts that decide name and type. Tests that need another status, rate or range
// behaviour change the returned object before adding it.
Resource res(std::string body, std::string type, std::string disposition = "") {
    Resource r;
    r.body = std::move(body);
    r.content_type = std::move(type);
    r.content_disposition = std::move(disposition);
    return r;
}

class ProbeTest : public ::testing::Test {
protected:
    Result<ProbeResult> probe(std::string const& path, net::HeaderList const& headers = {}) {
        return probe_download(server.url(path), headers, *client);
    }
    // Declared before client and therefore destroyed after it, so the server outlives the client
    // that talks to it.
    FixtureServer server;
    net::ClientHandle client = net::build_http_client(std::nullopt);
};

TEST_F(ProbeTest, SendsCommonHeadersThenTaskHeadersThenRange) {
    server.add("/f.zip", std::string(100, 'z'));
    auto r = probe("/f.zip", {{"Accept", "text/plain"}, {"Cookie", "a=b"}});
    ASSERT_TRUE(r) << r.error();
    auto log = server.requests_for("/f.zip");
    // One request must be enough for a normal probe; a second would mean an extra round trip for
    // each download.
    ASSERT_EQ(log.size(), 1u);
    test::Headers sent;
    // The host header depends on the address the server got, so it is left out of the comparison.
    for (auto const& h : log[0].headers)
        if (h.first != "host") sent.push_back(h);
    // Order and duplicates count: the task's accept follows the common one and does not replace
    // it. Asking for identity keeps the reported length that of the file itself, and the open
    // range from 0 shows range support while still fetching the first bytes.
    test::Headers const want = {
        {"user-agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36"},
        {"accept", "*/*"},
        {"accept-encoding", "identity"},
        {"accept", "text/plain"},
        {"cookie", "a=b"},
        {"range", "bytes=0-"},
    };
    EXPECT_EQ(sent, want);
}

TEST_F(ProbeTest, SizeAndRanges) {
    // The size is the number after the slash, 1000, not the single byte that is sent.
    server.handle("/zero.bin", [](Request const&, Response& resp) {
        resp.status(206);
        resp.header("Content-Range", "bytes 0-0/1000");
        resp.send("x");
    });
    Resource plain = res(std::string(1000, 'p'), "application/zip");
    // A plain 200 answer: its Content-Length gives the size, but nothing offers ranges.
    plain.ranges = false;
    plain.accept_ranges = false;
    server.add("/plain.zip", plain);
    // No 206 here: the Accept-Ranges header alone counts as range support, and its value is
    // matched without regard to case.
    server.handle("/upper.zip", [](Request const&, Response& resp) {
        resp.header("Accept-Ranges", "BYTES");
        resp.send(std::string(50, 'u'));
    });
    // A 206 answer proves range support even though the star leaves the size open. Size and ranges
    // are found independently.
    server.handle("/star.zip", [](Request const&, Response& resp) {
        resp.status(206);
        resp.header("Content-Range", "bytes 0-9/*");
        resp.send(std::string(10, 's'));
    });
    Resource open = res(std::string(300, 'o'), "application/zip");
    // With neither Content-Length nor Content-Range the size stays unknown, although the body is
    // finite.
    open.content_length = false;
    open.ranges = false;
    open.accept_ranges = false;
    server.add("/open.zip", open);

    struct Row {
        std::string path;
        bool total_known;
        std::uint64_t total;
        bool ranges;
    };
    Row const rows[] = {
        {"/zero.bin", true, 1000, true}, {"/plain.zip", true, 1000, false},
        {"/upper.zip", true, 50, true},  {"/star.zip", false, 0, true},  // no fallback to Content-Length
        {"/open.zip", false, 0, false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        auto r = probe(row.path);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->total_known, row.total_known);
        // total carries no meaning while total_known is false, so it is compared just for known
        // sizes.
        if (row.total_known) {
            EXPECT_EQ(r->total, row.total);
        }
        EXPECT_EQ(r->ranges, row.ranges);
        EXPECT_EQ(r->url, server.url(row.path));
    }
}

TEST_F(ProbeTest, UnsatisfiableRangeAsksAgainWithoutIt) {
    // Refuses as long as a Range header is present, so the probe can succeed only by sending a
    // second request without one. The result then reports no range support, for which
    // plan_segments gives a single open segment.
    server.handle("/empty.bin", [](Request const& rq, Response& resp) {
        if (rq.header("range")) {
            resp.status(416);
            resp.header("Content-Range", "bytes */1000");
            resp.send("");
            return;
        }
        resp.header("Content-Type", "text/html");
        resp.send(std::string(1000, '<'));
    });
    auto r = probe("/empty.bin");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->total_known);
    EXPECT_EQ(r->total, 1000u);
    EXPECT_FALSE(r->ranges);
    // None of the later checks apply to the second answer, the web-page check included.
    EXPECT_EQ(r->name, "empty.bin");
    auto log = server.requests_for("/empty.bin");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[1].header("range").has_value());
}

TEST_F(ProbeTest, NamesFromHeadersLinksTypesAndFirstBytes) {
    struct Row {
        std::string path, type, disposition, body, want;  // want "download_*.ext": generated
    };
    std::string const zip_magic("PK\x03\x04rest-of-zip", 15);
    // A usable filename* beats filename in either order; %FF is not valid UTF-8, so that row falls
    // back to the plain name. Without a disposition the last part of the path is used, and a
    // missing extension comes from the type or, for application/octet-stream or no type, from the
    // first bytes. The xz body states its length because it holds a zero byte, where a string made
    // from the bare literal would stop; the literal is split so that the 7 is not read as part of
    // the hex escape.
    Row const rows[] = {
        {"/x", "application/octet-stream", "attachment; filename*=UTF-8''%E6%96%87%E4%BB%B6.zip", "", "文件.zip"},
        {"/x", "application/octet-stream", "attachment; filename=\"a b.pdf\"", "", "a b.pdf"},
        {"/x", "application/octet-stream", "attachment; filename=\"old.zip\"; filename*=utf-8''new.zip", "", "new.zip"},
        {"/x", "application/octet-stream", "attachment; FILENAME=\"Up.zip\"", "", "Up.zip"},
        {"/x", "application/octet-stream", "attachment; filename*=UTF-8''%FF.zip; filename=\"plain.zip\"", "",
         "plain.zip"},
        {"/download", "application/pdf", "", "", "download_*.pdf"},
        {"/DOWNLOAD", "application/pdf", "", "", "download_*.pdf"},
        {"/file", "video/mp4", "", "", "file.mp4"},
        {"/file.", "video/mp4", "", "", "file.mp4"},
        {"/file.php", "video/mp4", "", "", "file.php"},  // a real extension stands
        {"/archive.verylongextension", "application/zip", "", "", "archive.verylongextension.zip"},
        {"/clip", "video/x-something", "", "", "clip.mp4"},
        {"/sound", "audio/flac; rate=44100", "", "", "sound.m4a"},
        {"/%E6%96%87%E4%BB%B6.zip", "application/octet-stream", "", "", "文件.zip"},
        {"/a%FFb.zip", "application/octet-stream", "", "", "a%FFb.zip"},
        {"/dir/", "application/zip", "", "", "download_*.zip"},
        {"/get", "application/octet-stream", "", zip_magic, "get.zip"},
        {"/download", "application/octet-stream", "", "%PDF-1.7 more bytes", "download_*.pdf"},
        {"/tool", "", "", "MZ\x90\x00 executable", "tool.exe"},
        {"/song", "application/octet-stream", "", "ID3\x04 tag", "song.mp3"},
        {"/frame", "application/octet-stream", "", "\xFF\xFB\x90\x00", "frame.mp3"},
        {"/pic", "application/octet-stream", "", "\xFF\xD8\xFF\xE0 jfif", "pic.jpg"},
        {"/pack", "application/octet-stream", "",
         std::string("\xFD"
                     "7zXZ\x00 xz",
                     9),
         "pack.xz"},
        {"/already.zip", "application/octet-stream", "", "MZ not read", "already.zip"},
        {"/my%20file%20.zip", "application/octet-stream", "", zip_magic, "my file .zip"},
        {"/my%20file%20.zip", "application/octet-stream", "", "MZ exe", "my file .zip.exe"},
        {"/unknown", "application/octet-stream", "", "plain text", "unknown"},
        {"/a", "application/octet-stream", "", "M", "a"},
    };
    // The digits change from run to run, so just their number is checked; the group captures the
    // extension with its dot.
    std::regex generated("download_[0-9]{13}(\\..*)");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path + " " + row.disposition + " " + row.type);
        server.add(row.path, res(row.body, row.type, row.disposition));
        auto r = probe(row.path);
        ASSERT_TRUE(r) << r.error();
        if (row.want.starts_with("download_*")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(r->name, m, generated)) << r->name;
            // "download_*" is 10 characters long, so "download_*.pdf" leaves ".pdf" to compare.
            EXPECT_EQ(m[1].str(), row.want.substr(10));
        } else {
            EXPECT_EQ(r->name, row.want);
        }
        // The type is reported as sent, parameters included; an empty one becomes
        // application/octet-stream.
        EXPECT_EQ(r->mime, row.type.empty() ? "application/octet-stream" : row.type);
    }
}

TEST_F(ProbeTest, ServerNamesStayOneComponent) {
    std::string const dispositions[] = {
        "attachment; filename=\"../../evil.sh\"",     "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd",
        "attachment; filename=\"..\\\\..\\\\x.exe\"", "attachment; filename=\"..\"",
        "attachment; filename=\"/abs.zip\"",          "attachment; filename*=UTF-8''a%00b%0Ac.zip",
    };
    fs::path const dir = "/downloads/here";
    // Checks properties and not exact names, so the way unwanted characters are replaced may
    // change without touching this test.
    for (auto const& d : dispositions) {
        SCOPED_TRACE(d);
        server.add("/t", res("data", "application/zip", d));
        auto r = probe("/t");
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->name.empty());
        EXPECT_NE(r->name, ".");
        EXPECT_NE(r->name, "..");
        // The length of 4 keeps the zero byte in the set; without it the string would end after
        // the backslash and the newline would be lost too.
        EXPECT_EQ(r->name.find_first_of(std::string("/\\\0\n", 4)), std::string::npos) << r->name;
        // Joins and normalises as a path: "../../evil.sh" would become "/evil.sh" with parent "/",
        // and an absolute name would replace dir altogether.
        EXPECT_EQ((dir / r->name).lexically_normal().parent_path(), dir);
    }
}

TEST_F(ProbeTest, RefusesWebPages) {
    // One fixed text for each refusal: the xhtml row expects text/html in it as well.
    std::string const message =
        "该链接返回的是网页而不是文件（text/html），通常是防盗链、需要登录或链接已失效。请改用浏览器下载，或检查链接是否缺少鉴权参数/Cookie。";
    struct Row {
        std::string path, type, body;
        bool refused;
    };
    // Refusal takes three things together: an HTML type in any case, a body that opens like a
    // document after an optional byte order mark and white space, and a path that does not itself
    // ask for .html or .htm. Dropping one of them lets the answer through, as the JSON body, the
    // empty body and the octet-stream row show.
    Row const rows[] = {
        {"/page", "text/html; charset=utf-8", "\xEF\xBB\xBF<!DOCTYPE html><html></html>", true},
        {"/page.zip", "TEXT/HTML", " \r\n\t<HTML lang=en>", true},
        {"/page", "application/xhtml+xml", "<?xml version=\"1.0\"?>", true},
        {"/page", "text/html", "<!-- comment -->", true},
        {"/page", "text/html", "<head><title>", true},
        {"/page.html", "text/html; charset=utf-8", "\xEF\xBB\xBF<!DOCTYPE html>", false},
        {"/page.HTM", "text/html", "<html>", false},
        {"/page", "text/html", "{\"json\": true}", false},
        {"/page", "text/html", "<div>not a document start", false},
        {"/page", "text/html", "", false},
        {"/page", "application/octet-stream", "<!DOCTYPE html>", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path + " " + row.type + " " + row.body);
        server.add(row.path, res(row.body, row.type));
        auto r = probe(row.path);
        if (row.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), message);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
}

TEST_F(ProbeTest, ErrorStatusTexts) {
    struct Row {
        int status;
        std::string want;
    };
    // The text is the code, the reason phrase and, for some codes, a hint. 599 and 499 have no
    // phrase, so the space after the number remains; 599 still gets the hint shared by the 5xx
    // rows, while 410 and 499 get none.
    Row const rows[] = {
        {404, "HTTP 404 Not Found（文件不存在或链接已失效）"},
        {403, "HTTP 403 Forbidden（该链接需要登录/授权，无法直接下载，请在浏览器中下载）"},
        {401, "HTTP 401 Unauthorized（该链接需要登录/授权，无法直接下载，请在浏览器中下载）"},
        {429, "HTTP 429 Too Many Requests（请求过于频繁，请稍后再试）"},
        {500, "HTTP 500 Internal Server Error（服务器错误，请稍后再试）"},
        {503, "HTTP 503 Service Unavailable（服务器错误，请稍后再试）"},
        {599, "HTTP 599 （服务器错误，请稍后再试）"},
        {410, "HTTP 410 Gone"},
        {499, "HTTP 499 "},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.status);
        // An HTML body on purpose: the status must be reported, not the web-page refusal.
        Resource r = res("error page", "text/html");
        r.status = row.status;
        server.add("/e", r);
        auto got = probe("/e");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), row.want);
    }
}

TEST_F(ProbeTest, FollowsRedirectsToTheFinalAddress) {
    server.add("/files/final.7z", "7z", "application/x-7z-compressed");
    server.redirect("/go", "/hop", 301);
    server.redirect("/hop", "/files/final.7z", 307);
    auto r = probe("/go");
    ASSERT_TRUE(r) << r.error();
    // The final address is what the download goes on with, and the name comes from it too; taken
    // from the first link it would be "go".
    EXPECT_EQ(r->url, server.url("/files/final.7z"));
    EXPECT_EQ(r->name, "final.7z");
}

TEST_F(ProbeTest, TransportFailuresAndRefusedLinks) {
    std::string dead;
    {
        // The server lives just for this block, so afterwards its address is well formed but
        // nobody answers there.
        FixtureServer gone;
        dead = gone.url("/f.zip");
    }
    auto r = probe_download(dead, {}, *client);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());

    for (std::string link : {"ftp://127.0.0.1/x.zip", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(link);
        auto got = probe_download(link, {}, *client);
        ASSERT_FALSE(got);
        // The first letter is left out so that "Protocol" and "protocol" both match.
        EXPECT_NE(got.error().find("rotocol"), std::string::npos) << got.error();
    }

    server.add("/f.zip", "data");
    // The CR LF would end this header and start another, so the probe must fail before anything is
    // sent; the count of 0 below confirms it.
    auto bad = probe("/f.zip", {{"X-Evil", "a\r\nInjected: yes"}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("invalid HTTP header"), std::string::npos) << bad.error();
    EXPECT_EQ(server.count("/f.zip"), 0u);
}

TEST_F(ProbeTest, ReadsOnlyTheFirstBytesAndCanBeStopped) {
    // 1 MB at 64 KB/s would take 16 s; the probe needs only its first bytes.
    Resource slow = res(std::string(1 << 20, '\0'), "application/octet-stream");
    slow.rate = 64 * 1024;
    server.add("/slowget", slow);
    auto t0 = std::chrono::steady_clock::now();
    auto r = probe("/slowget");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "slowget");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    Resource stall = res(std::string(1000, 'x'), "application/octet-stream");
    // Sends 10 of 1000 bytes and then falls silent, so the probe is still waiting for data when
    // the stop flag is set after 200 ms.
    stall.stall_after = 10;
    server.add("/stuck", stall);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    t0 = std::chrono::steady_clock::now();
    auto s = probe_download(server.url("/stuck"), {}, *client, [&] { return stop.load(); });
    // Joined before stop goes out of scope, since the thread writes to it; destroying a joinable
    // std::thread would also end the process.
    stopper.join();
    EXPECT_FALSE(s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(ProbeFileInfo, ReadsHeadersWithoutTheNetwork) {
    // Spaces around the length are ignored and the query is dropped from the name, so "report?x=1"
    // with a PDF type gives report.pdf.
    auto info =
        probe_file_info({{"content-length", " 42 "}, {"content-type", "application/pdf"}}, "http://h/docs/report?x=1");
    EXPECT_TRUE(info.total_known);
    EXPECT_EQ(info.total, 42u);
    EXPECT_EQ(info.name, "report.pdf");
    EXPECT_FALSE(info.ranges);

    // A Content-Range without a total leaves the size unknown. Content-Length is no substitute, as
    // in a partial answer it counts just the part sent.
    auto bad_range = probe_file_info({{"content-range", "bytes 0-1"}, {"content-length", "5"}}, "http://h/a.bin");
    EXPECT_FALSE(bad_range.total_known);

    // A type with non-ASCII bytes is treated as missing. With no name in the path either, the
    // generated name has no extension.
    auto no_type = probe_file_info({{"content-type", "text/\xE4\xB8\xAD"}}, "http://h/");
    EXPECT_EQ(no_type.mime, "application/octet-stream");
    EXPECT_TRUE(std::regex_match(no_type.name, std::regex("download_[0-9]+")));
}

}  // namespace
}  // namespace vld::engine
