// Downloads in a child process: killed mid-download and started again, run under a file-size limit,
// or without the right to bypass file permissions.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>

#include "core/base/files.h"
#include "tests/core/engine/engine_fixture.h"

extern char** environ;

namespace vld::engine {
namespace {

using namespace std::chrono;

class RestartTest : public test::SandboxTest {
protected:
    // Starts the helper with its output going to a file in the sandbox.
    pid_t spawn(std::string const& url, std::vector<std::string> extra = {}, std::filesystem::path folder = {}) {
        if (folder.empty()) folder = dir;
        std::vector<std::string> args = {VLD_ENGINE_CHILD, sandbox.data_dir().string(), folder.string(), url, "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return pid;
    }
    // The exit code, or -1 when the child did not end in time (it is killed then).
    int wait_exit(pid_t pid, seconds timeout = seconds(30)) {
        auto deadline = steady_clock::now() + timeout;
        int st = 0;
        while (steady_clock::now() < deadline) {
            if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return -1;
    }
    json output_line() {
        auto text = sandbox.read(out);
        auto doc = read_json(text.substr(0, text.find('\n')));
        return doc ? doc->value : json();
    }
    std::size_t done_in_record(std::filesystem::path const& record) {
        auto text = files::read_file(record);
        if (!text) return 0;
        auto doc = read_json(*text);
        if (!doc) return 0;
        std::size_t n = 0;
        for (auto const& s : doc->value["segments"]) n += s["done"] == true;
        return n;
    }

    test::FixtureServer server;
    std::filesystem::path dir = sandbox.make_dir("Downloads");
    std::filesystem::path out = sandbox.root() / "child.out";
};

// Serves single ranges of body; answers starting below slow_below go at 200 KiB/s while slow is set.
void serve_ranges(test::Request const& r, test::Response& resp, std::string const& body, std::uint64_t slow_below,
                  std::atomic<bool> const& slow) {
    std::uint64_t n = body.size(), a = 0, b = n - 1;
    if (r.range && r.range->first) {
        a = *r.range->first;
        b = r.range->last ? std::min<std::uint64_t>(*r.range->last, n - 1) : n - 1;
        resp.status(206);
        resp.header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(n));
    }
    resp.header("Accept-Ranges", "bytes");
    resp.header("Content-Type", "application/octet-stream");
    resp.header("Content-Length", std::to_string(b - a + 1));
    constexpr std::uint64_t kChunk = 16 * 1024;
    for (std::uint64_t pos = a; pos <= b; pos += kChunk) {
        auto k = std::min(kChunk, b + 1 - pos);
        if (!resp.write(std::string_view(body).substr(pos, k))) return;
        if (slow.load() && a < slow_below && !resp.sleep_for(milliseconds(80))) return;
    }
}

TEST_F(RestartTest, ResumesAfterTheProcessIsKilled) {
    auto body = test::random_body(4 << 20, 31);
    std::atomic<bool> slow{true};
    server.handle("/big/file.bin", [&](auto const& r, auto& resp) { serve_ranges(r, resp, body, 2 << 20, slow); });
    auto record = dir / "file.bin.vldpart";

    pid_t first = spawn(server.url("/big/file.bin"));
    bool half = test::wait_until([&] { return done_in_record(record) == 2; }, seconds(20));
    ::kill(first, SIGKILL);
    int st;
    ::waitpid(first, &st, 0);
    ASSERT_TRUE(half) << "the fast half did not finish";
    ASSERT_TRUE(WIFSIGNALED(st));
    ASSERT_TRUE(std::filesystem::exists(sandbox.data_dir() / "tasks.json"));

    slow = false;
    server.clear_log();
    pid_t second = spawn(server.url("/big/file.bin"));
    EXPECT_EQ(wait_exit(second), 0) << sandbox.read(out);
    auto line = output_line();
    EXPECT_EQ(line["status"], "done");
    EXPECT_EQ(line["filename"], "file.bin");
    EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / "file.bin")), codec::sha256_hex(body));
    EXPECT_FALSE(std::filesystem::exists(record));
    // Only the two unfinished segments were asked for again, each from within itself: the probe asks
    // from byte 0, and the first segment may go on with that answer when it had written nothing. The
    // record has no validators, so before it is trusted the last 64 KiB of each stretch of kept bytes
    // are asked once, to compare them with the file.
    std::vector<std::uint64_t> starts;
    std::size_t checks = 0;
    for (auto const& r : server.requests_for("/big/file.bin")) {
        if (!r.range || !r.range->first) continue;
        if (r.range->last && *r.range->last + 1 - *r.range->first <= 65536)
            ++checks;
        else
            starts.push_back(*r.range->first);
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_GE(checks, 1u);
    ASSERT_GE(starts.size(), 2u);
    ASSERT_LE(starts.size(), 3u);
    EXPECT_EQ(starts[0], 0u);
    for (auto s : starts) EXPECT_LT(s, 2u << 20);
    EXPECT_GE(starts.back(), 1u << 20);
}

// Killed before any segment completes, the next run goes on from each segment's recorded (flushed)
// position; and when the server's file changed meanwhile (new validators, same size), from nothing.
TEST_F(RestartTest, AKilledRunResumesFromItsPositionsOnlyForTheSameContent) {
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "file changed" : "same file");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::remove(sandbox.data_dir() / "tasks.json");
        auto old_body = test::random_body(4 << 20, 33);
        auto new_body = test::random_body(4 << 20, 34);
        test::Resource r;
        r.body = old_body;
        r.etag = "\"one\"";
        r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
        r.rate = 400 << 10;  // per answer: each segment takes seconds
        server.add("/k/file.bin", r);
        auto record = dir / "file.bin.vldpart";
        auto positions = [&] {
            std::vector<std::uint64_t> out;
            auto text = files::read_file(record);
            if (!text) return out;
            auto doc = read_json(*text);
            if (!doc) return out;
            for (auto const& seg : doc->value["segments"]) out.push_back(seg.value("cur", std::uint64_t{0}));
            return out;
        };
        pid_t first = spawn(server.url("/k/file.bin"));
        bool moved = test::wait_until(
            [&] {
                auto p = positions();
                if (p.size() != 4) return false;
                for (std::size_t i = 0; i < 4; ++i)
                    if (p[i] <= i << 20) return false;
                return true;
            },
            seconds(20));
        ::kill(first, SIGKILL);
        int st;
        ::waitpid(first, &st, 0);
        ASSERT_TRUE(moved) << "no positions were recorded";
        auto at_kill = positions();
        ASSERT_EQ(done_in_record(record), 0u);

