// Transfers against servers whose content changes, whose bodies come short, compressed or slow, and
// under rate limits: the bytes kept are one file's, progress and speed follow the data.
#include <atomic>
#include <thread>

#include "tests/core/engine/engine_fixture.h"

namespace vld::engine {
namespace {

using namespace std::chrono;
using test::Request;
using test::Resource;

class TransferTest : public test::EngineNetTest {
protected:
    std::size_t done_segments(std::uint64_t id) const {
        auto s = manager->snapshot(id);
        std::size_t n = 0;
        if (s)
            for (auto const& seg : (*s)["segments"]) n += seg["done"] == true;
        return n;
    }

    // A 4 MiB download of `path` on four connections, each answer at 400 KiB/s, paused once a
    // quarter is in, with the task list saved: a run to come back to after a restart.
    std::uint64_t paused_at_a_quarter(std::string const& path, std::string const& body) {
        Resource r;
        r.body = body;
        r.rate = 400 << 10;  // per answer
        server.add(path, r);
        auto id = add(path, 4);
        EXPECT_TRUE(test::wait_until([&] { return downloaded(id) >= (1 << 20); }));
        manager->pause_task(id);
        EXPECT_TRUE(manager->wait_idle(seconds(10)));
        manager->save_tasks();
        return id;
    }
};

// The file changes on the server while one segment stalls: the retry must not take the new
// file's bytes into the old plan, whether or not the server knows If-Range.
TEST_F(TransferTest, ContentThatChangesMidRunIsPlannedAnew) {
    for (bool if_range : {true, false}) {
        SCOPED_TRACE(if_range ? "If-Range understood" : "If-Range ignored");
        auto options = test::fast_options();
        options.stall_timeout = milliseconds(1000);
        start(options);
        auto path = std::string("/change/") + (if_range ? "a" : "b") + "/file.bin";
        auto old_body = test::random_body(2 << 20, 41);
        auto new_body = test::random_body(2 << 20, 42);
        Resource r;
        r.body = old_body;
        r.etag = "\"v1\"";
        r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
        r.if_range = if_range;
        r.stall_after = 100'000;
        r.stall_times = 1;  // the probe's answer, which the first segment goes on with
        server.add(path, r);
        auto id = add(path, 4, std::string("file-") + (if_range ? "a" : "b") + ".bin");
        ASSERT_TRUE(test::wait_until([&] { return done_segments(id) == 3; }));
        Resource changed = r;
        changed.body = new_body;
        changed.etag = "\"v2\"";
        changed.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT";
        changed.stall_after.reset();
        server.add(path, changed);
        auto s = finish(id);
        EXPECT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(sha(file(s["filename"])), sha(new_body));
        // Every ranged request named the content it belongs to.
        for (auto const& q : server.requests_for(path)) {
            if (!q.range || !q.range->last) continue;
            auto cond = q.header("if-range");
            ASSERT_TRUE(cond.has_value());
            EXPECT_TRUE(*cond == "\"v1\"" || *cond == "\"v2\"") << *cond;
        }
    }
}

// A server whose entity tag changes at every answer, claiming 8 GiB and sending no byte: the run
// plans anew a few times and gives up, and leaves neither the preallocated file nor its record.
TEST_F(TransferTest, ContentThatNeverSettlesLeavesNoFiles) {
    std::uint64_t const claimed = 8ull << 30;
    std::atomic<int> answers{0};
    server.handle("/unsettled/file.bin", [&](Request const& q, test::Response& resp) {
        std::uint64_t a = q.range && q.range->first ? *q.range->first : 0;
        std::uint64_t b = q.range && q.range->last ? *q.range->last : claimed - 1;
        resp.status(206);
        resp.header("Accept-Ranges", "bytes");
        resp.header("ETag", "\"v" + std::to_string(++answers) + "\"");
        resp.header("Content-Range",
                    "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(claimed));
        resp.send("");
    });
    auto s = finish(add("/unsettled/file.bin", 4));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "服务器上的文件在下载中途多次更改");
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.vldpart"));
}

// A record beside the name is taken only for the same content: matching validators, or, when it
// has none, the same link and the same bytes just before where it goes on (asked of the server and
// compared with the file). Anything else starts a new plan.
TEST_F(TransferTest, ARecordIsUsedOnlyForTheSameContent) {
    struct Row {
        char const* name;
        char const* record_link;  // path of the record's link
        char const* record_etag;  // "" for a record without validators
        char const* served_etag;
        bool file_is_ours;  // the done half in the file is the served body's
        bool resumes;
    };
    Row const rows[] = {
        {"same link, no validators, same bytes", "/same/a.bin", "", "", true, true},
        {"same link, no validators, other bytes", "/same/a.bin", "", "", false, false},
        {"other link, no validators", "/other/a.bin", "", "", true, false},
        {"same validators, other link", "/other/a.bin", "\"x1\"", "\"x1\"", false, true},
        {"new validators, same link", "/same/a.bin", "\"x1\"", "\"x2\"", true, false},
        {"old record, server with validators, same bytes", "/same/a.bin", "", "\"x2\"", true, true},
        {"old record, server with validators, other bytes", "/same/a.bin", "", "\"x2\"", false, false},
    };
    auto body = test::random_body(1 << 20, 43);
    std::string const zeros(1 << 19, '\0');
    std::string const stale = test::random_body(1 << 19, 44) + zeros;
    std::string const ours = body.substr(0, 1 << 19) + zeros;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        server.clear_log();
        Resource r;
        r.body = body;
        r.etag = row.served_etag;
        server.add("/same/a.bin", r);
        auto const& on_disk = row.file_is_ours ? ours : stale;
        sandbox.write(dir / "a.bin", on_disk);
        std::string etag_key = *row.record_etag ? std::string(R"("etag":)") + json(row.record_etag).dump() + "," : "";
        sandbox.write(dir / "a.bin.vldpart",
                      R"({"connections":2,)" + etag_key +
                          R"("filename":"a.bin","segments":[{"done":true,"end":524287,"start":0},)"
                          R"({"done":false,"end":1048575,"start":524288}],"total":1048576,"url":")" +
                          server.url(row.record_link) + R"("})");
        auto s = finish(add("/same/a.bin", 2));
        ASSERT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(s["filename"], "a.bin");
        std::vector<std::uint64_t> starts;
        for (auto const& q : server.requests_for("/same/a.bin"))
            if (q.range && q.range->last) starts.push_back(*q.range->first);
        std::sort(starts.begin(), starts.end());
        if (row.resumes) {
            // Without validators, the 64 KiB before the unfinished segment were asked and compared.
            std::vector<std::uint64_t> want{524288};
            if (!*row.record_etag) want.insert(want.begin(), 524288 - 65536);
            EXPECT_EQ(starts, want);
            // The done half stays as it was: it was the record's to vouch for.
            EXPECT_EQ(file("a.bin").substr(0, 1 << 19), on_disk.substr(0, 1 << 19));
        } else {
            // The first segment goes on with the probe's answer.
            if (!*row.record_etag && std::string_view(row.record_link) == "/same/a.bin")
                EXPECT_EQ(starts, (std::vector<std::uint64_t>{524288 - 65536, 524288}));
            else
                EXPECT_EQ(starts, (std::vector<std::uint64_t>{524288}));
            EXPECT_EQ(sha(file("a.bin")), sha(body));
        }
        manager.reset();
        std::filesystem::remove(dir / "a.bin");
        std::filesystem::remove(dir / "a.bin.vldpart");
        std::filesystem::remove(sandbox.data_dir() / "tasks.json");
    }
}

