// Task commands as the pages call them: routing in tasks_add, the manager's list and its file, and
// the windows and events that removal touches.
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include "core/base/text.h"
#include "host/commands/commands.h"
#include "platform/secret_store.h"
#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

// Follows tasks from the options a page sends to the manager's snapshot and on to the row in the
// task file. Two tables cover the routes of tasks_add, plain transfers and video downloads; the
// other tests deal with refused links, folders, removal, quitting and the timing of saves. The
// fixture sets 6 default connections, so a count taken from the settings can be told from the
// manager's own default of 8.
class TaskCommandsTest : public CommandTest {
protected:
    TaskCommandsTest() {
        settings_value().default_dir = "/srv/dl";
        settings_value().default_connections = 6;
    }
    // The text is pasted in as the value of the opts member, so it has to be complete JSON. The
    // answer of tasks_add is the new task's id.
    std::uint64_t add(std::string const& opts) {
        return ok("tasks_add", R"({"opts": )" + opts + "}").get<std::uint64_t>();
    }
    json row(std::uint64_t id) {
        // Searches the rows of the task file and not the manager, so tests see what was really
        // saved. Rows without an id count as 0, and null means that no row matched.
        for (auto const& r : tasks_rows())
            if (r.value("id", 0ull) == id) return r;
        return nullptr;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST_F(TaskCommandsTest, HttpPathTable) {
    struct Row {
        std::string name;
        std::string opts;
        std::string url;
        std::string dir;
        json filename;  // null: unnamed
        std::uint32_t connections;
        Headers headers;
        // From here on the members have defaults. They are filled in order, so a row that sets the
        // cap has to spell out status, rate and token as well.
        std::string status = "queued";
        std::uint64_t max_rate = 0;
        std::string token = "";
        std::int32_t cap = 4;
    };
    // For Hugging Face links the count is cut to the cap unless an Authorization header goes
    // along: min(8, 4) = 4 and min(2, 4) = 2, while a cap of 0 or less cuts nothing. The token is
    // trimmed first, so a blank one counts as none. It is added only if the host itself belongs to
    // the service, such as a name under hf.co. A link that merely contains the words, like
    // nothuggingface.co, gets the cap but not the token.
    std::string const hf = "https://huggingface.co/org/m/resolve/main/w.bin";
    // Options are read leniently, so a member of the wrong type falls back to its default.
    // 4294967300 connections keep their low 32 bits, 4294967300 - 4294967296 = 4, whereas
    // download_add takes its count strictly and refuses anything above 32 bits.
    Row const rows[] = {
        {"bare link gets https and defaults",
         R"({"url": "  example.org/file.zip\u3000"})",
         "https://example.org/file.zip",
         "/srv/dl",
         nullptr,
         6,
         {}},
        {"host and port without a scheme",
         R"({"url": "localhost:8080/f.zip"})",
         "https://localhost:8080/f.zip",
         "/srv/dl",
         nullptr,
         6,
         {}},
        {"a folder that is not absolute lies under the default folder",
         R"({"url": "http://127.0.0.1:9/a", "dir": "sub/deeper"})",
         "http://127.0.0.1:9/a",
         "/srv/dl/sub/deeper",
         nullptr,
         6,
         {}},
        {"dot segments stay as typed, under the default folder",
         R"({"url": "http://127.0.0.1:9/a", "dir": "../up"})",
         "http://127.0.0.1:9/a",
         "/srv/dl/../up",
         nullptr,
         6,
         {}},
        {"ytdlp kind only in small letters",
         R"({"url": "http://127.0.0.1:9/a.zip", "kind": "YTDLP", "dir": " /d ",
          "filename": " a.zip "})",
         "http://127.0.0.1:9/a.zip",
         "/d",
         "a.zip",
         6,
         {}},
        {"headers: strings only, byte order",
         R"({"url": "http://127.0.0.1:9/a", "headers": {"b": "2", "A": " 1", "c": 3}})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {{"A", " 1"}, {"b", "2"}}},
        {"headers not an object",
         R"({"url": "http://127.0.0.1:9/a", "headers": ["A", "1"]})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {}},
        {"connections: low 32 bits",
         R"({"url": "http://127.0.0.1:9/a", "connections": 4294967300})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         4,
         {}},
        {"connections as text ignored",
         R"({"url": "http://127.0.0.1:9/a", "connections": "4"})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {}},
        {"startPaused as text ignored",
         R"({"url": "http://127.0.0.1:9/a", "startPaused": "true"})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {},
         "queued"},
        {"startPaused",
         R"({"url": "http://127.0.0.1:9/a", "startPaused": true, "maxRate": 1048576})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {},
         "paused",
         1048576},
        {"maxRate as text ignored",
         R"({"url": "http://127.0.0.1:9/a", "maxRate": "5", "openProgress": true})",
         "http://127.0.0.1:9/a",
         "/srv/dl",
         nullptr,
         6,
         {}},
        // Hugging Face.
        {"own host with token: bearer header last, connections kept",
         R"({"url": ")" + hf + R"(", "connections": 8, "headers": {"X-A": "1"}})",
         hf,
         "/srv/dl",
         nullptr,
         8,
         {{"X-A", "1"}, {"Authorization", "Bearer tok"}},
         "queued",
         0,
         " tok\u00a0"},
        {"subdomain of the short host is an own host",
         R"({"url": "https://cas-bridge.xethub.hf.co/x", "connections": 8})",
         "https://cas-bridge.xethub.hf.co/x",
         "/srv/dl",
         nullptr,
         8,
         {{"Authorization", "Bearer tok"}},
         "queued",
         0,
         "tok"},
        {"match word only in the path: no header, the cap applies",
         R"({"url": "https://mirror.example/huggingface.co/w.bin", "connections": 8})",
         "https://mirror.example/huggingface.co/w.bin",
         "/srv/dl",
         nullptr,
         4,
         {},
         "queued",
         0,
         "tok"},
        {"host that only ends in the letters is no own host",
         R"({"url": "https://nothuggingface.co/w.bin", "connections": 8})",
         "https://nothuggingface.co/w.bin",
         "/srv/dl",
         nullptr,
         4,
         {},
         "queued",
         0,
         "tok"},
        {"authorization given in capitals: nothing added, no cap",
         R"({"url": ")" + hf + R"(", "connections": 8, "headers": {"AUTHORIZATION": "Basic x"}})",
         hf,
         "/srv/dl",
         nullptr,
         8,
         {{"AUTHORIZATION", "Basic x"}},
         "queued",
         0,
         "tok"},
        {"no token: capped to 4", R"({"url": ")" + hf + R"(", "connections": 8})", hf, "/srv/dl", nullptr, 4, {}},
        {"no token, fewer connections than the cap",
         R"({"url": ")" + hf + R"(", "connections": 2})",
         hf,
         "/srv/dl",
         nullptr,
         2,
         {}},
        {"cap 0: no cap",
         R"({"url": ")" + hf + R"(", "connections": 8})",
         hf,
         "/srv/dl",
         nullptr,
         8,
         {},
         "queued",
         0,
         "",
         0},
        {"cap below 0: no cap",
         R"({"url": ")" + hf + R"(", "connections": 8})",
         hf,
         "/srv/dl",
         nullptr,
         8,
         {},
         "queued",
         0,
         "",
         -3},
        {"storage word in the host, blank token: cap",
         R"({"url": "https://cdn-lfs.example.net/x", "connections": 8})",
         "https://cdn-lfs.example.net/x",
         "/srv/dl",
         nullptr,
         4,
         {},
         "queued",
         0,
         " \u3000"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Token and cap are set anew for every row, so one row's values cannot reach the next. The
        // tasks themselves stay, which the row count after the loop relies on.
        settings_value().hf_token = r.token;
        settings_value().hf_connection_cap = r.cap;
        auto id = add(r.opts);
        auto snap = mgr->snapshot(id);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->at("kind"), "http");
        EXPECT_EQ(snap->at("url"), r.url);
        EXPECT_EQ(snap->at("dir"), r.dir);
        // A plain task without a name reads as an empty text in the snapshot; a video task without
        // one reads as null, as the next table shows.
        EXPECT_EQ(snap->at("filename"), r.filename.is_null() ? json("") : r.filename);
        EXPECT_EQ(snap->at("connections"), r.connections);
        EXPECT_EQ(snap->at("status"), r.status);
        auto task = mgr->http_task(id);
        ASSERT_TRUE(task);
        // The headers are a list of pairs, so their order is compared too: the page's own in byte
        // order, then the added Authorization, even where it would sort before them, as with X-A.
        EXPECT_EQ(task->headers, r.headers);
        auto file_row = row(id);
        ASSERT_TRUE(file_row.is_object());
        EXPECT_EQ(file_row.at("url"), r.url);
        EXPECT_EQ(file_row.at("maxRate"), r.max_rate);
        EXPECT_EQ(file_row.at("connections"), r.connections);
        EXPECT_EQ(file_row.at("status"), r.status);
        // Authorization values are kept sealed in the file, never in the clear.
        auto const& file_headers = file_row.at("headers");
        EXPECT_EQ(file_headers.size(), r.headers.size());
        for (auto const& [k, v] : r.headers) {
            ASSERT_TRUE(file_headers.contains(k)) << k;
            // The name is compared without regard to case because a page may send AUTHORIZATION
            // itself, and that value has to be sealed just like the one built from the token.
            if (text::iequals_ascii(k, "authorization"))
                EXPECT_TRUE(platform::is_sealed(file_headers.at(k).get<std::string>()));
            else
                EXPECT_EQ(file_headers.at(k), v);
        }
    }
    // Searches the raw text, so a bearer value that ended up in some other field would be found as
    // well.
    EXPECT_EQ(tasks_file().find("Bearer"), std::string::npos);
    EXPECT_EQ(tasks_rows().size(), std::size(rows));
    // Without a desktop connected the manager announces nothing; tasks_add itself sends nothing either.
    EXPECT_TRUE(app->events().empty());
}

TEST_F(TaskCommandsTest, VideoPathTable) {
    struct Row {
        std::string name;
        std::string opts;
        std::string url;
        json filename;
        std::string selector;
    };
    // Streams, whether by kind or by a path ending in .m3u8 in any case, get a name ending in
    // .mp4: none gives video.mp4, clip gives clip.mp4, clip.mkv gives clip.mkv.mp4, and clip.MP4
    // is left alone. Video sites and the ytdlp kind keep the given name, or null. The selector is
    // trimmed, and a blank one falls back to bestvideo+bestaudio/best.
    Row const rows[] = {
        {"hls without a name", R"({"url": "http://127.0.0.1:9/live", "kind": "hls"})", "http://127.0.0.1:9/live",
         "video.mp4", "bestvideo+bestaudio/best"},
        {"hls: clip", R"({"url": "http://127.0.0.1:9/live", "kind": "hls", "filename": "clip"})",
         "http://127.0.0.1:9/live", "clip.mp4", "bestvideo+bestaudio/best"},
        {"hls: capital extension stays", R"({"url": "http://127.0.0.1:9/live", "kind": "hls", "filename": "clip.MP4"})",
         "http://127.0.0.1:9/live", "clip.MP4", "bestvideo+bestaudio/best"},
        {"dash: other extension", R"({"url": "http://127.0.0.1:9/m", "kind": "dash", "filename": "clip.mkv"})",
         "http://127.0.0.1:9/m", "clip.mkv.mp4", "bestvideo+bestaudio/best"},
        {"stream by its path", R"({"url": "127.0.0.1:9/a/INDEX.M3U8?x=.mp4", "formatSelector": "  best  "})",
         "https://127.0.0.1:9/a/INDEX.M3U8?x=.mp4", "video.mp4", "best"},
        {"video site keeps the page's name", R"({"url": "https://www.youtube.com/watch?v=abc", "filename": "My Clip",
          "formatSelector": " "})",
         "https://www.youtube.com/watch?v=abc", "My Clip", "bestvideo+bestaudio/best"},
        {"video site without a name", R"({"url": "youtu.be/abc"})", "https://youtu.be/abc", nullptr,
         "bestvideo+bestaudio/best"},
        {"ytdlp kind on any link", R"({"url": "http://127.0.0.1:9/page", "kind": "ytdlp", "formatSelector": "bv*"})",
         "http://127.0.0.1:9/page", nullptr, "bv*"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto id = add(r.opts);
        auto snap = mgr->snapshot(id);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->at("kind"), "ytdlp");
        EXPECT_EQ(snap->at("url"), r.url);
        EXPECT_EQ(snap->at("filename"), r.filename);
        EXPECT_EQ(snap->at("dir"), "/srv/dl");
        EXPECT_EQ(snap->at("status"), "queued");
        auto file_row = row(id);
        ASSERT_TRUE(file_row.is_object());
        EXPECT_EQ(file_row.at("formatSelector"), r.selector);
        EXPECT_EQ(file_row.at("url"), r.url);
    }
}

TEST_F(TaskCommandsTest, VideoOptionsReachTheTask) {
    // The title loses its outer blanks, while the cookie file, the header and the absolute folder
    // reach the task as given.
    auto id = add(R"({"url": "https://vimeo.com/1", "title": " A title ", "cookieFile": "/tmp/c.txt",
                     "headers": {"Referer": "https://vimeo.com/"}, "startPaused": true, "dir": "/v"})");
    auto task = mgr->ytdlp_task(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->cookie_file, "/tmp/c.txt");
    EXPECT_EQ(task->get_title(), "A title");
    EXPECT_EQ(task->headers, (Headers{{"Referer", "https://vimeo.com/"}}));
    EXPECT_EQ(task->dir, "/v");
    EXPECT_EQ(mgr->snapshot(id)->at("status"), "paused");
    EXPECT_EQ(mgr->snapshot(id)->at("title"), "A title");

