/*
 * Drives a Manager through its saved task list, tasks.json, in a sandbox folder. The restore tests
 * write a file by hand, start a manager on it and check which tasks, ids and fields come back, and
 * whether a file that could not be taken in full is moved to a tasks.json.corrupt- copy. The save
 * tests go the other way: they add or change tasks, save, and read the file back. Adding a task
 * returns before its row is on disk, so a test either calls wait_saved or ends the manager before
 * it relies on the file, while save_tasks has written by the time it returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "core/base/json.h"
#include "core/engine/naming.h"
#include "core/engine/rate_limiter.h"
#include "core/manager/manager.h"
#include "platform/secret_store.h"
#include "tests/core/manager/task_file_writes.h"
#include "tests/support/odd_files.h"
#include "tests/support/sandbox.h"

namespace vld::manager {
namespace {

// Each test gets its own sandbox, and the managers it makes share that one data folder. A second
// manager therefore sees what the first one left, which the tests that restart rely on.
class TaskFileTest : public test::SandboxTest {
protected:
    std::filesystem::path file() const { return sandbox.data_dir() / "tasks.json"; }
    // The text goes to disk before the manager exists, and restore_tasks is called once, before
    // any task is added. The caller owns the manager, and its destruction can write the file once
    // more.
    std::unique_ptr<Manager> restore(std::string const& text) {
        sandbox.write(file(), text);
        auto m = std::make_unique<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
        m->restore_tasks();
        return m;
    }
    // Restores nothing, so the manager starts with no tasks even when a file is there; a test that
    // wants the file read calls restore_tasks itself.
    std::unique_ptr<Manager> fresh() {
        return std::make_unique<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    }
    // Gives bare names, so callers join them to the data folder again. The folder has to exist,
    // since directory_iterator throws on a missing one.
    std::vector<std::string> corrupt_files() const {
        std::vector<std::string> out;
        for (auto const& e : std::filesystem::directory_iterator(sandbox.data_dir()))
            if (e.path().filename().string().starts_with("tasks.json.corrupt-")) out.push_back(e.path().filename());
        return out;
    }
};

// Rows without a usable URL are dropped: the empty one, the one with no url member and the bare
// string. The first row with id 5 keeps it; the second 5, the 0 and the missing id then take 6, 7
// and 8 in file order. The list comes out sorted by id, so the last row, with id 2, leads.
TEST_F(TaskFileTest, IdsRepairedInOrder) {
    auto m = restore(R"([{"id":5,"url":"http://a/1"},{"id":5,"url":"http://a/2"},{"id":0,"url":"http://a/3"},)"
                     R"({"url":"http://a/4"},{"id":3,"url":""},{"id":4},"text",{"id":2,"url":"http://a/5"}])");
    auto list = m->list_tasks();
    std::vector<std::uint64_t> ids;
    std::vector<std::string> urls;
    for (auto const& t : list) {
        ids.push_back(t["id"]);
        urls.push_back(t["url"]);
    }
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 5, 6, 7, 8}));
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a/5", "http://a/1", "http://a/2", "http://a/3", "http://a/4"}));
    // The next id follows the largest one given out in the repair, 8, and does not fill the gaps
    // at 1, 3 and 4.
    EXPECT_EQ(m->add_http({.url = "http://a/6", .dir = "/tmp", .start_paused = true}), 9u);
}

// A restored task does not start by itself: rows saved as downloading or queued come back paused.
// Done and error stay as they were, and an error text survives on the failed row but not on the
// done one.
TEST_F(TaskFileTest, StatusesAndFieldsComeBack) {
    auto m = restore(R"([
      {"id":1,"url":"http://a/1","status":"downloading","total":1000,"downloaded":400,"filename":"a.bin","dir":"/d"},
      {"id":2,"url":"http://a/2","status":"error","error":"HTTP 404"},
      {"id":3,"url":"http://a/3","status":"done","error":"ignored"},
      {"id":4,"url":"http://a/4","status":"queued","connections":4294967297,"maxRate":2048},
      {"id":5,"url":"http://a/5","status":"merging","connections":0},
      {"id":6,"url":"http://a/6","status":"paused","connections":500,"filename":"../../x"}
    ])");
    auto s1 = *m->snapshot(1);
    EXPECT_EQ(s1["status"], "paused");
    EXPECT_EQ(s1["total"], 1000);
    EXPECT_EQ(s1["downloaded"], 400);
    // Progress is worked out from the row's two counts, 400 / 1000, as the row itself has no
    // progress member.
    EXPECT_EQ(s1["progress"], 0.4);
    // The path is built from dir and filename; the row holds no filepath.
    EXPECT_EQ(s1["filepath"], "/d/a.bin");
    EXPECT_EQ((*m->snapshot(2))["status"], "error");
    EXPECT_EQ((*m->snapshot(2))["error"], "HTTP 404");
    EXPECT_EQ((*m->snapshot(3))["status"], "done");
    EXPECT_EQ((*m->snapshot(3))["error"], nullptr);
    EXPECT_EQ((*m->snapshot(4))["status"], "paused");
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1.
    EXPECT_EQ(m->http_task(4)->connections, 1u);  // only the low 32 bits count
    EXPECT_EQ(m->http_task(4)->max_rate(), 2048u);
    // A saved rate has to bring its limiter back too; the field alone would show a limit that
    // nothing applies.
    ASSERT_TRUE(m->http_task(4)->limiter);
    EXPECT_EQ(m->http_task(4)->limiter->rate(), 2048u);
    // Connections are held between 1 and 64: 0 is raised to 1 here, and 500 in the next row is
    // lowered to 64.
    EXPECT_EQ(m->http_task(5)->connections, 1u);
    EXPECT_EQ(m->http_task(6)->connections, 64u);
    // A name read from the file must not lead out of the task's folder, so "../../x" may not keep
    // its slashes.
    EXPECT_EQ(m->http_task(6)->get_filename().find('/'), std::string::npos);
}

// The kinds hls, ytdlp and dash all end up as the same type of task, and the first reports itself
// as ytdlp from then on. A row without a formatSelector gets the default one.
TEST_F(TaskFileTest, StreamKindsBecomeVideoTasks) {
    auto m = restore(R"([
      {"id":1,"kind":"hls","url":"http://a/x.m3u8","dir":"/d","status":"downloading","title":"T","progress":0.25},
      {"id":2,"kind":"ytdlp","url":"http://a/v","filename":"f.mp4","formatSelector":"best","status":"done"},
      {"id":3,"kind":"dash","url":"http://a/m.mpd","filename":"f.mp4","savedName":null,"status":"error","error":"e"}
    ])");
    auto v1 = m->ytdlp_task(1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->format_selector, "bestvideo+bestaudio/best");
    auto s1 = *m->snapshot(1);
    EXPECT_EQ(s1["kind"], "ytdlp");
    EXPECT_EQ(s1["status"], "paused");
    EXPECT_EQ(s1["title"], "T");
    // Unlike the HTTP row with its byte counts, this row has none, so the saved fraction itself
    // has to be kept.
    EXPECT_EQ(s1["progress"], 0.25);
    EXPECT_EQ(m->ytdlp_task(2)->format_selector, "best");
    EXPECT_EQ(m->ytdlp_task(2)->get_filename(), "f.mp4");
    EXPECT_EQ((*m->snapshot(2))["status"], "done");
    // A savedName member, even null, wins over the file name.
    EXPECT_FALSE(m->ytdlp_task(3)->get_filename().has_value());
    EXPECT_EQ(m->ytdlp_task(3)->get_error(), "e");
}

// Two marks in a row are skipped, not just one, and a file that starts this way does not count as
// damaged.
TEST_F(TaskFileTest, ByteOrderMarksAreSkipped) {
    auto m = restore("\xEF\xBB\xBF\xEF\xBB\xBF[{\"id\":3,\"url\":\"http://a/1\"}]");
    EXPECT_EQ(m->list_tasks().size(), 1u);
    EXPECT_TRUE(corrupt_files().empty());
}

// None of these texts yields a task: an object in place of the list, a list cut off after a
// number, two lists in a row, and an unclosed object with a repeated key. The file is moved, not
// copied, so nothing is left under its old name, and ids start again at 1.
TEST_F(TaskFileTest, DamagedFilesAreSetAside) {
    for (std::string text : {"{}", "[1,", "[] []", "{\"a\":1,\"a\":2"}) {
        SCOPED_TRACE(text);
        auto m = restore(text);
        EXPECT_TRUE(m->list_tasks().empty());
        EXPECT_FALSE(std::filesystem::exists(file()));
        auto aside = corrupt_files();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(sandbox.read(sandbox.data_dir() / aside[0]), text);
        // Each round expects exactly one copy, so this one has to go before the next text is
        // tried.
        std::filesystem::remove(sandbox.data_dir() / aside[0]);
        EXPECT_EQ(m->add_http({.url = "http://a/1", .dir = "/tmp", .start_paused = true}), 1u);
    }
}

// An empty list and a missing file are both normal starts: neither leaves a copy behind, and the
// empty list stays on disk byte for byte.
TEST_F(TaskFileTest, AnEmptyListStartsEmptyInPlace) {
    auto m = restore("[]");
    EXPECT_TRUE(m->list_tasks().empty());
    EXPECT_TRUE(corrupt_files().empty());
    EXPECT_EQ(sandbox.read(file()), "[]");
    EXPECT_EQ(m->add_http({.url = "http://a/1", .dir = "/tmp", .start_paused = true}), 1u);
    auto none = fresh();
    std::filesystem::remove(file());
    none->restore_tasks();
    EXPECT_TRUE(none->list_tasks().empty());
    EXPECT_TRUE(corrupt_files().empty());
}

// Damage costs the rows it touches, not the whole list. Brackets, braces and commas inside
// strings, as in "x]},{", must not be taken for the end of a row, and an escaped quote must not
// end its string.
TEST_F(TaskFileTest, TheRowsThatReadComeBackAndTheFileIsKept) {
    struct Row {
        std::string name;
        std::string text;
        std::vector<std::uint64_t> ids;
    };
    // In the second case the bad byte stands before the comma, so it spoils the stretch that holds
    // row 1, and only row 2 comes back.
    Row const rows[] = {
        {"an invalid byte in one row",
         "[{\"id\":1,\"url\":\"http://a/1\",\"error\":\"x]},{\"},"
         "{\"id\":2,\"url\":\"http://a/2\",\"filename\":\"\xff.bin\"},{\"id\":3,\"url\":\"http://a/3\"}]",
         {1, 3}},
        {"an invalid byte between rows",
         "[{\"id\":1,\"url\":\"http://a/1\"}\xff,{\"id\":2,\"url\":\"http://a/2\"}]",
         {2}},
        {"cut off in the third row",
         R"([{"id":1,"url":"http://a/1"},{"id":2,"url":"http://a/2","headers":{"X":"[{\""}},{"id":3,"url":"http)",
         {1, 2}},
        {"a broken row between good ones",
         R"([{"id":1,"url":"http://a/1"}, {"id":2,"url":} , {"id":3,"url":"http://a/3"}])",
         {1, 3}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = restore(r.text);
        std::vector<std::uint64_t> ids;
        for (auto const& t : m->list_tasks()) ids.push_back(t["id"]);
        EXPECT_EQ(ids, r.ids);
        auto aside = corrupt_files();
        ASSERT_EQ(aside.size(), 1u);
        // The copy holds the whole original text, so the rows that were lost can still be found
        // there.
        EXPECT_EQ(sandbox.read(sandbox.data_dir() / aside[0]), r.text);
        // The next save writes the rows that came back; the copy stays as it was.
        m->save_tasks();
        auto saved = read_json(sandbox.read(file()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->value.size(), r.ids.size());
        EXPECT_EQ(sandbox.read(sandbox.data_dir() / aside[0]), r.text);
        // Numbering goes on from the last row that came back: after {1, 3} the new task is 4,
        // while after the cut-off file, with {1, 2}, it is 3, the id the lost row had.
        EXPECT_EQ(m->add_http({.url = "http://a/new", .dir = "/tmp", .start_paused = true}), r.ids.back() + 1);
        std::filesystem::remove(sandbox.data_dir() / aside[0]);
    }
}

TEST_F(TaskFileTest, AFileThatCannotBeReadIsSetAsideNotOverwritten) {
    // A folder with something in it stands where the file should be. It cannot be read as a file,
    // and a rename of a file onto it would fail, so saves work only once it has been moved away.
    std::filesystem::create_directories(file() / "inside");
    auto m = fresh();
    m->restore_tasks();
    EXPECT_TRUE(m->list_tasks().empty());
    auto aside = corrupt_files();
    ASSERT_EQ(aside.size(), 1u);
    // The folder is moved with its contents, not emptied or deleted.
    EXPECT_TRUE(std::filesystem::exists(sandbox.data_dir() / aside[0] / "inside"));
    m->add_http({.url = "http://a/1", .dir = "/tmp", .start_paused = true});
    m->wait_saved();
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
}

// The largest id is 2^64 - 1, and one more would wrap to 0, the value an add returns when it added
// nothing. Adds of both kinds have to refuse instead of wrapping.
TEST_F(TaskFileTest, IdsNeverWrapPastTheLargest) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    {
        auto m = restore(R"([{"id":18446744073709551615,"url":"http://a/max"},{"id":1,"url":"http://a/1"}])");
        // No id is left above the largest: nothing is added, and task 1 stays as it was.
        EXPECT_EQ(m->add_http({.url = "http://a/new", .dir = "/tmp", .start_paused = true}), 0u);
        EXPECT_EQ(m->add_ytdlp(
                      {.url = "https://v.invalid/x", .dir = "/tmp", .format_selector = "best", .start_paused = true}),
                  0u);
        auto list = m->list_tasks();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]["id"], 1u);
        EXPECT_EQ(list[0]["url"], "http://a/1");
        EXPECT_EQ(list[1]["id"], kMax);
        EXPECT_EQ(list[1]["url"], "http://a/max");
        // The rows themselves are fine here, so a list that is full at the top is no reason to set
        // the file aside.
        EXPECT_TRUE(corrupt_files().empty());
    }
    // A row that would need an id past the largest stays in the copy instead of becoming task 0.
    auto text = std::string(R"([{"id":18446744073709551615,"url":"http://a/max"},{"url":"http://a/noid"},)") +
                R"({"id":1,"url":"http://a/1"}])";
    auto m = restore(text);
    std::vector<std::uint64_t> ids;
    for (auto const& t : m->list_tasks()) ids.push_back(t["id"]);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, kMax}));
    auto aside = corrupt_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(sandbox.read(sandbox.data_dir() / aside[0]), text);
}

// A task that may still write its file keeps the name reserved after a restart, and that includes
// a failed one. None of the three files exists in the folder, so the answers come from the
// restored rows alone.
TEST_F(TaskFileTest, OnlyUnfinishedRowsHoldTheirNames) {
    auto dir = sandbox.make_dir("dl");
    auto m =
        restore(R"([{"id":1,"url":"http://a/one.bin","filename":"one.bin","status":"done","dir":")" + dir.string() +
                R"("},{"id":2,"url":"http://a/two.bin","filename":"two.bin","status":"paused","dir":")" + dir.string() +
                R"("},{"id":3,"url":"http://a/three.bin","filename":"three.bin","status":"error","dir":")" +
                dir.string() + R"("}])");
    EXPECT_FALSE(engine::name_taken(dir, "one.bin"));
    EXPECT_TRUE(engine::name_taken(dir, "two.bin"));
    EXPECT_TRUE(engine::name_taken(dir, "three.bin"));
}

TEST_F(TaskFileTest, RestoredLinksTakeTheirNormalForm) {
    auto m =
        restore(R"([{"id":1,"url":"http://a/报告 2024.pdf"},{"id":2,"kind":"ytdlp","url":"https://v.invalid/a b"}])");
    // The three UTF-8 bytes of each Chinese character and the space become percent escapes. The
    // video link in the next check keeps its space: it stays as written.
    EXPECT_EQ(m->http_task(1)->url_initial, "http://a/%E6%8A%A5%E5%91%8A%202024.pdf");
    EXPECT_EQ(m->ytdlp_task(2)->source_url, "https://v.invalid/a b");
}

// Pins the exact text of the file: keys in sorted order, two spaces of indent, and null for an
// unknown total. A JSON object holds one value for each name, so of the two X-A headers the last,
// "2", is kept.
TEST_F(TaskFileTest, RowsArePrettySortedAndPrivate) {
    auto m = fresh();
    m->add_http({.url = "http://a/f?x=1",
                 .dir = "/d",
                 .headers = {{"Referer", "http://r/"}, {"X-A", "1"}, {"X-A", "2"}},
                 .filename = "f.bin",
                 .connections = 4,
                 .max_rate = 1024,
                 .start_paused = true});
    // A speed means nothing after a restart, so the row must show 0 although the live task says
    // 777.
    m->http_task(1)->speed.store(777);
    m->save_tasks();
    m->wait_saved();
    EXPECT_EQ(sandbox.read(file()), R"([
  {
    "connections": 4,
    "dir": "/d",
    "downloaded": 0,
    "error": null,
    "filename": "f.bin",
    "filepath": "/d/f.bin",
    "headers": {
      "Referer": "http://r/",
      "X-A": "2"
    },
    "id": 1,
    "kind": "http",
    "maxRate": 1024,
    "progress": 0.0,
    "segments": [],
    "speed": 0,
    "status": "paused",
    "total": null,
    "url": "http://a/f?x=1"
  }
])");
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits. The file can hold headers and links, so nobody but its
    // owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // There is no wait after this call: a removal has reached the disk by the time it returns.
    m->remove_task(1, false);
    EXPECT_EQ(sandbox.read(file()), "[]");
}

TEST_F(TaskFileTest, AnUnchangedListIsWrittenOnce) {
    auto m = fresh();
    m->add_http({.url = "http://a/1", .dir = "/tmp", .start_paused = true});
    m->wait_saved();
    ASSERT_TRUE(std::filesystem::exists(file()));
    // With the file gone, a write shows as its return. Saving again, or pausing a task that is
    // already paused, changes no row and must write nothing; the error set afterwards does change
    // one.
    std::filesystem::remove(file());
    m->save_tasks();
    m->pause_task(1);
    EXPECT_FALSE(std::filesystem::exists(file()));
    m->http_task(1)->set_error(std::string("x"));
    m->save_tasks();
    EXPECT_TRUE(std::filesystem::exists(file()));
}

// No wait_saved here: ending the manager has to write what is still pending, or the last of the
// 200 adds would be lost.
TEST_F(TaskFileTest, TheLastAddsAreSavedWhenTheManagerEnds) {
    auto m = fresh();
    for (int i = 1; i <= 200; ++i)
        m->add_http({.url = "http://a/" + std::to_string(i), .dir = "/tmp", .start_paused = true});
    m.reset();
    auto rows = read_json(sandbox.read(file()));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->value.size(), 200u);
    EXPECT_EQ(rows->value.back()["url"], "http://a/200");
}

TEST_F(TaskFileTest, ABurstOfAddsSharesOneWrite) {
    auto m = fresh();
    // The watch has to be in place before the first add, or early writes would go uncounted.
    test::TaskFileWrites writes(sandbox.data_dir());
    ASSERT_TRUE(writes.ok());
    for (int i = 1; i <= 500; ++i)
        m->add_http({.url = "http://a/" + std::to_string(i), .dir = "/tmp", .start_paused = true});
    m->wait_saved();
    auto rows = read_json(sandbox.read(file()));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->value.size(), 500u);
    // One write for each add would make 500; a handful shows that adds arriving close together are
    // gathered.
    EXPECT_LE(writes.take(), 5);
}

// Whoever waits after an add finds it in the file, also while other threads add and wait; adds
// that come in while a save is written share the next one.
TEST_F(TaskFileTest, AWaitEndsOnlyOnceTheAddIsWritten) {
    auto m = fresh();
    test::TaskFileWrites writes(sandbox.data_dir());
    ASSERT_TRUE(writes.ok());
    // The threads only count their misses, and the check is made once they have all been joined.
    std::atomic<int> missing{0};
    std::vector<std::thread> adders;
    for (int a = 0; a < 8; ++a) {
        adders.emplace_back([&, a] {
            for (int i = 0; i < 25; ++i) {
                auto id = m->add_http({.url = "http://a/" + std::to_string(a) + "/" + std::to_string(i),
                                       .dir = "/tmp",
                                       .start_paused = true});
                m->wait_saved();
                // A save replaces the file whole, so this read gets a complete list even while
                // other threads cause more saves. Their rows may be in it too, hence the search by
                // id.
                auto rows = read_json(sandbox.read(file()));
                bool found = false;
                if (rows) {
                    for (auto const& r : rows->value) found = found || task_id_of(r) == id;
                }
                if (!found) ++missing;
            }
        });
    }
    for (auto& t : adders) t.join();
    EXPECT_EQ(missing.load(), 0);
    // With 200 adds each waited for, fewer than 200 writes means that some waiters were served by
    // the same save.
    EXPECT_LT(writes.take(), 8 * 25);
}

// A callback waiting for a save runs once, after the save that holds its add, also when the manager
// goes away meanwhile; with nothing left to write it runs at once.
TEST_F(TaskFileTest, ASaveCallbackRunsOnceAfterItsSaveAlsoAtShutdown) {
    auto m = fresh();
    int at_once = 0;
    // The plain int is checked right after the call, so the callback has to run inside when_saved
    // itself.
    m->when_saved([&] { ++at_once; });
    EXPECT_EQ(at_once, 1);

    std::promise<void> open;
    // A shared future can be copied into the hook and waited on more than once, so any later save
    // passes straight through once the promise is set.
    auto opened = open.get_future().share();
    m->set_save_hook([opened] { opened.wait(); });
    auto id = m->add_http({.url = "http://a/held", .dir = "/tmp", .start_paused = true});
    std::atomic<int> runs{0};
    std::atomic<bool> written{false};
    m->when_saved([&] {
        ++runs;
        if (auto rows = read_json(sandbox.read(file())))
            for (auto const& r : rows->value) written = written || task_id_of(r) == id;
    });
    // Ending the manager blocks until the held save is through, and this thread has to stay free
    // to release it, so the reset runs on another.
    std::thread gone([&] { m.reset(); });
    // Gives the reset time to get under way; a callback that ran early, or was run just because
    // the manager is ending, would be counted by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 0);
    open.set_value();
    gone.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(written.load());
}

// Each save must match a file built anew from the live tasks, so a row left stale after a change
// shows up as a difference. Row text may be reused only while its task is unchanged.
TEST_F(TaskFileTest, KeptRowsFollowEveryChangeOfTheirTask) {
    auto m = fresh();
    for (int i = 1; i <= 40; ++i)
        m->add_http({.url = "http://a/" + std::to_string(i), .dir = "/tmp", .start_paused = true});
    m->add_ytdlp({.url = "https://v.invalid/x", .dir = "/tmp", .format_selector = "best", .start_paused = true});
    m->wait_saved();
    // Turns the listed tasks into what the file should hold by setting the members whose saved
    // form is known here: no headers, no rate limit, the format asked for, and a savedName equal
    // to the file name.
    auto expected = [&] {
        json rows = m->list_tasks();
        for (auto& r : rows) {
            r["headers"] = json::object();
            if (r["kind"] == "http") r["maxRate"] = 0;
            if (r["kind"] == "ytdlp") {
                r["formatSelector"] = "best";
                r["savedName"] = r["filename"];
            }
        }
        return dump_pretty(rows);
    };
    EXPECT_EQ(sandbox.read(file()), expected());
    auto t = m->http_task(7);
    t->total.store(1000);
    t->total_known.store(true);
    {
        std::lock_guard lock(t->segments_m);
        // Both ends count, so 0 to 499 and 500 to 999 cover the 1000 bytes set as the total.
        t->segments = {std::make_shared<engine::Segment>(0, 499), std::make_shared<engine::Segment>(500, 999)};
    }
    m->save_tasks();
    EXPECT_EQ(sandbox.read(file()), expected());
    t->segments[1]->cur.store(700);
    m->http_task(9)->set_error(std::string("x"));
    m->http_task(3)->status.store(engine::TaskStatus::Done);
    // Four changes to four tasks go into one save, and the row removed from the middle must not
    // shift or drop its neighbours.
    m->remove_task(12, false);
    m->save_tasks();
    EXPECT_EQ(sandbox.read(file()), expected());
    t->segments[0]->done.store(true);
    m->save_tasks();
    EXPECT_EQ(sandbox.read(file()), expected());

    // The video row follows each of its task's changes, one at a time.
    auto v = m->ytdlp_task(41);
    // Each step touches one property and is saved by itself; made together, a change that goes
    // unnoticed would be hidden by another that causes the row to be rewritten.
    std::vector<std::function<void()>> changes = {
        [&] { v->status.store(engine::TaskStatus::Downloading); },
        [&] { v->downloaded.store(12345); },
        [&] {
            v->total.store(99999);
            v->total_known.store(true);
        },
        [&] {
            std::lock_guard lock(v->progress_m);
            v->progress = 0.25;
        },
        [&] {
            std::lock_guard lock(v->title_m);
            v->title = "A title";
        },
        [&] {
            std::lock_guard lock(v->filename_m);
            v->filename = "x.mp4";
        },
        [&] { v->set_error(std::string("boom")); },
        [&] { v->status.store(engine::TaskStatus::Error); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        changes[i]();
        m->save_tasks();
        EXPECT_EQ(sandbox.read(file()), expected());
    }
}

// Cookie and authorization headers are recognised in any letter case, while Referer stays
// readable. The tasks get plain values back, so sealing concerns the file alone.
TEST_F(TaskFileTest, SecretHeadersAreSealedAndComeBackPlain) {
    auto m = fresh();
    m->add_http({.url = "http://a/1",
                 .dir = "/tmp",
                 .headers = {{"Cookie", "sid=hunter2"}, {"authorization", "Bearer tok3n"}, {"Referer", "http://r/"}},
                 .start_paused = true});
    m->add_ytdlp({.url = "https://v.invalid/x",
                  .dir = "/tmp",
                  .format_selector = "best",
                  .headers = {{"COOKIE", "vid=s3cret"}},
                  .start_paused = true});
    m->wait_saved();
    auto text = sandbox.read(file());
    for (auto plain : {"hunter2", "tok3n", "s3cret"}) EXPECT_EQ(text.find(plain), std::string::npos) << plain;
    auto rows = read_json(text)->value;
    EXPECT_TRUE(platform::is_sealed(rows[0]["headers"]["Cookie"].get<std::string>()));
    EXPECT_EQ(rows[0]["headers"]["Referer"], "http://r/");
    // The first manager has to end before the second reads the same file, as its last save could
    // otherwise come in between.
    m.reset();

    auto again = fresh();
    again->restore_tasks();
    auto const& h = again->http_task(1)->headers;
    // The headers come back in the order of the JSON keys, not the order they were added in:
    // capitals sort before small letters, so authorization is last.
    EXPECT_EQ(
        h, (net::HeaderList{{"Cookie", "sid=hunter2"}, {"Referer", "http://r/"}, {"authorization", "Bearer tok3n"}}));
    EXPECT_EQ(again->ytdlp_task(2)->headers, (net::HeaderList{{"COOKIE", "vid=s3cret"}}));
    // Sealed values are kept as read, so the first save after a restore changes nothing.
    std::filesystem::remove(file());
    // This manager has not saved yet, so it writes the file even though no task has changed.
    again->save_tasks();
    EXPECT_EQ(sandbox.read(file()), text);
}

TEST_F(TaskFileTest, PlainSecretsOfAnOlderFileGetSealed) {
    // A header whose value is not a string, like N here, is left out, and a cookie stored in the
    // clear is accepted as it is and sealed by the next save.
    auto m = restore(R"([{"id":1,"url":"http://a/1","headers":{"Cookie":"old=plain","X":"y","N":5}}])");
    EXPECT_EQ(m->http_task(1)->headers, (net::HeaderList{{"Cookie", "old=plain"}, {"X", "y"}}));
    m->http_task(1)->status.store(engine::TaskStatus::Error);
    m->save_tasks();
    auto text = sandbox.read(file());
    EXPECT_EQ(text.find("old=plain"), std::string::npos);
}

TEST_F(TaskFileTest, OnlyARegularFileIsReadAndTheRestIsSetAside) {
    std::string const good = R"([{"id":1,"url":"http://a/1"}])";
    // The folder must be there for the odd file to be placed in it, since no manager has been
    // started yet.
    std::filesystem::create_directories(sandbox.data_dir());
    for (auto odd : test::kOddities) {
        SCOPED_TRACE(test::oddity_name(odd));
        test::make_odd(file(), odd, good);
        auto m = fresh();
        // The restore is timed, because something that is not a plain file could keep a reader
        // waiting or take very long to read.
        EXPECT_TRUE(test::returns_promptly([&] { m->restore_tasks(); }, file()));
        EXPECT_TRUE(m->list_tasks().empty());
        // symlink_status looks at the link itself; a plain exists would follow it and report a
        // dangling link as gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
        auto aside = corrupt_files();
        ASSERT_EQ(aside.size(), 1u);
        auto aside_path = sandbox.data_dir() / aside[0];
        if (odd == test::Oddity::LinkToFile) {
            // The link is moved, not what it points to, and its target keeps its content although
            // that would have been a good list.
            EXPECT_TRUE(std::filesystem::is_symlink(aside_path));
            EXPECT_EQ(sandbox.read(sandbox.data_dir() / "tasks.json.real"), good);
        }
        if (odd == test::Oddity::Huge) {
            // 2^30 bytes, the full size, so the file was moved and not cut short.
            EXPECT_EQ(std::filesystem::file_size(aside_path), 1ull << 30);
        }
        m.reset();
        // What was set aside can be a folder, which needs remove_all.
        std::filesystem::remove_all(aside_path);
    }
}

}  // namespace
}  // namespace vld::manager