        if (changed) {
            r.body = new_body;
            r.etag = "\"two\"";
            r.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT";
        }
        r.rate = 0;
        server.add("/k/file.bin", r);
        server.clear_log();
        pid_t second = spawn(server.url("/k/file.bin"));
        EXPECT_EQ(wait_exit(second), 0) << sandbox.read(out);
        EXPECT_EQ(output_line()["status"], "done");
        EXPECT_EQ(codec::sha256_hex(sandbox.read(dir / "file.bin")), codec::sha256_hex(changed ? new_body : old_body));
        std::vector<std::uint64_t> starts;
        for (auto const& q : server.requests_for("/k/file.bin"))
            if (q.range && q.range->first && q.range->last) starts.push_back(*q.range->first);
        std::sort(starts.begin(), starts.end());
        // New content: a new plan, whose first segment goes on with the probe's answer.
        if (changed)
            EXPECT_EQ(starts, (std::vector<std::uint64_t>{1 << 20, 2 << 20, 3 << 20}));
        else
            EXPECT_EQ(starts, at_kill);
    }
}

TEST_F(RestartTest, AWriteErrorFailsTheTaskWithItsMessage) {
    auto body = test::random_body(4 << 20, 32);
    server.add("/w/file.bin", body);
    pid_t pid = spawn(server.url("/w/file.bin"), {std::to_string(1 << 20)});
    EXPECT_EQ(wait_exit(pid), 1) << sandbox.read(out);
    auto line = output_line();
    EXPECT_EQ(line["status"], "error");
    EXPECT_EQ(line["error"], "网络错误：写盘失败：" + files::errno_text(EFBIG)) << line.dump();
    // The task file agrees: never done.
    auto rows = read_json(sandbox.read(sandbox.data_dir() / "tasks.json"))->value;
    EXPECT_EQ(rows[0]["status"], "error");
}

// A download folder that may not be written, or one that cannot be made: the task's text carries
// the system's reason, not that of the open which later finds no file. The child gives up the
// right to bypass permissions, so the folder's mode holds also when the tests run as root.
TEST_F(RestartTest, AFolderThatCannotBeWrittenSaysWhy) {
    server.add("/ro/file.bin", test::random_body(1 << 20, 35));
    auto locked = sandbox.make_dir("locked");
    std::filesystem::permissions(locked, std::filesystem::perms(0555));
    for (auto const& folder : {locked, locked / "sub"}) {
        SCOPED_TRACE(folder.string());
        std::filesystem::remove(sandbox.data_dir() / "tasks.json");
        pid_t pid = spawn(server.url("/ro/file.bin"), {"0", "no-dac"}, folder);
        EXPECT_EQ(wait_exit(pid), 1) << sandbox.read(out);
        auto line = output_line();
        EXPECT_EQ(line["status"], "error");
        EXPECT_EQ(line["error"], "网络错误：打开文件失败：" + files::errno_text(EACCES)) << line.dump();
    }
    std::filesystem::permissions(locked, std::filesystem::perms(0755));
}

}  // namespace
}  // namespace vld::engine
