// The command-line driver, run as a real process against the loopback fixture server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/codec.h"
#include "core/base/json.h"
#include "tests/support/fixture_server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/sandbox.h"

// Runs the driver binary as a child process and judges it by three things: the JSON lines on its
// stdout, the files and .vldpart records in the download folder, and tasks.json in the data
// folder. start_fetch fills a FetchRun, wait_fetch reaps the child and clears its pid, and
// result_lines parses the captured output, so it is called after the wait. The resume tests serve
// files slowly, stop a first run with a signal, then repeat the same arguments at full speed and
// compare the ranges asked for with what the first run had recorded.
extern char** environ;

namespace vld::test {
namespace {

using namespace std::chrono_literals;

// pid is above zero only while there is a child to reap; it is -1 before the start, after a failed
// spawn and after wait_fetch. The streams go to files, not pipes, so the child never blocks on a
// full pipe and its output can still be read after it has ended.
struct FetchRun {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Starts the driver with the sandbox's XDG folders (inherited from this process's environment).
FetchRun start_fetch(Sandbox const& sb, std::vector<std::string> const& args, std::string const& tag) {
    FetchRun r;
    r.out = sb.root() / (tag + ".out");
    r.err = sb.root() / (tag + ".err");
    std::vector<std::string> argv_s{VLD_FETCH_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_s, so argv_s must be complete before the loop:
    // a later insertion could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With /dev/null as stdin the driver reads end of file at once and cannot wait for a terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, and after a failure the content of pid is not
    // specified. Setting it to -1 makes wait_fetch return at once.
    if (rc != 0) r.pid = -1;
    return r;
}

// The exit status, or 128 + the signal that ended it; a run that outlives the timeout is killed
// and reported as -1.
int wait_fetch(FetchRun& r, std::chrono::milliseconds timeout = 30s) {
    // This guard also keeps waitpid from being called with -1 or 0, which would mean any child or
    // the whole process group.
    if (r.pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop gets to check the
        // deadline about every 10 ms.
        pid_t w = ::waitpid(r.pid, &st, WNOHANG);
        if (w == r.pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, &st, 0);
            // Once the child is reaped the system may give its number to another process, so the
            // run must not keep it.
            r.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    r.pid = -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // SIGTERM is 15 and gives 143, SIGKILL is 9 and gives 137. A program that exits with status
    // 143 by itself gives the same result as one ended by SIGTERM.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// A line that is not JSON is recorded as a test failure and left out, so the callers' check of the
// line count fails as well.
std::vector<json> result_lines(Sandbox const& sb, FetchRun const& r) {
    std::vector<json> lines;
    std::istringstream in(sb.read(r.out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto doc = read_json(line);
        EXPECT_TRUE(doc.ok()) << line;
        if (doc) lines.push_back(doc->value);
    }
    return lines;
}

// Text that does not parse gives a null value, not a failure. The polling lambdas rely on this,
// because they look at files the driver may not have written yet; callers check is_array or
// is_object before they go through the result.
json read_json_file(Sandbox const& sb, fs::path const& p) {
    auto doc = read_json(sb.read(p));
    return doc ? doc->value : json();
}

// Random content makes a misplaced or repeated block change the hash; a repeating pattern could
// hide one.
std::string random_body(std::size_t n) { return codec::random_bytes(n); }

class FetchTest : public SandboxTest {
protected:
    void TearDown() override {
        for (auto* r : live_) {
            if (r->pid > 0) {
                ::kill(r->pid, SIGKILL);
                ::waitpid(r->pid, nullptr, 0);
            }
        }
    }
    void track(FetchRun& r) { live_.push_back(&r); }

    FixtureServer server;

private:
    std::vector<FetchRun*> live_;
};

TEST_F(FetchTest, DownloadsAndPrintsOneLinePerTask) {
    // The size is 3145745 bytes, which leaves a remainder of 1 when divided by the 4 connections,
    // so the parts cannot all be equally long.
    auto const body = random_body(3 * 1024 * 1024 + 17);
    server.add("/files/data.bin", body);
    auto dir = sandbox.make_dir("out");

    // One option has its value as a separate argument and the other after "=", so both spellings
    // are covered.
    auto run = start_fetch(
        sandbox, {"--connections", "4", "--max-rate=104857600", "--dir", dir.string(), server.url("/files/data.bin")},
        "run");
    track(run);
    ASSERT_EQ(wait_fetch(run), 0) << sandbox.read(run.err);

    auto lines = result_lines(sandbox, run);
    ASSERT_EQ(lines.size(), 1u) << sandbox.read(run.out);
    json want = {{"id", 1},
                 {"status", "done"},
                 {"filename", "data.bin"},
                 {"total", body.size()},
                 {"downloaded", body.size()},
                 {"error", nullptr}};
    // The whole object is compared, so an extra or missing key fails too, and "error" has to be
    // present as null.
    EXPECT_EQ(lines[0], want);
    // Comparing hashes keeps a failure message short where the bodies would print megabytes.
    EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / "data.bin")), codec::sha256_hex(body));
    EXPECT_FALSE(fs::exists(dir / "data.bin.vldpart"));

    // The options reach the task, and the saved list says done.
    auto rows = read_json_file(sandbox, sandbox.data_dir() / "tasks.json");
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows.dump();
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_EQ(rows[0]["connections"], 4);
    EXPECT_EQ(rows[0]["maxRate"], 104857600);
    EXPECT_EQ(rows[0]["dir"], dir.string());
}

// One failed task is enough for exit status 1, yet the other task still finishes and both get a
// result line, in the order of the arguments.
TEST_F(FetchTest, FailsWhenOneTaskFails) {
    server.add("/ok.bin", random_body(1000));
    auto dir = sandbox.make_dir("out");

    auto run = start_fetch(sandbox, {"--dir", dir.string(), server.url("/ok.bin"), server.url("/gone.bin")}, "run");
    track(run);
    ASSERT_EQ(wait_fetch(run), 1) << sandbox.read(run.err);

    auto lines = result_lines(sandbox, run);
    ASSERT_EQ(lines.size(), 2u) << sandbox.read(run.out);
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_EQ(lines[0]["status"], "done");
    EXPECT_EQ(lines[1]["id"], 2);
    EXPECT_EQ(lines[1]["status"], "error");
    // The type is asserted first because get<std::string>() needs a string, and "error" is null
    // for a task that succeeded.
    ASSERT_TRUE(lines[1]["error"].is_string());
    EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("HTTP 404")) << lines[1]["error"];
}

// Killed while the task list has only progress left to write: every task is in the list, and the
// same command goes on from each segment's recorded position to the right bytes.
// The status and headers of an answer to a request that may ask for a range of a file of `size`
// bytes; the bytes to send, first to last. The validator lets a rerun trust its records without
// asking for kept bytes again.
std::pair<std::uint64_t, std::uint64_t> answer_range(Request const& req, Response& resp, std::size_t size,
                                                     std::string const& version) {
    // Both positions are inclusive. size must be at least 1, since size - 1 would wrap around for
    // 0.
    std::uint64_t first = 0, last = size - 1;
    // A range without a first position is answered like no range at all: status 200 and the whole
    // file.
    if (req.range && req.range->first) {
        first = *req.range->first;
        // An end past the file is cut to the last byte: 4194000-9999999 of 4194304 bytes becomes
        // 4194000-4194303, which is 304 bytes.
        if (req.range->last) last = std::min<std::uint64_t>(*req.range->last, size - 1);
        resp.status(206);
        resp.header("Content-Range",
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    } else {
        resp.status(200);
    }
    resp.header("ETag", "\"" + version + "-1\"");
    resp.header("Accept-Ranges", "bytes");
    resp.header("Content-Type", "application/octet-stream");
    resp.header("Content-Length", std::to_string(last - first + 1));
    return {first, last};
}

TEST_F(FetchTest, AKillWithOnlyProgressPendingLosesNoTaskAndNoByte) {
    std::size_t const size = 4 * 1024 * 1024;
    std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
    std::vector<std::string> bodies;
    std::atomic<bool> slow{true};
    for (auto const& name : names) {
        bodies.push_back(random_body(size));
        // name and body are copied into the handler, because the loop variable ends with each pass
        // and a later push_back may move the strings in bodies.
        server.handle("/" + name, [&, name, body = bodies.back()](Request const& req, Response& resp) {
            auto [first, last] = answer_range(req, resp, size, name);
            for (std::uint64_t at = first; at <= last;) {
                // The last piece is shorter when less than 16 KiB is left; the + 1 is there
                // because last is itself still to be sent.
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(16 * 1024, last - at + 1));
                if (!resp.write(std::string_view(body).substr(at, n))) return;
                at += n;
                // Each connection gets 16 KiB per 100 ms, about 160 KiB/s. Four of them need some
                // 6.4 s for the 4 MiB, so a kill at 4.5 s finds the file unfinished. slow is
                // atomic because the test changes it while handlers may read it.
                if (slow.load() && !resp.sleep_for(100ms)) return;
            }
        });
    }
    auto dir = sandbox.make_dir("out");
    std::vector<std::string> args{"--connections", "4", "--dir", dir.string()};
    for (auto const& name : names) args.push_back(server.url("/" + name));
    // Adds up how far each segment has come: one from 0 at 100 and one from 1000 at 1250 give 100
    // + 250 = 350. A record that is missing or unreadable counts as 0, so this can be polled from
    // the start.
    auto recorded = [&](std::string const& name) {
        auto rec = read_json_file(sandbox, dir / (name + ".vldpart"));
        std::uint64_t n = 0;
        if (rec.is_object() && rec["segments"].is_array())
            for (auto const& s : rec["segments"]) n += s.value("cur", 0ull) - s.value("start", 0ull);
        return n;
    };

    auto first = start_fetch(sandbox, args, "first");
    track(first);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] { return std::all_of(names.begin(), names.end(), [&](auto const& n) { return recorded(n) > 0; }); }, 20s))
        << sandbox.read(first.err);
    // Past a few periodic saves, so that progress is what the list has left to write.
    std::this_thread::sleep_until(started + 4500ms);
    ::kill(first.pid, SIGKILL);
    // 137 shows that the signal ended the run; a driver that had finished earlier would give its
    // own exit status.
    EXPECT_EQ(wait_fetch(first), 128 + SIGKILL);

    auto rows = read_json_file(sandbox, sandbox.data_dir() / "tasks.json");
    ASSERT_TRUE(rows.is_array()) << sandbox.read(sandbox.data_dir() / "tasks.json");
    ASSERT_EQ(rows.size(), names.size());
    std::map<std::string, json> records;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const& name = names[i];
        EXPECT_GT(recorded(name), 0u) << name;
        // Without this upper bound a file that was already complete would make the resume check
        // below meaningless.
        EXPECT_LT(recorded(name), size) << name;
        // The list lags behind the record: its progress was still to be written.
        EXPECT_LT(rows[i].value("downloaded", 0ull), recorded(name)) << name;
        // The record is kept in memory now, because the second run goes on from the file and
        // removes it when done.
        records[name] = read_json_file(sandbox, dir / (name + ".vldpart"));
    }

    slow = false;
    // The first run asked for segments from their start; with its requests still in the log, the
    // range check below would fail.
    server.clear_log();
    auto second = start_fetch(sandbox, args, "second");
    track(second);
    ASSERT_EQ(wait_fetch(second), 0) << sandbox.read(second.err);
    auto lines = result_lines(sandbox, second);
    ASSERT_EQ(lines.size(), names.size()) << sandbox.read(second.out);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(lines[i]["status"], "done");
        EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / names[i])), codec::sha256_hex(bodies[i]));
        // A driver that took the repeated address for a new download would save it beside the
        // first, as "a (1).bin".
        EXPECT_FALSE(fs::exists(dir / (fs::path(names[i]).stem().string() + " (1).bin")));
        // Each segment is asked for from its recorded position on, not from its start.
        for (auto const& req : server.requests_for("/" + names[i])) {
            // Only a request with both ends can be matched to a segment.
            if (!req.range || !req.range->first || !req.range->last) continue;
            for (auto const& s : records[names[i]]["segments"]) {
                auto a = s.value("start", 0ull), b = s.value("end", 0ull);
                // The segment is found by the request's first byte. For a segment from 0 to
                // 1048575 recorded at 300000, a request from 300000 passes and one from 0 fails.
                if (*req.range->first >= a && *req.range->first <= b) {
                    EXPECT_GE(*req.range->first, s.value("cur", 0ull)) << "bytes=" << *req.range->first;
                }
            }
        }
    }
}

