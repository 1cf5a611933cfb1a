// Dialogs, clipboard and opener commands against the recording desktop.
#include <filesystem>

#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

// Runs the commands against a fake desktop that is scripted before a call and read back after it.
// The callbacks decide what a dialog answers, and the recorded picks, links and clipboard text
// show what the command asked for. Cookie imports are checked in the saved file as well, which a
// cancelled or refused import must leave as it was.
class SystemCommandsTest : public CommandTest {
protected:
    std::filesystem::path cookie_file() const { return sandbox.data_dir() / "yt-cookies.txt"; }
};

TEST_F(SystemCommandsTest, SaveAsProposesTheWholeNameInTheDefaultFolder) {
    settings_value().default_dir = "/srv/dl";
    app->on_pick_save_path([] { return std::optional<std::string>("/srv/dl/sub/name.zip"); });
    EXPECT_EQ(ok("choose_save_as", R"({"name": " sub/name.zip"})"), "/srv/dl/sub/name.zip");
    settings_value().default_dir = "";
    app->on_pick_save_path([] { return std::nullopt; });
    EXPECT_EQ(ok("choose_save_as", R"({"name": "a.bin"})"), nullptr);
    auto picks = app->save_picks();
    ASSERT_EQ(picks.size(), 2u);
    // The leading blank and the slash reach the dialog as sent; the name is neither trimmed nor
    // cut down to its last part.
    EXPECT_EQ(picks[0].proposed_name, " sub/name.zip");
    EXPECT_EQ(picks[0].start_dir, "/srv/dl");
    // An empty default folder is passed on as no start folder, not as an empty path.
    EXPECT_EQ(picks[1].start_dir, std::nullopt);
    rejected("choose_save_as", "{}");
    // The call without a name is refused before a third dialog opens.
    EXPECT_EQ(app->save_picks().size(), 2u);
}

TEST_F(SystemCommandsTest, ChosenPathsAreTextAndCancelIsNull) {
    // A Linux path may hold any bytes except zero, but 0xFF and 0xFE never occur in UTF-8, which
    // JSON text needs. Each of the two becomes one U+FFFD, written EF BF BD.
    app->on_pick_folder([] { return std::optional<std::string>("/home/u/\xff\xfe-dir"); });
    EXPECT_EQ(ok("choose_dir"), "/home/u/\xef\xbf\xbd\xef\xbf\xbd-dir");
    app->on_pick_folder([] { return std::nullopt; });
    EXPECT_EQ(ok("choose_dir"), nullptr);
}

TEST_F(SystemCommandsTest, Clipboard) {
    app->set_clipboard(std::nullopt);  // a picture, say
    // A clipboard without text answers with an empty text, not with null as a cancelled dialog
    // does.
    EXPECT_EQ(ok("clipboard_read"), "");
    EXPECT_EQ(ok("clipboard_write", R"({"text": " two\nlines "})"), true);
    EXPECT_EQ(ok("clipboard_read"), " two\nlines ");
    // Writing an empty text is a real write that clears the old one, while null below is refused
    // as no text.
    EXPECT_EQ(ok("clipboard_write", R"({"text": ""})"), true);
    EXPECT_EQ(app->clipboard(), "");
    // A desktop that does not take the text leads to the answer false and not to a rejection.
    app->set_clipboard_writable(false);
    EXPECT_EQ(ok("clipboard_write", R"({"text": "x"})"), false);
    rejected("clipboard_write", R"({"text": null})");
}

TEST_F(SystemCommandsTest, OpenerGetsTheTextUnchanged) {
    // A shell would act on the semicolon, the $() and the backticks. The path has to arrive as one
    // piece, with nothing split, quoted or expanded on the way.
    EXPECT_EQ(ok("open_path", R"({"path": "/tmp/a b; rm -rf ~ $(id) `id`"})"), nullptr);
    EXPECT_EQ(app->opened_paths(), std::vector<std::string>{"/tmp/a b; rm -rf ~ $(id) `id`"});
    app->set_opener_error("no application knows this file");
    EXPECT_EQ(rejected("open_path", R"({"path": "/nope"})"), "no application knows this file");
}