// The server's file is replaced by another of the same size between a pause and a rerun after a
// restart, and no validators tell them apart: the check of the record finds other bytes, so the
// rerun fetches the new file whole instead of finishing the old one with it.
TEST_F(TransferTest, AFileReplacedBetweenRunsWithoutValidatorsIsFetchedAnew) {
    auto old_body = test::random_body(4 << 20, 57);
    auto new_body = test::random_body(4 << 20, 58);
    paused_at_a_quarter("/swap/file.bin", old_body);

    server.add("/swap/file.bin", new_body);
    start();
    manager->restore_tasks();
    auto rows = manager->list_tasks();
    ASSERT_EQ(rows.size(), 1u);
    auto again = manager::task_id_of(rows[0]);
    manager->resume_task(again);
    auto s = finish(again);
    ASSERT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("file.bin")), sha(new_body));
}

// The check of a record without validators cannot be made: the server fails it, or breaks its answer
// off. That says nothing of the kept bytes, so they and the record stay as they are and the run fails
// as a failed probe would; once the server answers again, the next run checks and goes on from them.
TEST_F(TransferTest, ACheckThatCannotBeMadeKeepsTheRecordAndItsBytes) {
    struct Row {
        char const* name;
        bool breaks_off;  // else 503
    };
    Row const rows[] = {{"503", false}, {"answer broken off", true}};
    auto body = test::random_body(1 << 20, 61);
    std::uint64_t const n = body.size(), half = n / 2, check_from = half - 65536;
    std::string const on_disk = body.substr(0, half) + std::string(n - half, '\0');
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        std::atomic<bool> healthy{false};
        server.handle("/check/a.bin", [&](Request const& q, test::Response& resp) {
            std::uint64_t a = q.range && q.range->first ? *q.range->first : 0;
            std::uint64_t b = q.range && q.range->last ? std::min<std::uint64_t>(*q.range->last, n - 1) : n - 1;
            resp.header("Accept-Ranges", "bytes");
            if (!healthy && a == check_from && q.range->last) {
                if (!row.breaks_off) {
                    resp.status(503);
                    return resp.send("");
                }
                resp.status(206);
                resp.header("Content-Range",
                            "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(n));
                resp.header("Content-Length", std::to_string(b + 1 - a));
                resp.write(std::string_view(body).substr(a, 1000));
                return resp.close();
            }
            resp.status(206);
            resp.header("Content-Range",
                        "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(n));
            resp.send(std::string_view(body).substr(a, b + 1 - a));
        });
        std::string const record = R"({"connections":2,"filename":"a.bin","segments":[{"done":true,"end":524287,)"
                                   R"("start":0},{"done":false,"end":1048575,"start":524288}],"total":1048576,)"
                                   R"("url":")" +
                                   server.url("/check/a.bin") + R"("})";
        sandbox.write(dir / "a.bin", on_disk);
        sandbox.write(dir / "a.bin.vldpart", record);
        auto id = add("/check/a.bin", 2);
        auto s = finish(id);
        EXPECT_EQ(s["status"], "error") << s.dump();
        auto error = s["error"].is_string() ? s["error"].get<std::string>() : std::string();
        if (row.breaks_off)
            EXPECT_FALSE(error.empty() || error.starts_with("HTTP")) << error;
        else
            EXPECT_EQ(error, "HTTP 503 Service Unavailable（服务器错误，请稍后再试）");
        EXPECT_EQ(sha(file("a.bin")), sha(on_disk));
        EXPECT_EQ(file("a.bin.vldpart"), record);

        healthy = true;
        server.clear_log();
        manager->resume_task(id);
        s = finish(id);
        ASSERT_EQ(s["status"], "done") << s.dump();
        EXPECT_EQ(sha(file("a.bin")), sha(body));
        // The check again, then only the unfinished half.
        std::vector<std::uint64_t> starts;
        for (auto const& q : server.requests_for("/check/a.bin"))
            if (q.range && q.range->last) starts.push_back(*q.range->first);
        std::sort(starts.begin(), starts.end());
        EXPECT_EQ(starts, (std::vector<std::uint64_t>{check_from, half}));
        manager.reset();
        std::filesystem::remove(dir / "a.bin");
        std::filesystem::remove(dir / "a.bin.vldpart");
        std::filesystem::remove(sandbox.data_dir() / "tasks.json");
    }
}