TEST_F(FetchTest, SigtermSavesAndTheSameCommandResumes) {
    std::size_t const size = 8 * 1024 * 1024;
    auto const body = random_body(size);
    // The first half of the file comes at once and the second half slowly, so that at the signal the
    // plan has done segments and unfinished ones.
    std::atomic<bool> slow{true};
    server.handle("/big.bin", [&](Request const& req, Response& resp) {
        auto [first, last] = answer_range(req, resp, size, "big");
        // The pace depends on where a request starts. A slow 1 MiB segment takes 64 writes with a
        // 50 ms wait after each, at least 3.2 s, which leaves time to send the signal once the
        // fast half is done.
        bool throttle = slow.load() && first >= size / 2;
        std::size_t const chunk = 16 * 1024;
        for (std::uint64_t at = first; at <= last;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, last - at + 1));
            if (!resp.write(std::string_view(body).substr(at, n))) return;
            at += n;
            if (throttle && !resp.sleep_for(50ms)) return;
        }
    });
    auto dir = sandbox.make_dir("out");
    std::vector<std::string> const args{"--connections", "8", "--dir", dir.string(), server.url("/big.bin")};
    auto const record = dir / "big.bin.vldpart";

    auto first = start_fetch(sandbox, args, "first");
    track(first);
    // Counts finished segments, and gives 0 while the record cannot be read, so wait_until can
    // call it at any time.
    auto done_in_record = [&] {
        auto rec = read_json_file(sandbox, record);
        int done = 0;
        if (rec.is_object() && rec["segments"].is_array()) {
            for (auto const& s : rec["segments"]) done += s.value("done", false) ? 1 : 0;
        }
        return done;
    };
    ASSERT_TRUE(wait_until([&] { return done_in_record() >= 4; }, 20s)) << sandbox.read(first.err);
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(wait_fetch(first), 128 + SIGTERM) << sandbox.read(first.err);

    // Unlike after SIGKILL, the driver still reports here: it prints its line with "paused" before
    // it ends.
    auto lines = result_lines(sandbox, first);
    ASSERT_EQ(lines.size(), 1u) << sandbox.read(first.out);
    EXPECT_EQ(lines[0]["status"], "paused");
    auto rows = read_json_file(sandbox, sandbox.data_dir() / "tasks.json");
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << rows.dump();
    EXPECT_EQ(rows[0]["filename"], "big.bin");
    EXPECT_NE(rows[0]["status"], "done");
    // Four finished segments of 1 MiB are 4194304 bytes, exactly size / 2; the unfinished ones can
    // only add to that.
    EXPECT_GE(rows[0]["downloaded"].get<std::uint64_t>(), size / 2);
    EXPECT_LT(rows[0]["downloaded"].get<std::uint64_t>(), size);
    EXPECT_EQ(done_in_record(), 4);

    slow = false;
    server.clear_log();
    auto second = start_fetch(sandbox, args, "second");
    track(second);
    ASSERT_EQ(wait_fetch(second), 0) << sandbox.read(second.err);

    lines = result_lines(sandbox, second);
    ASSERT_EQ(lines.size(), 1u) << sandbox.read(second.out);
    // The id is still 1, so the saved task was taken up again and no second one was added.
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_EQ(lines[0]["status"], "done");
    EXPECT_EQ(lines[0]["downloaded"], size);
    EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / "big.bin")), codec::sha256_hex(body));
    EXPECT_FALSE(fs::exists(dir / "big (1).bin"));
    // The segments that were done before the signal are not fetched again.
    for (auto const& req : server.requests_for("/big.bin")) {
        if (req.range && req.range->first && req.range->last) {
            EXPECT_GE(*req.range->first, size / 2) << req.target << " bytes=" << *req.range->first;
        }
    }
}

}  // namespace
}  // namespace vld::test

namespace vld::test {
namespace {

TEST_F(FetchTest, AStreamLinkDownloadsThroughYtdlp) {
    // The tools have to be in the data folder before the driver starts, as it gets that same
    // folder through its environment.
    install_debian_tools(sandbox.data_dir());
    auto media = sandbox.make_dir("media");
    make_hls_ladder(media);
    server.serve_dir("/hls/", media);
    auto dir = sandbox.make_dir("out");

    auto run = start_fetch(sandbox, {"--dir", dir.string(), server.url("/hls/master.m3u8")}, "hls");
    track(run);
    // This run works through external tools, so it gets 90 s where the other tests use the default
    // of 30 s.
    ASSERT_EQ(wait_fetch(run, 90s), 0) << sandbox.read(run.err) << sandbox.read(run.out);
    auto lines = result_lines(sandbox, run);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], "done");
    ASSERT_TRUE(lines[0]["filename"].is_string()) << lines[0].dump();
    auto file = dir / lines[0]["filename"].get<std::string>();
    // The bytes of the resulting file are not known beforehand, so its playing time is checked in
    // place of a hash. The name comes from the result line for the same reason.
    EXPECT_GT(media_duration(file), 2.0) << file;
}

}  // namespace
}  // namespace vld::test