TEST_F(SystemCommandsTest, OnlyWebLinksAreOpened) {
    for (auto url : {"https://example.org/a?b=c", "http://127.0.0.1:8/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(ok("open_url", std::string(R"({"url": ")") + url + "\"}"), nullptr);
    }
    for (auto url : {"HTTPS://example.org", " https://example.org", "ftp://example.org", "file:///etc/passwd",
                     "mailto:a@example.org", "example.org", "javascript:alert(1)", "httpx://a", "http:/a", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(rejected("open_url", std::string(R"({"url": ")") + url + "\"}"), "只允许打开网页链接");
    }
    // Exactly the two accepted links are recorded, so no refused one got as far as the opener.
    EXPECT_EQ(app->opened_urls(), (std::vector<std::string>{"https://example.org/a?b=c", "http://127.0.0.1:8/"}));
    app->set_opener_error("no browser");
    EXPECT_EQ(rejected("open_url", R"({"url": "https://example.org"})"), "no browser");
}

TEST_F(SystemCommandsTest, CookieTextImportStatusAndClear) {
    EXPECT_EQ(ok("yt_cookies_status"), json::parse(R"({"saved": false, "updatedAt": 0})"));
    EXPECT_EQ(ok("yt_cookies_clear"), json::parse(R"({"saved": false, "updatedAt": 0})"));

    // A pasted Cookie header is split into its pairs, and the answer is their number: SID and PREF
    // make 2.
    EXPECT_EQ(ok("yt_cookies_import_text", R"({"text": "Cookie: SID=abc; PREF=f1"})"), 2);
    auto status = ok("yt_cookies_status");
    EXPECT_EQ(status.at("saved"), true);
    EXPECT_GT(status.at("updatedAt").get<std::uint64_t>(), 0u);
    // The file has tab-separated fields in the Netscape cookie format, where name and value come
    // last.
    EXPECT_NE(sandbox.read(cookie_file()).find("\tSID\tabc"), std::string::npos);

    auto text = rejected("yt_cookies_import_text", R"({"text": "no pairs here"})");
    EXPECT_TRUE(text.starts_with("没有找到 ")) << text;
    EXPECT_EQ(ok("yt_cookies_status").at("saved"), true);

    EXPECT_EQ(ok("yt_cookies_clear"), json::parse(R"({"saved": false, "updatedAt": 0})"));
    EXPECT_FALSE(std::filesystem::exists(cookie_file()));
    rejected("yt_cookies_import_text", "{}");
}

TEST_F(SystemCommandsTest, CookieFileImport) {
    auto picked = sandbox.root() / "cookies.txt";
    // The #HttpOnly_ line looks like a comment but is a cookie, here with a CRLF ending and the
    // byte 0xFF in its value. The literal is split before the 1 because a hex escape takes every
    // hex digit that follows. Of the three cookies two are kept, since .other.org is another site.
    sandbox.write(picked,
                  "# Netscape HTTP Cookie File\n#HttpOnly_.youtube.com\tTRUE\t/\tTRUE\t0\tSID\tv\xff"
                  "1\r\n"
                  ".youtube.com\tTRUE\t/\tFALSE\t0\tPREF\tx\n.other.org\tTRUE\t/\tFALSE\t0\tA\tb\n");
    app->on_pick_open_file([picked] { return std::optional<std::string>(picked.string()); });
    EXPECT_EQ(ok("yt_cookies_import"), 2);
    auto saved = sandbox.read(cookie_file());
    EXPECT_NE(saved.find(".youtube.com\tTRUE\t/\tTRUE\t0\tSID\tv\xef\xbf\xbd"
                         "1"),
              std::string::npos)
        << saved;
    EXPECT_EQ(saved.find("other.org"), std::string::npos);

    auto picks = app->open_picks();
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].title, "选择 YouTube 的 cookies.txt");
    ASSERT_EQ(picks[0].filters.size(), 2u);
    EXPECT_EQ(picks[0].filters[0].name, "Cookies 文件");
    EXPECT_EQ(picks[0].filters[0].patterns, std::vector<std::string>{"*.txt"});
    EXPECT_EQ(picks[0].filters[1].name, "所有文件");
    EXPECT_EQ(picks[0].filters[1].patterns, std::vector<std::string>{"*"});

    // Cancelled, unreadable, a folder: the saved file stays as it was.
    app->on_pick_open_file([] { return std::nullopt; });
    EXPECT_EQ(ok("yt_cookies_import"), nullptr);
    app->on_pick_open_file([this] { return std::optional<std::string>((sandbox.root() / "gone.txt").string()); });
    EXPECT_EQ(rejected("yt_cookies_import"), "读取文件失败：No such file or directory");
    app->on_pick_open_file([this] { return std::optional<std::string>(sandbox.root().string()); });
    EXPECT_EQ(rejected("yt_cookies_import"), "读取文件失败：Is a directory");
    // The file now has PREF but no SID. It can be read, yet it holds no login, so it must not
    // replace the saved one.
    sandbox.write(picked, ".youtube.com\tTRUE\t/\tFALSE\t0\tPREF\tx\n");
    app->on_pick_open_file([picked] { return std::optional<std::string>(picked.string()); });
    EXPECT_TRUE(rejected("yt_cookies_import").starts_with("这份 Cookies 里没有 YouTube 登录信息"));
    EXPECT_EQ(sandbox.read(cookie_file()), saved);
}

}  // namespace
}  // namespace vld::test