// Paused at some point of every segment, the program quits and starts again: the next run asks each
// unfinished segment from where the pause left it, so nothing is fetched twice.
TEST_F(TransferTest, APauseAndRestartFetchesNothingAgain) {
    auto body = test::random_body(4 << 20, 52);
    auto id = paused_at_a_quarter("/p/file.bin", body);
    auto paused = *manager->snapshot(id);

    Resource r;
    r.body = body;
    server.add("/p/file.bin", r);
    start();
    manager->restore_tasks();
    server.clear_log();
    auto rows = manager->list_tasks();
    ASSERT_EQ(rows.size(), 1u);
    auto again = manager::task_id_of(rows[0]);
    manager->resume_task(again);
    auto s = finish(again);
    ASSERT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("file.bin")), sha(body));
    std::vector<std::uint64_t> want, starts;
    for (auto const& seg : paused["segments"])
        if (seg["done"] != true) want.push_back(seg["cur"].get<std::uint64_t>());
    // Besides, the record has no validators: the bytes just before a position (or before the file's
    // end, after a done last segment) are asked once, to compare them with the file before it is trusted.
    auto is_position = [&](std::uint64_t p) { return std::find(want.begin(), want.end(), p) != want.end(); };
    auto ends_check = [&](std::uint64_t p) { return is_position(p) || p == body.size(); };
    std::size_t checks = 0;
    for (auto const& q : server.requests_for("/p/file.bin")) {
        if (!q.range || !q.range->last) continue;
        if (is_position(*q.range->first)) {
            starts.push_back(*q.range->first);
            continue;
        }
        ++checks;
        EXPECT_TRUE(ends_check(*q.range->last + 1)) << *q.range->first << "-" << *q.range->last;
        EXPECT_LE(*q.range->last + 1 - *q.range->first, 65536u);
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, want);
    EXPECT_GE(checks, 1u);
}

// A server without ranges whose body always ends short of its Content-Length: a bounded number of
// attempts that get no further, then the size-mismatch text.
TEST_F(TransferTest, ABodyThatIsAlwaysShortFailsWithTheSizeMismatch) {
    Resource r;
    r.body = test::random_body(1 << 20, 45);
    r.ranges = false;
    r.accept_ranges = false;
    r.drop_after = (1 << 20) - 1000;
    server.add("/short/file.bin", r);
    auto s = finish(add("/short/file.bin", 4));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"],
              "文件大小不符：实际 " + std::to_string((1 << 20) - 1000) + " / 期望 " + std::to_string(1 << 20));
    EXPECT_LE(server.count("/short/file.bin"), 10u);  // the probe and eight attempts
}

