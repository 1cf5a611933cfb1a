/*
 * Runs real /bin/sh children to check output collection, exit codes, environment, killing and
 * reaping, then checks the private folders and files on disk. A child from spawn_process is driven
 * by pump, which blocks until the child ends, so the kill tests pump on a second thread and kill
 * from the test's own. Exit codes are read after that thread is joined.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/private_dir.h"
#include "tests/support/sandbox.h"

namespace vld::platform {
namespace {

using namespace std::chrono_literals;

SpawnOptions sh(std::string script) { return SpawnOptions{"/bin/sh", {"-c", std::move(script)}, {}}; }

// A zombie counts as ended: only its parent (for a grandchild, init) can take it away.
bool pid_alive(int pid) {
    // Signal 0 delivers nothing and just tests whether the PID can be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ")", so the last one
    // is taken. In "123 (sleep) Z 1" the state letter is two characters after it.
    auto close = line.rfind(')');
    // A missing or cut-off stat line counts as alive.
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

TEST(Process, LargeOutputOnBothPipesDoesNotDeadlock) {
    // 5 MB on each stream, interleaved, so a reader that drains one pipe at a time would block.
    auto r = run_and_collect(
        sh("i=0; while [ $i -lt 5 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; i=$((i+1)); done"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    // Five rounds of 1048576 bytes make 5242880, which is 5u << 20.
    EXPECT_EQ(r->out.size(), 5u << 20);
    EXPECT_EQ(r->err.size(), 5u << 20);
}

TEST(Process, ExitCodesEnvironmentAndStdin) {
    struct Row {
        std::string script;
        int code;
        std::string out;
    };
    // A child ended by a signal has no exit status of its own and is reported as -1, which no
    // ordinary exit can produce since those lie in 0 to 255.
    Row const rows[] = {
        {"exit 0", 0, ""},
        {"exit 3", 3, ""},
        {"exit 255", 255, ""},
        {"kill -9 $$", -1, ""},
        {"printf '%s|%s' \"$PYTHONUTF8\" \"$VLD_TEST_X\"", 0, "1|b"},
        // stdin is /dev/null: a read ends at once instead of waiting for a terminal.
        {"cat; echo done", 0, "done\n"},
    };
    ::setenv("VLD_TEST_X", "a", 1);
    for (auto const& row : rows) {
        SCOPED_TRACE(row.script);
        auto opts = sh(row.script);
        // VLD_TEST_X is already "a" in this process, so the "b" printed by the child proves that
        // extra_env overrides an inherited variable.
        opts.extra_env = {{"PYTHONUTF8", "1"}, {"VLD_TEST_X", "b"}};
        auto r = run_and_collect(opts);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, row.code);
        EXPECT_EQ(r->out, row.out);
    }
    ::unsetenv("VLD_TEST_X");
}

TEST(Process, MissingProgramIsAnError) {
    // The failure must come from the spawn call itself, not later as an exit code.
    auto r = spawn_process(SpawnOptions{"/nonexistent/yt-dlp_linux", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST(Process, KillEndsTheWholeGroupIncludingGrandchild) {
    test::Sandbox sandbox;
    auto pidfile = sandbox.root() / "grandchild.pid";
    // The background sleep is the grandchild and $! is its PID. The final wait keeps the shell
    // alive, so both processes exist when the kill comes.
    auto child = spawn_process(sh("sleep 60 & echo $! > '" + pidfile.string() + "'; wait"));
    ASSERT_TRUE(child) << child.error();
    // The shell creates the file before echo fills it, so wait for content and not for the file's
    // existence.
    ASSERT_TRUE(test::wait_until([&] { return !sandbox.read(pidfile).empty(); }, 5s));
    int grandchild = std::stoi(sandbox.read(pidfile));
    ASSERT_TRUE(pid_alive(grandchild));

    int code = 0;
    std::thread pumper([&] { code = (*child)->pump({}, {}); });
    // Gives the other thread time to enter pump, so that the kill meets a call already waiting.
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    (*child)->kill();
    pumper.join();
    // The grandchild inherits the shell's output pipes. If it survived, a pump waiting for their
    // end could be held for the full 60 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(code, -1);
    // The grandchild is not this process's child, so its end can't be waited for directly and is
    // polled.
    EXPECT_TRUE(test::wait_until([&] { return !pid_alive(grandchild); }, 5s));
    // Safe after the end, and the child is no zombie.
    (*child)->kill();
    EXPECT_FALSE(pid_alive((*child)->pid()));
}

TEST(Process, KillAllEndsEveryRunningChild) {
    auto a = spawn_process(sh("sleep 60"));
    // The second child has a background process of its own, so the call must reach whole groups
    // here too.
    auto b = spawn_process(sh("sleep 60 & wait"));
    ASSERT_TRUE(a && b);
    int code_a = 0, code_b = 0;
    std::thread pa([&] { code_a = (*a)->pump({}, {}); });
    std::thread pb([&] { code_b = (*b)->pump({}, {}); });
    std::this_thread::sleep_for(50ms);
    kill_all_children();
    pa.join();
    pb.join();
    EXPECT_EQ(code_a, -1);
    EXPECT_EQ(code_b, -1);
    // Reaped children have left the table: a later call touches nothing.
    kill_all_children();
}

TEST(Process, UnpumpedChildIsEndedAndReapedWithItsOwner) {
    int pid;
    {
        auto child = spawn_process(sh("sleep 60"));
        ASSERT_TRUE(child) << child.error();
        // Copied out because the owning object is gone after the block.
        pid = (*child)->pid();
    }
    // Checked at once, without polling: the child must be ended and reaped by the time its owner's
    // destructor returns.
    EXPECT_FALSE(pid_alive(pid));
}

TEST(Process, ChildGetsNoInheritedDescriptors) {
    // A descriptor opened without close-on-exec elsewhere in the program must not reach the child.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off on the copy.
    // The high number keeps it apart from the low ones a shell opens for itself.
    int high = ::fcntl(fd, F_DUPFD, 100);
    ::close(fd);
    ASSERT_GE(high, 100);
    auto r = run_and_collect(
        sh("if [ -e /proc/$$/fd/" + std::to_string(high) + " ]; then echo leaked; else echo clean; fi"));
    ::close(high);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "clean\n");
}

TEST(PrivateDir, IsPrivateAndFilesAre0600) {
    test::Sandbox sandbox;
    auto dir = private_dir("velodra-info");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->parent_path(), sandbox.root() / "runtime" / "velodra");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto file = *dir / "a.txt";
    ASSERT_TRUE(write_private_file(file, "one"));
    EXPECT_FALSE(write_private_file(file, "two")) << "an existing file is never reused";
    // Replacing, unlike the plain write, accepts an existing file, and the new one must be 0600 as
    // well.
    ASSERT_TRUE(replace_private_file(file, "three"));
    EXPECT_EQ(sandbox.read(file), "three");
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PrivateDir, RefusesASymlinkInPlaceOfTheFolder) {
    test::Sandbox sandbox;
    auto elsewhere = sandbox.make_dir("elsewhere");
    std::filesystem::create_directories(sandbox.root() / "runtime" / "velodra");
    std::filesystem::create_directory_symlink(elsewhere, sandbox.root() / "runtime" / "velodra" / "velodra-cookies");
    // The link leads to a real directory, so a check that followed links would accept it.
    EXPECT_FALSE(private_dir("velodra-cookies"));
}

TEST(PrivateDir, FallsBackToTheCacheFolderWithoutARuntimeFolder) {
    test::Sandbox sandbox;
    ::unsetenv("XDG_RUNTIME_DIR");
    auto dir = private_dir();
    ASSERT_TRUE(dir) << dir.error();
    // Called without a name, private_dir yields the velodra folder itself and no subfolder.
    EXPECT_EQ(*dir, sandbox.root() / "cache" / "velodra");
}

}  // namespace
}  // namespace vld::platform
