/*
 * Feeds pasted text, saved files and captured files to the cookie functions and checks both the
 * results and the bytes on disk. An import reads a Cookie header or Netscape rows, keeps the
 * YouTube ones and replaces yt-cookies.txt only if a login cookie is among them. The status call
 * and the choice of a file for a link then depend on what that file holds. The browser setting and
 * the store of captured files live outside the fixture, so tests must reset the first and use keys
 * of their own in the second.
 */
#include "core/video/cookie_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings/runtime_flags.h"
#include "core/video/link_rules.h"
#include "tests/support/sandbox.h"

namespace vld::video {
namespace {

namespace fs = std::filesystem;

// This is the answer when no usable YouTube cookie is left after filtering. The next text is for
// input that does have YouTube cookies, but none that shows a login.
std::string const kNoLogin =
    "没有找到 youtube.com 的 Cookies。请在已登录 YouTube 的浏览器里，打开 youtube.com 后再导出。";
std::string const kNotLoggedIn =
    "这份 Cookies 里没有 YouTube 登录信息（未登录状态导出的）。请先在浏览器登录 YouTube 账号再导出。";
// A Netscape row has seven fields parted by tabs: domain, subdomain flag, path, secure flag,
// expiry, name and value. SID is the name that makes this file count as logged in.
std::string const kLoggedInFile = "# Netscape HTTP Cookie File\n.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tx\n";

class CookieFiles : public test::SandboxTest {
protected:
    // The setting outlives the fixture, so a browser left over from one test would change the
    // answers in the next.
    void TearDown() override { settings::set_cookie_browser_setting(""); }
    fs::path data() const { return sandbox.data_dir(); }
    std::string saved() const { return sandbox.read(yt_cookies_path(data())); }
};

TEST_F(CookieFiles, ImportsAHeaderValue) {
    // Repeated Cookie: prefixes go, in any case, and the rest is split at semicolons and then at
    // the first equals sign. PREF=f6=40 gives the name PREF and the value f6=40. The part without
    // an equals sign and the one without a name are dropped, which leaves two.
    auto n = import_yt_cookies_text(data(), "  Cookie:Cookie:cookie: PREF=f6=40; SID = abc=def ;noequals; =empty \n");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(saved(),
              "# Netscape HTTP Cookie File\n# Imported by Velodra\n\n"
              ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\tf6=40\n"
              ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tabc=def");
    struct stat st {};
    // The mask keeps the permission bits only. The file holds login cookies, so nobody but its
    // owner may read it.
    ASSERT_EQ(::stat(yt_cookies_path(data()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CookieFiles, ImportsNetscapeText) {
    // Two byte order marks, CRLF ends, a doubled CR, the HttpOnly prefix and an eighth field are
    // all tolerated and removed. The google.com row, the comment and the blank line are dropped.
    // The domain is matched without regard to case but written as it came.
    std::string text =
        "\xEF\xBB\xBF\xEF\xBB\xBF# Netscape HTTP Cookie File\r\n"
        "#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t1999999999\tLOGIN_INFO\tAFmm\textra\r\r\n"
        ".google.com\tTRUE\t/\tTRUE\t0\tSID\tnot-youtube\n"
        "# a comment\n"
        "   \n"
        "www.YouTube.com\tFALSE\t/\tFALSE\t0\tPREF\tx\n";
    auto n = import_yt_cookies_text(data(), text);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(saved(),
              "# Netscape HTTP Cookie File\n# Imported by Velodra\n\n"
              ".youtube.com\tTRUE\t/\tTRUE\t1999999999\tLOGIN_INFO\tAFmm\n"
              "www.YouTube.com\tFALSE\t/\tFALSE\t0\tPREF\tx");
    EXPECT_TRUE(cookies_have_youtube_login(saved()));
}

TEST_F(CookieFiles, LinesWithControlCharactersAreDropped) {
    // yt-dlp reads a CR as a line end, so the first row would become a cookie for evil.example.
    std::string const login = ".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tx";
    struct Row {
        std::string name, line;
    };
    // The NUL is added as a string of length one because a literal would be cut off at it. U+0085
    // is two bytes in UTF-8, C2 85, so the test for control characters has to look at characters
    // and not at single bytes.
    Row const rows[] = {
        {"CR in the domain", "a.youtube.com\r.evil.example\tTRUE\t/\tFALSE\t0\tsession\tstolen"},
        {"CR in the value", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta\rb"},
        {"NUL", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta" + std::string(1, '\0') + "b"},
        {"vertical tab", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta\vb"},
        {"escape", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta\x1b[2Jb"},
        {"DEL", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta\x7f"},
        {"C1 next line", ".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\ta\u0085b"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // With CRLF ends, the CR before the line feed must be accepted while one inside a row
        // still drops that row.
        for (std::string const& text : {login + "\n" + r.line + "\n", login + "\r\n" + r.line + "\r\n"}) {
            auto n = import_yt_cookies_text(data(), text);
            ASSERT_TRUE(n) << n.error();
            EXPECT_EQ(*n, 1u);
            EXPECT_EQ(saved(), "# Netscape HTTP Cookie File\n# Imported by Velodra\n\n" + login);
        }
    }
    // The same rule for a pasted Cookie header: the pair goes, the rest stays.
    std::string const header = "SID=x; PREF=a\x1b[0m; HSID=y";
    auto n = import_yt_cookies_text(data(), header);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(saved().find("PREF"), std::string::npos);
}

TEST_F(CookieFiles, RefusesTextWithoutUsableOrLoginCookies) {
    struct Row {
        std::string text;
        std::string error;
    };
    // The google.com row has a login name but the wrong domain, so it counts as no cookie at all.
    // The rows with PREF are usable cookies without a login and get the other text.
    Row const rows[] = {
        {"=value", kNoLogin},
        {"no pairs at all", kNoLogin},
        {"", kNoLogin},
        {".google.com\tTRUE\t/\tTRUE\t0\tSID\tx\n", kNoLogin},
        {".youtube.com\tTRUE\t/\tTRUE\t0\tPREF\tx\n", kNotLoggedIn},
        {"PREF=1; VISITOR_INFO1_LIVE=2", kNotLoggedIn},
        // A value that would break the file's lines is no cookie.
        {"SID=a\tb", kNoLogin},
    };
    // A good file is in place before each refused import, so a version that writes first and
    // checks later would be caught.
    sandbox.write(yt_cookies_path(data()), kLoggedInFile);
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        auto n = import_yt_cookies_text(data(), r.text);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), r.error);
        EXPECT_EQ(saved(), kLoggedInFile) << "the old file stays";
    }
}

TEST_F(CookieFiles, LoginTest) {
    struct Row {
        std::string text;
        bool want;
    };
    // The HttpOnly prefix, a trailing CR and blanks around the name are accepted. The name is
    // compared with its case, a row of six fields is too short, and youtu.be is not a domain that
    // counts.
    Row const rows[] = {
        {"#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t0\t__Secure-3PAPISID\tx\r\n", true},
        {".youtube.com\tTRUE\t/\tTRUE\t0\t SAPISID \tx", true},
        {".youtube.com\tTRUE\t/\tTRUE\t0\tsid\tx", false},
        {".youtube.com\tTRUE\t/\tTRUE\t0\tSID", false},
        {".youtu.be\tTRUE\t/\tTRUE\t0\tSID\tx", false},
        {"", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(cookies_have_youtube_login(r.text), r.want);
    }
}

TEST_F(CookieFiles, StatusAndClear) {
    EXPECT_EQ(cookie_status_to_json(yt_cookie_status(data())), (json{{"saved", false}, {"updatedAt", 0}}));
    ASSERT_TRUE(import_yt_cookies_text(data(), "SID=1"));
    auto s = yt_cookie_status(data());
    EXPECT_TRUE(s.saved);
    EXPECT_GT(s.updated_at, 1600000000000u);
    // Clearing returns the status as it is afterwards, so the caller needs no second query.
    auto cleared = yt_cookies_clear(data());
    EXPECT_FALSE(cleared.saved);
    EXPECT_EQ(cleared.updated_at, 0u);
    EXPECT_FALSE(fs::exists(yt_cookies_path(data())));

    // The byte 0xFF never occurs in UTF-8. The rest is the logged-in file unchanged, so the
    // encoding alone turns the answer to false.
    sandbox.write(yt_cookies_path(data()), "\xff" + kLoggedInFile);
    EXPECT_FALSE(yt_cookie_status(data()).saved) << "a file that is not UTF-8 holds no login";
}

TEST_F(CookieFiles, BrowserOnlyForDouyinAndYoutubeHosts) {
    EXPECT_FALSE(cookie_browser_for_url("https://www.youtube.com/watch?v=1"));
    // A setting of blanks counts as no browser chosen.
    settings::set_cookie_browser_setting("   ");
    EXPECT_FALSE(cookie_browser_for_url("https://www.youtube.com/watch?v=1"));
    settings::set_cookie_browser_setting("firefox");
    for (std::string url : {"https://www.youtube.com/watch?v=1", "https://youtu.be/x", "https://www.douyin.com/video/1",
                            "https://www.iesdouyin.com/share/1"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(cookie_browser_for_url(url), "firefox");
    }
    // The nocookie host is refused here although the link rules count it as YouTube, and a link
    // without a scheme gets no browser either.
    for (std::string url :
         {"https://vimeo.com/1", "https://www.youtube-nocookie.com/embed/x", "youtube.com/watch", ""}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(cookie_browser_for_url(url));
    }
}

TEST_F(CookieFiles, FileForUrl) {
    auto captured = sandbox.root() / "ck-captured.txt";
    // The process id keeps these keys apart from those of other runs, since the store of captured
    // files is not part of the sandbox.
    std::string const yt = "https://www.youtube.com/watch?v=cookie-test-" + std::to_string(::getpid());
    std::string const vimeo = "https://vimeo.com/cookie-test-" + std::to_string(::getpid());

    // Nothing captured, nothing saved.
    EXPECT_FALSE(cookies_file_for_url(vimeo, data()));
    EXPECT_FALSE(cookies_file_for_url(yt, data()));

    // A captured file for a non-YouTube page is used as it is; a vanished one is ignored.
    sandbox.write(captured, "# Netscape HTTP Cookie File\n.vimeo.com\tTRUE\t/\tTRUE\t0\ta\tb\n");
    // Captured files are stored under the normalized link, so a file put under the raw text could
    // be missed by the lookup.
    sniffed_cookie_files().put(normalize_video_url(vimeo), captured.string());
    EXPECT_EQ(cookies_file_for_url(vimeo, data()), captured.string());

    // YouTube: a captured file without login loses to a fresh copy of a logged-in yt-cookies.txt.
    sniffed_cookie_files().put(normalize_video_url(yt), captured.string());
    EXPECT_EQ(cookies_file_for_url(yt, data()), captured.string()) << "no yt-cookies.txt: the captured file";
    sandbox.write(yt_cookies_path(data()), kLoggedInFile);
    // yt-dlp writes its cookies back to the file it is given. With separate copies, two runs
    // cannot overwrite each other's file or the saved one.
    auto copy1 = cookies_file_for_url(yt, data());
    auto copy2 = cookies_file_for_url(yt, data());
    ASSERT_TRUE(copy1 && copy2);
    EXPECT_NE(*copy1, *copy2) << "every run gets its own copy";
    fs::path c1(*copy1);
    EXPECT_EQ(c1.parent_path().filename(), "velodra-cookies");
    EXPECT_TRUE(c1.filename().string().starts_with("ck-yt-"));
    EXPECT_EQ(sandbox.read(c1), kLoggedInFile);
    struct stat st {};
    ASSERT_EQ(::stat(c1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A logged-in captured file wins.
    sandbox.write(captured, kLoggedInFile);
    EXPECT_EQ(cookies_file_for_url(yt, data()), captured.string());

    // The store still has the entry for this path, so the lookup must check that the file exists
    // before it returns it.
    fs::remove(captured);
    EXPECT_FALSE(cookies_file_for_url(vimeo, data()));
}

}  // namespace
}  // namespace vld::video