// A Content-Range total 777 bytes past the file: the last range is answered with an empty 206 each
// time. Such answers are failed attempts, so the task ends with the size mismatch instead of asking
// for ever.
TEST_F(TransferTest, EmptyAnswersToARangeFailTheTask) {
    Resource r;
    r.body = test::random_body(1 << 20, 53);
    r.missing_tail = 777;
    server.add("/tail/file.bin", r);
    auto s = finish(add("/tail/file.bin", 4));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "文件大小不符：实际 1048576 / 期望 1049353");
    EXPECT_LE(server.count("/tail/file.bin"), 13u);  // the probe, four segments and seven empty answers
}

// The framing of an answer decides where its body ends: chunks win over a stray Content-Length, which
// then says nothing of the size.
TEST_F(TransferTest, AChunkedAnswerIsAsLongAsItsChunks) {
    auto body = test::random_body(2 << 20, 54);
    Resource r;
    r.body = body;
    r.ranges = false;
    r.accept_ranges = false;
    r.chunked = true;
    r.stray_length = body.size() + 999;
    server.add("/chunked/file.bin", r);
    auto s = finish(add("/chunked/file.bin", 4));
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("file.bin")), sha(body));
}

// Each answer compressed by itself: ranged pieces cannot be put together, so they fail with a
// clear text; a single unranged stream keeps the bytes as served.
TEST_F(TransferTest, CompressedAnswersNeverMakeAGarbageFile) {
    auto body = test::random_body(1 << 20, 46);
    Resource ranged;
    ranged.body = body;
    ranged.gzip = true;
    server.add("/gz/ranged.bin", ranged);
    Resource plain = ranged;
    plain.ranges = false;
    plain.accept_ranges = false;
    server.add("/gz/plain.bin", plain);

    auto a = finish(add("/gz/ranged.bin", 4));
    EXPECT_EQ(a["status"], "error");
    EXPECT_EQ(a["error"], "网络错误：服务器对分段请求返回了压缩编码的内容（Content-Encoding: gzip）");
    auto b = finish(add("/gz/plain.bin", 4));
    EXPECT_EQ(b["status"], "done") << b.dump();
    EXPECT_EQ(sha(file("plain.bin")), sha(test::gzip_of(body)));
    for (auto const& q : server.requests()) EXPECT_EQ(q.header("accept-encoding"), "identity");
}

// Under a 100 KB/s limit every 700 ms sample reads the limit (within 15%), none reads 0 while data
// flows, and the downloaded count moves with it.
TEST_F(TransferTest, SpeedSamplesFollowALimitedTransfer) {
    auto options = test::fast_options();
    options.speed_interval = milliseconds(700);
    start(options);
    std::uint64_t const limit = 102'400;
    auto body = test::random_body(limit * 5, 47);
    server.add("/speed/file.bin", body);
    auto id = manager->add_http(
        {.url = server.url("/speed/file.bin"), .dir = dir.string(), .connections = 4, .max_rate = limit});
    auto s = finish(id, seconds(30));
    ASSERT_EQ(s["status"], "done");
    EXPECT_EQ(sha(file("file.bin")), sha(body));
    std::vector<std::uint64_t> speeds;
    std::uint64_t last_downloaded = 0;
    std::size_t moved = 0;
    for (auto const& u : sink->updates(id)) {
        if (u["status"] != "downloading" || u["downloaded"] >= body.size()) continue;
        auto d = u["downloaded"].get<std::uint64_t>();
        moved += d > last_downloaded;
        last_downloaded = d;
        if (u["speed"] != 0 || d > 0) speeds.push_back(u["speed"].get<std::uint64_t>());
    }
    ASSERT_GE(speeds.size(), 5u);
    for (auto v : speeds) {
        EXPECT_GE(v, limit * 85 / 100);
        EXPECT_LE(v, limit * 115 / 100);
    }
    EXPECT_GE(moved, speeds.size() - 1);
}

// A slow server without a limit: the downloaded count moves within a fraction of a second,
// instead of waiting for a full write batch.
TEST_F(TransferTest, ProgressOfASlowServerShowsAtOnce) {
    Resource r;
    r.body = test::random_body(400'000, 48);
    r.rate = 60'000;
    server.add("/slow/file.bin", r);
    auto id = add("/slow/file.bin", 1);
    ASSERT_TRUE(test::wait_until([&] { return status(id) == "downloading"; }));
    auto t0 = steady_clock::now();
    ASSERT_TRUE(test::wait_until([&] { return downloaded(id) > 0; }));
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));  // a 256 KiB batch would take 4.4 s
    manager->pause_task(id);
}

}  // namespace
}  // namespace vld::engine