    // Without a cookie file of its own, a YouTube link takes a fresh copy of the user's logged-in file.
    ok("yt_cookies_import_text", R"({"text": "SID=abc"})");
    auto yt = add(R"({"url": "https://www.youtube.com/watch?v=q"})");
    auto copy = mgr->ytdlp_task(yt)->cookie_file;
    ASSERT_TRUE(copy);
    // yt-dlp writes cookies back to the file it is given. A path of its own with equal content
    // lets a task do so without touching the saved login.
    EXPECT_NE(*copy, (sandbox.data_dir() / "yt-cookies.txt").string());
    EXPECT_EQ(sandbox.read(*copy), sandbox.read(sandbox.data_dir() / "yt-cookies.txt"));
    // Other sites get none.
    EXPECT_EQ(mgr->ytdlp_task(add(R"({"url": "https://vimeo.com/9"})"))->cookie_file, std::nullopt);
}

TEST_F(TaskCommandsTest, NoUsableUrlRejects) {
    // Option objects are read leniently, so a link that is missing, no text or blank after Unicode
    // trimming ends in one and the same message. An opts value that is no object simply has no
    // link.
    for (auto opts :
         {R"({"url": "  "})", R"({"url": 42})", R"({})", R"("http://a/b")", "null", R"({"url": "\u3000\u00a0"})"}) {
        SCOPED_TRACE(opts);
        EXPECT_EQ(rejected("tasks_add", std::string(R"({"opts": )") + opts + "}"), "请输入下载地址");
    }
    // The opts member itself is an argument: without it the call is rejected by its type.
    EXPECT_NE(rejected("tasks_add", "{}"), "请输入下载地址");
    EXPECT_TRUE(mgr->list_tasks().empty());
    // Refused calls cause no save either, so the task file was never created.
    EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir() / "tasks.json"));
}

// Only web links become downloads; any other scheme is refused at once instead of becoming a task
// that fails with the transfer's own words.
TEST_F(TaskCommandsTest, LinksOfOtherSchemesAreRefused) {
    for (auto url :
         {"javascript:alert(1)", " JavaScript:void(0)", "file:///etc/passwd", "ftp://127.0.0.1/a.zip",
          "data:text/plain,hi", "magnet:?xt=urn:btih:abc", "mailto:a@b.example", "about:blank", "ws://127.0.0.1:9/a",
          // The link is read with tabs and line breaks taken out and controls trimmed off, so the
          // scheme is too.
          "fi\tle:///etc/passwd", "java\r\nscript:alert(1)", "\x01file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        // Some links hold tabs, line breaks or control characters, which JSON text may not contain
        // raw; dumping an object escapes them.
        json opts = {{"url", url}};
        EXPECT_EQ(rejected("tasks_add", json{{"opts", opts}}.dump()), "只支持 http 和 https 链接");
        // The hls kind sends the link down the video route, so the scheme check has to hold there
        // as well.
        opts["kind"] = "hls";
        EXPECT_EQ(rejected("tasks_add", json{{"opts", opts}}.dump()), "只支持 http 和 https 链接");
        EXPECT_EQ(rejected("download_add", json{{"url", url}, {"dir", "/srv/dl"}}.dump()), "只支持 http 和 https 链接");
    }
    EXPECT_TRUE(mgr->list_tasks().empty());
    EXPECT_TRUE(app->events_named("task:update").empty());
    // These pass: a scheme in capitals, no scheme at all, and "ht\ttp", which reads as http once
    // the tab is taken out.
    for (auto url : {"HTTP://127.0.0.1:9/a", "https://127.0.0.1:9/b", "127.0.0.1:9/c", "ht\ttp://127.0.0.1:9/d"}) {
        SCOPED_TRACE(url);
        ok("download_add", json{{"url", url}, {"dir", "/srv/dl"}}.dump());
    }
}

TEST_F(TaskCommandsTest, DownloadAddTakesARelativeFolderUnderTheDefaultOne) {
    auto id = ok("download_add", R"({"url": "http://127.0.0.1:9/a", "dir": "sub"})").get<std::uint64_t>();
    EXPECT_EQ(mgr->snapshot(id)->at("dir"), "/srv/dl/sub");
    id = ok("download_add", R"({"url": "http://127.0.0.1:9/a", "dir": "/abs"})").get<std::uint64_t>();
    EXPECT_EQ(mgr->snapshot(id)->at("dir"), "/abs");
    // The video route puts a relative folder under the default one in the same way; here it is
    // read from the task itself.
    auto video = add(R"({"url": "https://vimeo.com/7", "dir": "clips"})");
    EXPECT_EQ(mgr->ytdlp_task(video)->dir, "/srv/dl/clips");
}

TEST_F(TaskCommandsTest, EmptyDefaultFolderTakesTheDownloadsFolder) {
    settings_value().default_dir = "";
    auto id = add(R"({"url": "http://127.0.0.1:9/a"})");
    EXPECT_EQ(mgr->snapshot(id)->at("dir"), sandbox.downloads().string());
    EXPECT_EQ(ok("default_download_dir"), sandbox.downloads().string());
    // A folder with outer blanks is not empty and is used as it stands. The dir option of
    // tasks_add differs: there " /d " becomes /d.
    settings_value().default_dir = " /spaced ";
    EXPECT_EQ(ok("default_download_dir"), " /spaced ");
}

TEST_F(TaskCommandsTest, RemovalAnnouncesAndClosesTheProgressWindow) {
    auto id = add(R"({"url": "http://127.0.0.1:9/a", "startPaused": true})");
    app->add_window("progress-" + std::to_string(id));
    // A second progress window whose number is not the removed id shows that one window is closed
    // by its full name, not all that share the prefix.
    app->add_window("progress-999");
    EXPECT_EQ(ok("download_remove", R"({"id": )" + std::to_string(id) + R"(, "deleteFile": false})"), nullptr);
    EXPECT_FALSE(mgr->snapshot(id));
    EXPECT_FALSE(app->has_window("progress-" + std::to_string(id)));
    EXPECT_TRUE(app->has_window("progress-999"));
    EXPECT_EQ(tasks_file(), "[]");

    // An id that no task has is still announced.
    EXPECT_EQ(ok("download_remove", R"({"id": 424242, "deleteFile": true})"), nullptr);
    auto removed = app->events_named("task:remove");
    ASSERT_EQ(removed.size(), 2u);
    // The first event carries the id and nothing else, so a page has to drop its row by that
    // alone.
    EXPECT_EQ(removed[0].payload, json({{"id", id}}));
    EXPECT_EQ(removed[1].payload.dump(), R"({"id":424242})");
}

TEST_F(TaskCommandsTest, RemoveAllClosesWindowsAndSendsNoRemoval) {
    // An empty list is no error: the call answers as usual and no event goes out.
    EXPECT_EQ(ok("tasks_remove_all", R"({"deleteFile": false})"), nullptr);
    EXPECT_TRUE(app->events().empty());

    auto dir = sandbox.make_dir("out");
    // The file is there before the task that names it. As deleteFile is false, it has to outlast
    // the removal.
    sandbox.write(dir / "keep.bin", "x");
    auto a = add(R"({"url": "http://127.0.0.1:9/a", "startPaused": true, "filename": "keep.bin", "dir": ")" +
                 dir.string() + "\"}");
    auto v = add(R"({"url": "https://vimeo.com/2", "startPaused": true})");
    auto b = add(R"({"url": "http://127.0.0.1:9/b", "startPaused": true})");
    for (auto id : {a, v, b}) app->add_window("progress-" + std::to_string(id));
    app->add_window("main");

    rejected("tasks_remove_all", "{}");
    EXPECT_EQ(ok("tasks_remove_all", R"({"deleteFile": false})"), nullptr);
    EXPECT_TRUE(mgr->list_tasks().empty());
    // The windows of all three tasks have closed, plain and video alike, while the main window has
    // no task and stays.
    EXPECT_EQ(app->open_windows(), std::set<std::string>{"main"});
    EXPECT_TRUE(app->events_named("task:remove").empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.bin"));
    EXPECT_EQ(tasks_file(), "[]");
}

TEST_F(TaskCommandsTest, RemoveAllWithFilesDeletesWhatTheTasksMade) {
    auto dir = sandbox.make_dir("out");
    // A plain task keeps its partial data beside the target under the added ending .vldpart. The
    // other kind gets a work folder with the task's id in its name, here the one for task 4 made
    // below.
    for (auto name : {"page.bin", "page.bin.vldpart", "half.bin", "half.bin.vldpart", "clip.mp4", "other.mp4"})
        sandbox.write(dir / name, "x");
    sandbox.write(dir / ".velodra-4" / "next.mp4.part", "x");
    auto d = dir.string();
    // Restoring from a written file gives finished tasks without any transfer. Each kind comes
    // once as done and once as paused, since the status has a say in which files belong to the
    // task.
    sandbox.write(sandbox.data_dir() / "tasks.json",
                  R"([{"id": 1, "kind": "http", "url": "http://127.0.0.1:9/page.bin", "dir": ")" + d +
                      R"(", "filename": "page.bin", "status": "done"},
 {"id": 2, "kind": "http", "url": "http://127.0.0.1:9/half.bin", "dir": ")" +
                      d +
                      R"(", "filename": "half.bin", "status": "paused"},
 {"id": 3, "kind": "ytdlp", "url": "https://vimeo.com/3", "dir": ")" +
                      d +
                      R"(", "filename": "clip.mp4", "savedName": "clip.mp4", "status": "done"},
 {"id": 4, "kind": "ytdlp", "url": "https://vimeo.com/4", "dir": ")" +
                      d + R"(", "filename": "other.mp4", "savedName": "other.mp4", "status": "paused"}])");
    // Reads the file written above, so it has to come after the write and before the removal.
    mgr->restore_tasks();
    ASSERT_EQ(mgr->list_tasks().size(), 4u);

    EXPECT_EQ(ok("tasks_remove_all", R"({"deleteFile": true})"), nullptr);
    EXPECT_TRUE(mgr->list_tasks().empty());
    // A set makes the check independent of the order in which the directory is listed. It holds
    // folders too, so the work folder of task 4 has to be gone as well.
    std::set<std::string> left;
    for (auto const& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
    // The paused video task never made "other.mp4": that file is someone else's.
    EXPECT_EQ(left, std::set<std::string>{"other.mp4"});
}

TEST_F(TaskCommandsTest, PauseAndResume) {
    auto id = add(R"({"url": "http://127.0.0.1:9/a"})");
    // An id without a task is no error for pausing or resuming; both answer null as they do for a
    // real one.
    EXPECT_EQ(ok("download_pause", R"({"id": 777})"), nullptr);
    EXPECT_EQ(ok("download_resume", R"({"id": 777})"), nullptr);
    EXPECT_EQ(ok("download_pause", R"({"id": )" + std::to_string(id) + "}"), nullptr);
    EXPECT_EQ(row(id).at("status"), "paused");
    EXPECT_EQ(ok("download_resume", R"({"id": )" + std::to_string(id) + "}"), nullptr);
    // A resumed task goes back to the queue and stays there, because nothing is scheduled while no
    // desktop is connected.
    EXPECT_EQ(mgr->snapshot(id)->at("status"), "queued");
}

TEST_F(TaskCommandsTest, ListIsSortedById) {
    // The kinds alternate on purpose of the check: a list made of all plain tasks followed by all
    // video tasks would put the second plain one too early.
    auto a = add(R"({"url": "http://127.0.0.1:9/a"})");
    auto v = add(R"({"url": "https://vimeo.com/3"})");
    auto b = add(R"({"url": "http://127.0.0.1:9/b"})");
    auto list = ok("download_list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("id"), a);
    EXPECT_EQ(list[1].at("id"), v);
    EXPECT_EQ(list[1].at("kind"), "ytdlp");
    EXPECT_EQ(list[2].at("id"), b);
}

TEST_F(TaskCommandsTest, LinkAndToolAnswers) {
    struct Row {
        char const* url;
        bool want;
    };
    // The ending counts in the path alone. a.m3u8#x is a stream in spite of its fragment, but
    // a?b.m3u8 has the ending in its query. notyoutube.com only ends in the letters of the site's
    // name and is no part of it.
    Row const rows[] = {{"https://www.youtube.com/watch?v=1", true}, {"youtu.be/x", true},
                        {"http://127.0.0.1/a/b.mpd", true},          {"http://127.0.0.1/a.m3u8#x", true},
                        {"http://127.0.0.1/a?b.m3u8", false},        {"https://example.org/file.zip", false},
                        {"https://notyoutube.com/x", false}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(ok("is_ytdlp", std::string(R"({"url": ")") + r.url + "\"}"), r.want);
    }
    rejected("is_ytdlp", R"({"url": null})");

    EXPECT_EQ(ok("kernel_ready"), false);
    auto bin = sandbox.data_dir() / "bin";
    // Readiness takes both tools: with yt-dlp alone the answer stays false, and adding ffmpeg
    // turns it to true. One-line scripts are enough for this check.
    sandbox.write(bin / "yt-dlp" / "yt-dlp_linux", "#!/bin/sh\n");
    EXPECT_EQ(ok("kernel_ready"), false);
    sandbox.write(bin / "ffmpeg", "#!/bin/sh\n");
    EXPECT_EQ(ok("kernel_ready"), true);

    // The choice is trimmed and its number becomes the height limit, so " 720p " gives
    // height<=720. The parts between slashes are tried in turn, ending with plain best if nothing
    // fits the limit.
    EXPECT_EQ(ok("ytdlp_build_selector", R"({"choice": " 720p "})"),
              "bestvideo[height<=720]+bestaudio/best[height<=720]/best");
    EXPECT_EQ(ok("ytdlp_build_selector", R"({"choice": ""})"), "bestvideo+bestaudio/best");
    rejected("ytdlp_build_selector", R"({"choice": 720})");
    EXPECT_EQ(ok("app_version").dump(), R"("5.0.2")");
}

TEST_F(TaskCommandsTest, QuitSavesAndExitsWithZero) {
    auto id = add(R"({"url": "http://127.0.0.1:9/a", "startPaused": true})");
    // With the old file gone, the row read at the end can only come from a later save.
    std::filesystem::remove(sandbox.data_dir() / "tasks.json");
    // Force a fresh text so the save is observable.
    mgr->http_task(id)->set_error(std::string("x"));
    EXPECT_EQ(ok("app_quit"), nullptr);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(row(id).at("error"), "x");
}

// An add is answered once the list that holds it is on disk, so a crash right after the answer keeps it.
TEST_F(TaskCommandsTest, AnAnsweredAddIsAlreadyInTheTaskFile) {
    auto const file = sandbox.data_dir() / "tasks.json";
    std::set<std::uint64_t> answered;
    int missing = 0;
    // Each round uses three ways in: download_add, a plain link in tasks_add and a video link in
    // tasks_add. Repeating them gives an answer that runs ahead of its write many chances to show.
    for (int i = 0; i < 60; ++i) {
        auto n = std::to_string(i);
        answered.insert(
            ok("download_add", R"({"url": "http://127.0.0.1:9/d)" + n + R"(", "dir": "/tmp"})").get<std::uint64_t>());
        answered.insert(add(R"({"url": "http://127.0.0.1:9/t)" + n + R"(", "startPaused": true})"));
        answered.insert(add(R"({"url": "https://www.youtube.com/watch?v=v)" + n + R"("})"));
        // Read at once, as a process killed now would leave it: no wait for the saver.
        std::set<std::uint64_t> saved;
        // A file that cannot be parsed leaves the set empty, so a half-written list shows up as
        // missing ids instead of being passed over.
        if (auto doc = read_json(sandbox.read(file)))
            for (auto const& r : doc->value) saved.insert(manager::task_id_of(r));
        // Every id answered so far is looked up again, not just the newest three, so a later save
        // that loses an older task is caught. count() is 0 or 1 for a set, so each absent id adds
        // one.
        for (auto id : answered) missing += !saved.count(id);
    }
    EXPECT_EQ(missing, 0);
}

// The windows' event loop does not wait for the write: an add returns while its save is held and
// is answered after it; adds that come in meanwhile keep their order, and a refused one is answered at once.
TEST_F(TaskCommandsTest, AnAddReturnsBeforeItsSaveAndIsAnsweredAfterIt) {
    // Shared by the test and the thread that saves: held reports that a save has been entered,
    // open lets it go on. It lives in a shared pointer because the hook keeps its own reference
    // and may still be called after the test's locals are gone.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    mgr->set_save_hook([gate] {
        std::unique_lock lock(gate->m);
        gate->held = true;
        gate->cv.notify_all();
        // The wait releases the mutex, so the test can look at held and set open meanwhile. Once
        // open is true the predicate holds at once, and later saves pass without stopping.
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    // The calls go out on a thread of their own, so a calling thread held by the save is seen, not hung on.
    std::vector<std::shared_ptr<PageAnswer>> adds;
    auto sent = std::async(std::launch::async, [&] {
        adds.push_back(send("download_add", R"({"url": "http://127.0.0.1:9/a", "dir": "/tmp"})"));
        adds.push_back(send("tasks_add", R"({"opts": {"url": "http://127.0.0.1:9/b", "startPaused": true}})"));
        adds.push_back(send("tasks_add", R"({"opts": {"url": "https://www.youtube.com/watch?v=1"}})"));
    });
    // A time limit turns a blocked caller into a failed expectation instead of a hang. The result
    // is only stored for now: leaving the test while the gate is shut would wait forever, as the
    // destructor of a future from std::async waits for its thread.
    bool returned = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    bool held = false;
    {
        std::unique_lock lock(gate->m);
        held = gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->held; });
    }
    int early = 0;
    bool refused_at_once = false;
    // The list of adds may be read only if the sending thread is done; otherwise it could still be
    // growing it. A ready future also makes that thread's writes visible here.
    if (returned) {
        for (auto const& a : adds) early += a->answered();
        // A refused link adds no task and so has no save to wait for, which lets its answer come
        // while the gate is still shut.
        refused_at_once = send("download_add", R"({"url": "ftp://127.0.0.1:9/c", "dir": "/tmp"})")->answered();
    }
    {
        // Setting open under the mutex keeps the saver from missing the wake-up between testing
        // the predicate and going to sleep.
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    sent.wait();
    EXPECT_TRUE(returned) << "the calling thread waited for the save";
    EXPECT_TRUE(held);
    EXPECT_EQ(early, 0);
    EXPECT_TRUE(refused_at_once);

    std::vector<std::uint64_t> ids;
    for (auto const& a : adds) {
        ASSERT_TRUE(a->wait());
        // The answer may be filled in by another thread, so its fields are read under its own
        // mutex.
        std::lock_guard lock(a->m);
        EXPECT_TRUE(a->ok) << a->value.dump();
        EXPECT_EQ(a->answers, 1);
        ids.push_back(a->value.get<std::uint64_t>());
    }
    // The ids follow the order of the calls, and one count serves both kinds: the video task sent
    // last gets 3.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
    // Read as soon as the answers are in, without waiting for the saver.
    std::set<std::uint64_t> saved;
    if (auto doc = read_json(sandbox.read(sandbox.data_dir() / "tasks.json")))
        for (auto const& r : doc->value) saved.insert(manager::task_id_of(r));
    EXPECT_EQ(saved, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST_F(TaskCommandsTest, NoIdLeftRejectsTheAdd) {
    // This id is 2^64 - 1, the largest there is. Counting on from it would wrap to 0, so after the
    // restore an add has to fail.
    sandbox.write(sandbox.data_dir() / "tasks.json", R"([{"id":18446744073709551615,"url":"http://127.0.0.1:9/a"}])");
    mgr->restore_tasks();
    std::string const text = "任务编号已用尽，无法添加新任务";
    // Both routes of tasks_add and the strict download_add have to report the same text, so a page
    // meets one message whichever way it adds.
    EXPECT_EQ(rejected("tasks_add", R"({"opts": {"url": "http://127.0.0.1:9/b"}})"), text);
    EXPECT_EQ(rejected("tasks_add", R"({"opts": {"url": "https://www.youtube.com/watch?v=1"}})"), text);
    EXPECT_EQ(rejected("download_add", R"({"url": "http://127.0.0.1:9/c", "dir": "/tmp"})"), text);
    auto list = ok("download_list");
    // The restored task is still listed, and none of the three failed adds left an entry beside
    // it.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("url"), "http://127.0.0.1:9/a");
}

}  // namespace
}  // namespace vld::test
