/*
 * Runs whole downloads against a test server and judges them by the task's final snapshot, the
 * bytes on disk and the requests the server logged. A test first shapes the server's answers
 * (rate, drops, stalls, wrong ranges, redirects), then adds a task and lets finish wait for its
 * end. Some tests put files or .vldpart records into the folder beforehand; others step in
 * mid-run, once a status or byte count shows that the run has got far enough. Expected request
 * counts rest on the probe's answer also serving as the first segment's body.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/engine/rate_limiter.h"
#include "tests/core/engine/engine_fixture.h"

namespace vld::engine {
namespace {

using namespace std::chrono;
using test::Request;
using test::Resource;

class DownloadTest : public test::EngineNetTest {};

// Keeps only ranges with both ends given, so the probe's open "bytes=0-" drops out, and sorts the
// starts because parallel segments reach the server in no fixed order.
std::vector<std::uint64_t> range_starts(std::vector<Request> const& log) {
    std::vector<std::uint64_t> out;
    for (auto const& r : log)
        if (r.range && r.range->first && r.range->last) out.push_back(*r.range->first);
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DownloadTest, ParallelSegmentsWriteTheExactFile) {
    auto body = test::random_body(4 << 20);
    Resource r;
    r.body = body;
    r.rate = 8 << 20;  // per answer, so that parallel segments overlap on the server
    server.add("/data/file.bin", r);
    auto id = add("/data/file.bin", 8);
    auto s = finish(id);
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["filename"], "file.bin");
    EXPECT_EQ(s["total"], body.size());
    EXPECT_EQ(s["downloaded"], body.size());
    EXPECT_EQ(s["progress"], 1.0);
    EXPECT_EQ(s["speed"], 0);
    EXPECT_EQ(s["segments"].size(), 8u);
    EXPECT_EQ(sha(file("file.bin")), sha(body));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.vldpart"));
    // One probe, whose answer the first segment goes on with, then each other segment once, its
    // range exactly.
    auto log = server.requests_for("/data/file.bin");
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0].header("range"), "bytes=0-");
    std::vector<std::uint64_t> want;
    // A segment is 4 MiB / 8 = 524288 bytes, so the starts run from 524288 to 3670016. Start 0 is
    // missing because no bounded request is made for the first segment.
    for (std::uint64_t i = 1; i < 8; ++i) want.push_back(i * (body.size() / 8));
    EXPECT_EQ(range_starts(log), want);
    // Two at once is enough to prove overlap; how many of the eight really meet depends on timing.
    EXPECT_GE(server.peak_active(), 2u);
    // The pages saw it connect, download and finish, and the task file says done.
    auto updates = sink->updates(id);
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates.back()["status"], "done");
    EXPECT_EQ(updates.back()["speed"], 0);
    // The file is read right after this call, so the save has to be complete when it returns.
    manager->save_tasks();
    EXPECT_NE(sandbox.read(sandbox.data_dir() / "tasks.json").find("\"status\": \"done\""), std::string::npos);
}

TEST_F(DownloadTest, ServerWithoutRangesGivesOneSegmentAndSurvivesADrop) {
    auto body = test::random_body(1 << 20, 2);
    Resource r;
    r.body = body;
    r.ranges = false;
    r.accept_ranges = false;
    // The answer breaks off at 300,000 of 1,048,576 bytes. Without ranges a retry can't go on from
    // there and has to begin again at byte 0, so the hash below also shows that the restart wrote
    // over the earlier bytes instead of appending to them.
    r.drop_after = 300'000;
    r.drop_times = 2;  // the probe's answer, then the worker's first
    server.add("/plain.bin", r);
    auto id = add("/plain.bin", 8);
    auto s = finish(id);
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(s["segments"].size(), 1u);
    // A null end marks a segment that runs until the body ends, whatever number of connections was
    // asked for.
    EXPECT_EQ(s["segments"][0]["end"], nullptr);
    EXPECT_EQ(sha(file("plain.bin")), sha(body));
    for (auto const& req : server.requests_for("/plain.bin")) {
        auto range = req.header("range");
        EXPECT_TRUE(!range || *range == "bytes=0-");  // only the probe asks
    }
}

TEST_F(DownloadTest, UnknownSizeEndsWithTheConnection) {
    auto body = test::random_body(700'000, 3);
    Resource r;
    r.body = body;
    r.ranges = false;
    r.accept_ranges = false;
    // With neither a length nor ranges, the end of the body is the only sign that the download is
    // complete. The total stays null even after the task is done.
    r.content_length = false;
    server.add("/stream.bin", r);
    auto s = finish(add("/stream.bin"));
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["total"], nullptr);
    EXPECT_EQ(sha(file("stream.bin")), sha(body));
}

TEST_F(DownloadTest, AServerThatIgnoresRangesFailsTheTask) {
    Resource r;
    r.body = test::random_body(1 << 20, 4);
    r.ranges = false;  // still says Accept-Ranges: bytes
    server.add("/liar.bin", r);
    auto s = finish(add("/liar.bin", 4));
    EXPECT_EQ(s["status"], "error");
    auto err = s["error"].get<std::string>();
    // Either wording passes: the second one is for a segment other than the first, and which
    // segment reports the failure is left open.
    EXPECT_TRUE(err == "网络错误：服务器忽略 Range" || err == "网络错误：服务器忽略 Range（非首段）") << err;
}

TEST_F(DownloadTest, RedirectsAreFollowedAndTheLinkAsAddedIsKept) {
    auto body = test::random_body(600'000, 5);
    server.add("/final/target.bin", body);
    server.redirect("/a", "/b", 301);
    server.redirect("/b", "/final/target.bin", 307);
    auto id = add("/a");
    auto s = finish(id);
    EXPECT_EQ(s["status"], "done");
    // The snapshot shows the address behind both redirects, and the file name comes from it too.
    // The task file read below still holds "/a", so the two addresses have to be kept apart.
    EXPECT_EQ(s["url"], server.url("/final/target.bin"));
    EXPECT_EQ(s["filename"], "target.bin");
    EXPECT_EQ(sha(file("target.bin")), sha(body));
    manager->save_tasks();
    auto rows = read_json(sandbox.read(sandbox.data_dir() / "tasks.json"))->value;
    EXPECT_EQ(rows[0]["url"], server.url("/a"));
}

TEST_F(DownloadTest, AnExpiredSignedLinkIsSignedAgain) {
    auto body = test::random_body(2 << 20, 6);
    Resource r;
    r.body = body;
    test::SignedPolicy policy;
    // One token serves three requests: the probe's, which covers the first segment, and two more
    // segments. The fourth segment is refused and needs a new token, hence at least two visits to
    // the sign route below.
    policy.uses = 3;
    server.add_signed("/s/file.bin", r, policy);
    server.add_sign_route("/sign/file.bin", "/s/file.bin");
    auto s = finish(add("/sign/file.bin", 4));
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("file.bin")), sha(body));
    EXPECT_GE(server.count("/sign/file.bin"), 2u);
}

TEST_F(DownloadTest, ALinkThatStaysRefusedFailsAfterTwoRefreshes) {
    Resource r;
    r.body = test::random_body(1 << 20, 7);
    test::SignedPolicy policy;
    // Each token is spent by one request: the probe's, which the first segment goes on with, and
    // then each refresh's own probe, so the second segment is always refused.
    policy.uses = 1;
    server.add_signed("/s/once.bin", r, policy);
    server.add_sign_route("/sign/once.bin", "/s/once.bin");
    auto s = finish(add("/sign/once.bin", 2));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "HTTP 403（多次刷新签名仍失败，可能需要登录/限流）");
    EXPECT_EQ(server.count("/sign/once.bin"), 3u);  // the first probe and two refreshes
}

TEST_F(DownloadTest, AStallIsAFailedAttemptThatIsRetried) {
    start([] {
        auto o = test::fast_options();
        // The short limit turns the silent answer into a failed attempt quickly, which the
        // ten-second bound below relies on.
        o.stall_timeout = milliseconds(300);
        return o;
    }());
    auto body = test::random_body(1 << 20, 8);
    Resource r;
    r.body = body;
    r.stall_after = 100'000;
    r.stall_times = 1;  // the probe's answer, which the worker goes on with
    server.add("/stall.bin", r);
    auto t0 = steady_clock::now();
    auto s = finish(add("/stall.bin", 1));
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("stall.bin")), sha(body));
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
    // The retry continued where the stalled answer stopped.
    auto starts = range_starts(server.requests_for("/stall.bin"));
    // The retry names both ends of its range, so it shows up here while the probe does not. A
    // single start at 100,000 means that the bytes received before the stall were neither lost nor
    // fetched twice.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], 100'000u);
}

TEST_F(DownloadTest, PauseReachesAStalledTransfer) {
    Resource r;
    r.body = test::random_body(1 << 20, 9);
    r.stall_after = 1000;
    server.add("/silent.bin", r);
    auto id = add("/silent.bin", 1);
    ASSERT_TRUE(test::wait_until([&] { return server.count("/silent.bin") >= 1 && status(id) == "downloading"; }));
    // Gives the transfer time to take its 1000 bytes and fall silent, so that the pause meets a
    // worker waiting for data that does not come.
    std::this_thread::sleep_for(milliseconds(200));
    auto t0 = steady_clock::now();
    manager->pause_task(id);
    EXPECT_TRUE(manager->wait_idle(seconds(5)));
    // A pause that is only noticed when the next bytes arrive would miss this bound, so it has to
    // break into the wait itself.
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
    EXPECT_EQ(status(id), "paused");
}

TEST_F(DownloadTest, AWrongRangeStartIsNeverWritten) {
    Resource r;
    r.body = test::random_body(1 << 20, 10);
    r.wrong_start = 100;
    server.add("/shifted.bin", r);
    auto s = finish(add("/shifted.bin", 4));
    EXPECT_EQ(s["status"], "error");
    // The range in the answer is compared with the one asked for before anything is written, since
    // bytes stored at the wrong offset would look like finished data.
    EXPECT_EQ(s["error"], "网络错误：服务器返回的范围与请求不符");
    // No byte was written, so no file is left either.
    EXPECT_FALSE(std::filesystem::exists(dir / "shifted.bin"));
}

TEST_F(DownloadTest, ABodyLongerThanItsSegmentIsCutAtTheSegmentEnd) {
    // The surplus is tried both announced in the range header and left out of it. A segment here
    // is 262,144 bytes, so 50,000 more would spill into the next segment's part of the file or,
    // after the last one, make the file too long.
    for (bool in_header : {true, false}) {
        SCOPED_TRACE(in_header);
        auto body = test::random_body(1 << 20, 11);
        Resource r;
        r.body = body;
        r.extra_body = 50'000;
        r.extra_in_range_header = in_header;
        // A path of its own per round also gives a file name of its own, so the second round can't
        // run into the first one's file.
        std::string path = in_header ? "/long1.bin" : "/long2.bin";
        server.add(path, r);
        auto s = finish(add(path, 4));
        EXPECT_EQ(s["status"], "done");
        EXPECT_EQ(sha(file(path.substr(1))), sha(body));
    }
}

// The first segment answers last and sends junk past its range, over bytes the second one already wrote.
TEST_F(DownloadTest, JunkPastTheRangeNeverReachesTheNextSegment) {
    auto body = test::random_body(1 << 20, 28);
    // The handler reads body by reference, so body has to stay alive as long as requests can
    // arrive.
    server.handle("/junk.bin", [&](Request const& r, test::Response& resp) {
        std::uint64_t a = 0, b = body.size() - 1;
        if (r.range && r.range->first) {
            a = *r.range->first;
            if (r.range->last) b = *r.range->last;
            resp.status(206);
            resp.header("Content-Range",
                        "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(body.size()));
        }
        bool late = r.range && r.range->last && a == 0;
        // Both ends of a range are inclusive, hence the + 1: 0-524287 is 524,288 bytes.
        std::string out = body.substr(a, b - a + 1) + (late ? std::string(50'000, '\xAA') : "");
        // The length counts the junk too, so the answer is well formed as HTTP, and only the
        // segment's own end can tell the client where to stop writing.
        resp.header("Content-Length", std::to_string(out.size()));
        if (late) resp.sleep_for(milliseconds(300));
        resp.write(out);
    });
    auto s = finish(add("/junk.bin", 2));
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(sha(file("junk.bin")), sha(body));
}

TEST_F(DownloadTest, QuickPausesAndResumesKeepTheFileExact) {
    auto body = test::random_body(3 << 20, 12);
    Resource r;
    r.body = body;
    r.rate = 2 << 20;  // per answer: the download lasts long enough to be interrupted
    server.add("/slow.bin", r);
    auto id = add("/slow.bin", 4);
    ASSERT_TRUE(test::wait_until([&] { return status(id) == "downloading"; }));
    // A fixed seed gives the same series of delays in every run, though the threads still
    // interleave differently.
    std::mt19937 gen(1);
    for (int i = 0; i < 12 && status(id) != "done"; ++i) {
        std::this_thread::sleep_for(milliseconds(gen() % 60));
        manager->pause_task(id);
        // Rounds 0, 3, 6 and 9 leave a gap before the resume. The others resume at once, while the
        // workers of the paused run may still be stopping, and two runs writing the same file or
        // record would show in the hash.
        if (i % 3 == 0) std::this_thread::sleep_for(milliseconds(gen() % 40));
        manager->resume_task(id);
    }
    auto s = finish(id, seconds(30));
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("slow.bin")), sha(body));
    EXPECT_FALSE(std::filesystem::exists(dir / "slow.bin.vldpart"));
}

TEST_F(DownloadTest, ATraversalNameStaysInsideTheFolder) {
    auto body = test::random_body(10'000, 13);
    Resource r;
    r.body = body;
    r.content_disposition = "attachment; filename=\"../../escape.bin\"";
    server.add("/cd", r);
    auto s = finish(add("/cd"));
    EXPECT_EQ(s["status"], "done");
    auto name = s["filename"].get<std::string>();
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(std::filesystem::path(s["filepath"].get<std::string>()).parent_path(), dir);
    EXPECT_EQ(sha(file(name)), sha(body));
    EXPECT_FALSE(std::filesystem::exists(sandbox.root() / "escape.bin"));
    // Two steps up from the download folder, which is where the name would lead if it were used as
    // sent.
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path().parent_path() / "escape.bin"));
}

TEST_F(DownloadTest, TwoLiveTasksNeverShareAFile) {
    auto a = test::random_body(800'000, 14);
    auto b = test::random_body(900'000, 15);
    Resource ra, rb;
    ra.body = a;
    rb.body = b;
    // Slowed down so that both tasks are alive together; if the first had ended early, the second
    // would only have to avoid a finished file.
    ra.rate = rb.rate = 2 << 20;
    server.add("/a/same.bin", ra);
    server.add("/b/same.bin", rb);
    // No record lies beside this file, so it counts as somebody else's and its name is taken. Both
    // tasks therefore have to move to other names, and to different ones.
    sandbox.write(dir / "same.bin", "somebody else's file");
    auto ida = add("/a/same.bin");
    auto idb = add("/b/same.bin");
    auto sa = finish(ida);
    auto sb = finish(idb);
    EXPECT_EQ(sa["status"], "done");
    EXPECT_EQ(sb["status"], "done");
    EXPECT_NE(sa["filename"], sb["filename"]);
    EXPECT_NE(sa["filename"], "same.bin");
    EXPECT_NE(sb["filename"], "same.bin");
    EXPECT_EQ(file("same.bin"), "somebody else's file");
    EXPECT_EQ(sha(file(sa["filename"])), sha(a));
    EXPECT_EQ(sha(file(sb["filename"])), sha(b));
}

TEST_F(DownloadTest, NoFreeNameFailsInsteadOfOverwriting) {
    server.add("/full/n.bin", test::random_body(1000, 29));
    sandbox.write(dir / "n.bin", "mine");
    // Takes "n (1).bin" up to "n (9999).bin", which together with "n.bin" leaves none of the names
    // the task tries.
    for (int i = 1; i <= 9999; ++i) {
        auto fd = ::open((dir / ("n (" + std::to_string(i) + ").bin")).c_str(), O_WRONLY | O_CREAT, 0644);
        // A name that could not be created would stay free and the task would simply use it, so
        // going on would test nothing.
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto s = finish(add("/full/n.bin"));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "没有可用的文件名");
    EXPECT_EQ(file("n.bin"), "mine");
}

TEST_F(DownloadTest, BytesOnDiskThatDifferFromTheSizeFailTheTask) {
    // The first answer announces 1000 bytes and breaks off; the retry brings a whole body of 800.
    std::atomic<int> answers{0};
    server.handle("/short.bin", [&](Request const&, test::Response& resp) {
        // The old count is compared, so the first request alone gets the broken answer and later
        // ones get 800 bytes.
        if (answers++ > 0) return resp.send(std::string(800, 'x'));
        resp.header("Content-Length", "1000");
        resp.write(std::string(500, 'x'));
        resp.close();
    });
    auto s = finish(add("/short.bin"));
    EXPECT_EQ(s["status"], "error");
    // The expected size stays the 1000 of the first answer. The actual one is 800 and not 1300,
    // because the retry starts over instead of adding to the first 500 bytes.
    EXPECT_EQ(s["error"], "文件大小不符：实际 800 / 期望 1000");
    EXPECT_TRUE(std::filesystem::exists(dir / "short.bin.vldpart"));
}

// The file, or its whole folder, removed while the download runs: the task says so instead of
// reporting a size of 0. With several connections whose answers break off, a worker finds it gone
// at its next open and says so at once, instead of retrying that open.
TEST_F(DownloadTest, ATargetRemovedMidRunSaysItIsGone) {
    struct Row {
        std::uint32_t connections;
        bool whole_folder;
    };
    for (auto row : {Row{1, false}, Row{1, true}, Row{4, false}, Row{4, true}}) {
        SCOPED_TRACE(std::to_string(row.connections) +
                     (row.whole_folder ? " connections, folder removed" : " connections, file removed"));
        start();
        std::filesystem::create_directories(dir);
        Resource r;
        r.body = test::random_body(2 << 20, 55);
        r.rate = 1 << 20;
        if (row.connections > 1) r.drop_after = 64 << 10;  // every answer: so each worker opens again
        server.add("/gone/file.bin", r);
        auto id = add("/gone/file.bin", row.connections);
        // By now the file exists and is being written, so the removal hits a running transfer and
        // not one that is still being set up.
        ASSERT_TRUE(test::wait_until([&] { return downloaded(id) > 100'000; }));
        // Cleared just before the removal, so that the count below leaves out the many requests
        // that the drops caused earlier.
        server.clear_log();
        if (row.whole_folder)
            std::filesystem::remove_all(dir);
        else
            std::filesystem::remove(dir / "file.bin");
        auto s = finish(id);
        EXPECT_EQ(s["status"], "error");
        EXPECT_EQ(s["error"], "下载的文件或其所在的文件夹已不存在");
        // At most the request each worker had under way and the one whose open found the file gone.
        EXPECT_LE(server.count("/gone/file.bin"), 2u * row.connections);
        // The manager goes before the folder is cleared, so that nothing of this round is still
        // running when the next one sets up the same path.
        manager.reset();
        std::filesystem::remove_all(dir);
    }
}

// A server that claims 8 GiB and then answers nothing but 503: a task that fails before any byte
// reached its file leaves neither the preallocated file nor its record. One that wrote some bytes
// keeps both, so a resume goes on from them.
TEST_F(DownloadTest, AFailureBeforeAnyByteLeavesNoFiles) {
    for (std::uint64_t first_bytes : {0, 1000}) {
        SCOPED_TRACE(first_bytes);
        start();
        std::uint64_t const claimed = 8ull << 30;
        auto path = "/claim/" + std::to_string(first_bytes) + ".bin";
        server.handle(path, [&](Request const& q, test::Response& resp) {
            // Only the open range from 0, the probe's, gets past this line. A missing first also
            // compares unequal to 0, so a range that only asks for the last bytes is refused too.
            if (!q.range || q.range->first != 0u || q.range->last) {
                resp.status(503);
                return resp.send("");
            }
            resp.status(206);
            resp.header("Content-Range", "bytes 0-" + std::to_string(claimed - 1) + "/" + std::to_string(claimed));
            // The length matches the few bytes really sent, while the range header claims 8 GiB.
            // The answer is thus complete as HTTP yet far short of its segment, and the request
            // for the rest meets the 503.
            resp.header("Content-Length", std::to_string(first_bytes));
            resp.send(std::string(first_bytes, 'x'));
        });
        auto name = std::to_string(first_bytes) + ".bin";
        auto s = finish(add(path, 4));
        EXPECT_EQ(s["status"], "error");
        EXPECT_EQ(s["error"], "HTTP 503");
        // With 0 bytes both the file and its record must be gone; with 1000 both must still be
        // there.
        EXPECT_EQ(std::filesystem::exists(dir / name), first_bytes > 0);
        EXPECT_EQ(std::filesystem::exists(dir / (name + ".vldpart")), first_bytes > 0);
        manager.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
}

// Temporaries of record writes that a kill cut short go when the task writes its record and when it
// ends, also when it ends before any record was written (its probe failed); names that only look
// like them stay.
TEST_F(DownloadTest, LeftoverRecordTemporariesAreSweptAway) {
    std::vector<std::string> const leftovers = {"file.bin.vldpart.tmp-0123456789ab",
                                                "file.bin.vldpart.tmp-a1b2c3d4e5f6"};
    // Near misses of the pattern, which is the record's name, ".tmp-" and twelve hex digits: a
    // suffix that is not hex, one with thirteen digits, the record of another file, and a
    // temporary of the file itself instead of its record.
    std::vector<std::string> const others = {"file.bin.vldpart.tmp-notours", "file.bin.vldpart.tmp-0123456789abc",
                                             "other.bin.vldpart.tmp-0123456789ab", "file.bin.tmp-0123456789ab"};
    for (bool probe_fails : {false, true}) {
        SCOPED_TRACE(probe_fails ? "the probe fails" : "done");
        start();
        for (auto const& n : leftovers) sandbox.write(dir / n, "{");
        for (auto const& n : others) sandbox.write(dir / n, "{");
        if (probe_fails) {
            // The name is given outright because a failed probe supplies none, and the task can
            // only sweep temporaries of a name it knows.
            auto s = finish(add("/tmp/missing.bin", 2, "file.bin"));
            EXPECT_EQ(s["status"], "error") << s.dump();
        } else {
            Resource r;
            r.body = test::random_body(1 << 20, 56);
            r.rate = 1 << 20;
            server.add("/tmp/file.bin", r);
            // Temporaries come only from rewrites of a record, so one is there beside them.
            sandbox.write(dir / "file.bin.vldpart",
                          R"({"connections":2,"filename":"file.bin","segments":[],"url":"x"})");
            auto id = add("/tmp/file.bin", 2);
            ASSERT_TRUE(test::wait_until([&] { return downloaded(id) > 100'000; }));
            // The task is still running here, so these went when it wrote its record and not at
            // its end.
            for (auto const& n : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
            // One that a kill of another run left meanwhile goes when the task ends.
            sandbox.write(dir / leftovers[0], "{");
            auto s = finish(id);
            EXPECT_EQ(s["status"], "done") << s.dump();
        }
        for (auto const& n : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
        for (auto const& n : others) EXPECT_TRUE(std::filesystem::exists(dir / n)) << n;
        manager.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
}

TEST_F(DownloadTest, ANameWithARecordResumesInPlace) {
    auto body = test::random_body(1 << 20, 16);
    server.add("/r/file.zip", body, "application/zip");
    // Our own earlier run: half of a two-segment plan done, the record beside it.
    std::string half = body.substr(0, body.size() / 2) + std::string(body.size() / 2, '\0');
    sandbox.write(dir / "file.zip", half);
    sandbox.write(dir / "file.zip.vldpart",
                  R"({"connections":2,"filename":"file.zip","segments":[{"done":true,"end":524287,"start":0},)"
                  R"({"done":false,"end":1048575,"start":524288}],"total":1048576,"url":")" +
                      server.url("/r/file.zip") + R"("})");
    auto s = finish(add("/r/file.zip", 2));
    EXPECT_EQ(s["status"], "done");
    // The record marks the file as the engine's own, so the name is used again instead of being
    // given a number.
    EXPECT_EQ(s["filename"], "file.zip");
    EXPECT_EQ(sha(file("file.zip")), sha(body));
    // The record has no validators: the 64 KiB before the unfinished segment are compared first.
    EXPECT_EQ(range_starts(server.requests_for("/r/file.zip")), (std::vector<std::uint64_t>{524288 - 65536, 524288}));
}

TEST_F(DownloadTest, ALinkPlantedInPlaceOfTheFileIsNeverFollowed) {
    auto body = test::random_body(1 << 20, 18);
    server.add("/r/planted.zip", body, "application/zip");
    auto victim = sandbox.root() / "victim.txt";
    sandbox.write(victim, "keep me");
    // The victim lies outside the download folder, so a write through this link would damage a
    // file that has nothing to do with the task.
    std::filesystem::create_symlink(victim, dir / "planted.zip");
    // A record beside it keeps the name, so the download would go through the link.
    sandbox.write(dir / "planted.zip.vldpart",
                  R"({"connections":2,"filename":"planted.zip","segments":[{"done":false,"end":524287,"start":0},)"
                  R"({"done":false,"end":1048575,"start":524288}],"total":1048576,"url":"x"})");
    auto s = finish(add("/r/planted.zip", 2));
    EXPECT_EQ(s["status"], "error") << s.dump();
    // The failure has to come from opening the target. The victim's unchanged text then shows that
    // neither a truncation, a preallocation nor a write went through the link.
    EXPECT_NE(s["error"].get<std::string>().find("打开文件失败："), std::string::npos) << s.dump();
    EXPECT_EQ(sandbox.read(victim), "keep me");
}

TEST_F(DownloadTest, ARecordWhoseFileIsGoneStartsAnewPlan) {
    auto body = test::random_body(1 << 20, 17);
    server.add("/r/gone.zip", body, "application/zip");
    // The record calls the first half done, but there is no file to hold it. Believing the record
    // would fetch only the second half and leave a hole of 524,288 bytes, so its plan has to be
    // dropped.
    sandbox.write(dir / "gone.zip.vldpart",
                  R"({"connections":2,"filename":"gone.zip","segments":[{"done":true,"end":524287,"start":0},)"
                  R"({"done":false,"end":1048575,"start":524288}],"total":1048576,"url":"x"})");
    auto s = finish(add("/r/gone.zip", 2));
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(sha(file("gone.zip")), sha(body));
    // The first segment goes on with the probe's answer.
    EXPECT_EQ(range_starts(server.requests_for("/r/gone.zip")), (std::vector<std::uint64_t>{524288}));
}

TEST_F(DownloadTest, AFileDeletedWhilePausedIsDownloadedAgain) {
    auto body = test::random_body(2 << 20, 18);
    Resource r;
    r.body = body;
    r.rate = 2 << 20;
    server.add("/p/del.bin", r);
    auto id = add("/p/del.bin", 2);
    ASSERT_TRUE(
        test::wait_until([&] { return (*manager->snapshot(id))["downloaded"].get<std::uint64_t>() > 100'000; }));
    manager->pause_task(id);
    // The run has to be over before the file is deleted, so that the test covers a loss during the
    // pause and not the removal under a running worker.
    ASSERT_TRUE(manager->wait_idle(seconds(5)));
    std::filesystem::remove(dir / "del.bin");
    // The task still remembers more than 100,000 bytes that are no longer on disk. It has to
    // forget them and start from nothing, or the new file would lack them.
    manager->resume_task(id);
    auto s = finish(id);
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(sha(file("del.bin")), sha(body));
}

TEST_F(DownloadTest, RemovalStopsTheRunAndDeletesItsFiles) {
    Resource r;
    r.body = test::random_body(4 << 20, 19);
    r.rate = 1 << 20;
    server.add("/rm/file.bin", r);
    auto id = add("/rm/file.bin", 4);
    ASSERT_TRUE(test::wait_until([&] { return (*manager->snapshot(id))["downloaded"].get<std::uint64_t>() > 50'000; }));
    // Makes sure there is a record to delete; without it the check for its absence below would
    // prove nothing.
    ASSERT_TRUE(std::filesystem::exists(dir / "file.bin.vldpart"));
    manager->remove_task(id, true);
    // Taken as soon as remove_task returns: from then on no update for this task may be sent, not
    // even by workers that are still stopping.
    auto after = sink->updates(id).size();
    EXPECT_TRUE(manager->wait_idle(seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.vldpart"));
    // Leaves time for a late worker to send an update or to create the file or record again, which
    // the checks after it would catch.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(sink->updates(id).size(), after);
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.vldpart"));
    // The name is free again for a new task.
    server.add("/rm2/file.bin", test::random_body(1000, 20));
    auto s = finish(add("/rm2/file.bin"));
    EXPECT_EQ(s["filename"], "file.bin");
}

TEST_F(DownloadTest, RemovalWithoutDeletionLeavesTheFiles) {
    Resource r;
    r.body = test::random_body(2 << 20, 21);
    r.rate = 1 << 20;
    server.add("/keep.bin", r);
    auto id = add("/keep.bin", 2);
    ASSERT_TRUE(test::wait_until([&] { return status(id) == "downloading"; }));
    // With false the call only drops the task and stops its run; the partial file has to outlive
    // both.
    manager->remove_task(id, false);
    EXPECT_TRUE(manager->wait_idle(seconds(5)));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.bin"));
}

TEST_F(DownloadTest, HeadersThatWouldForgeLinesFailTheTask) {
    server.add("/h.bin", test::random_body(1000, 22));
    // The value with the NUL needs its length given, or the string would end at "a" and be an
    // ordinary header. The third entry has its line break in the name, so names are covered as
    // well as values.
    net::HeaderList const bad = {{"X-Bad", "a\r\nInjected: 1"}, {"X-Nul", std::string("a\0b", 3)}, {"Bad\nName", "v"}};
    for (auto const& header : bad) {
        auto id = add("/h.bin", 1, {}, {header});
        auto s = finish(id, seconds(5));
        EXPECT_EQ(s["status"], "error");
        EXPECT_FALSE(s["error"].get<std::string>().empty());
    }
    // Not even the probe may go out, so the headers have to be checked before the first request.
    EXPECT_EQ(server.count("/h.bin"), 0u);
}

TEST_F(DownloadTest, TaskHeadersAreSentWithEveryRequest) {
    server.add("/auth.bin", test::random_body(600'000, 23));
    auto s = finish(add("/auth.bin", 2, {}, {{"Cookie", "sid=1"}, {"X-Custom", "yes"}}));
    EXPECT_EQ(s["status"], "done");
    auto log = server.requests_for("/auth.bin");
    ASSERT_EQ(log.size(), 2u);  // the probe's answer is the first segment's
    for (auto const& r : log) {
        EXPECT_EQ(r.header("cookie"), "sid=1");
        EXPECT_EQ(r.header("x-custom"), "yes");
        // Ranges and sizes have to refer to the bytes of the file itself; a compressed answer
        // would count different ones.
        EXPECT_EQ(r.header("accept-encoding"), "identity");
    }
}

TEST_F(DownloadTest, AFailedProbeKeepsItsMessageAndResumeTriesAgain) {
    auto id = add("/missing.bin");
    auto s = finish(id);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "HTTP 404 Not Found（文件不存在或链接已失效）");
    server.add("/missing.bin", test::random_body(5000, 24));
    // No probe has succeeded yet, so the resume has to begin with a new one. It finds the file
    // that has been added meanwhile, and the old message must be gone from the snapshot
    // afterwards.
    manager->resume_task(id);
    s = finish(id);
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["error"], nullptr);
}

// The limits hold within 5% both ways, measured over the middle of the download, where neither the
// start nor the end of the last segment weighs in.
TEST_F(DownloadTest, PerTaskRateLimitHolds) {
    auto body = test::random_body(1'200'000, 25);
    server.add("/limited.bin", body);
    auto id = manager->add_http(
        {.url = server.url("/limited.bin"), .dir = dir.string(), .connections = 4, .max_rate = 400'000});
    // Measured while the download runs, hence before finish. The limit belongs to the task and is
    // shared by its four connections: a limit for each of them would allow 1,600,000, while
    // 380,000 to 420,000 passes.
    EXPECT_NEAR(middle_rate({id}, body.size()), 400'000, 400'000 * 0.05);
    auto s = finish(id);
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(sha(file("limited.bin")), sha(body));
}

TEST_F(DownloadTest, GlobalRateLimitCapsAllTasks) {
    global_rate_limiter().set_rate(500'000);
    server.add("/g1.bin", test::random_body(800'000, 26));
    server.add("/g2.bin", test::random_body(800'000, 27));
    auto a = add("/g1.bin", 2);
    auto b = add("/g2.bin", 2);
    // Counts both tasks together over their joint 1,600,000 bytes, since the limit is on the sum
    // and either task alone may take any share of it.
    double rate = middle_rate({a, b}, 1'600'000);
    EXPECT_EQ(finish(a)["status"], "done");
    EXPECT_EQ(finish(b)["status"], "done");
    // The limiter is shared by the whole process and outlives this test, so it is set back before
    // the rate is checked. The checks above are EXPECTs, which don't leave the test early and so
    // can't skip this line.
    global_rate_limiter().set_rate(0);
    EXPECT_NEAR(rate, 500'000, 500'000 * 0.05);
}

}  // namespace
}  // namespace vld::engine
