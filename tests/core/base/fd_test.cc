/*
 * Checks the descriptor owner and the read and write helpers against real pipes, files and kernel
 * errors. The UniqueFd test takes both ends of a pipe through move, reset, release and close, and
 * asks the kernel which numbers are still open. The other tests send known bytes through
 * descriptors and compare the content, the file position or the error text, with files placed in
 * the sandbox.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "core/base/files.h"
#include "tests/support/sandbox.h"

namespace vld::files {
namespace {

class FdFiles : public test::SandboxTest {};

// F_GETFD changes nothing and fails for a number that is not open. The answer is only meaningful
// while no other open has reused the number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The letters repeat every 26 bytes. 65536 leaves a remainder of 16 when divided by 26, so a lost
// or doubled 64 KiB block shifts the letters after it and shows in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(UniqueFd, ClosesOnceAndGivesUp) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        UniqueFd a(p[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p[0]);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), p[0]);
        // reset closes the descriptor held so far, p[0], before the checks below see p[1] in its
        // place.
        c.reset(p[1]);
        EXPECT_FALSE(is_open(p[0]));
        EXPECT_EQ(c.get(), p[1]);
        // release gives the number back without closing it, which is why p[1] is still open after
        // the block.
        EXPECT_EQ(c.release(), p[1]);
        EXPECT_FALSE(c);
    }
    EXPECT_TRUE(is_open(p[1]));
    UniqueFd d(p[1]);
    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d);
    EXPECT_FALSE(is_open(p[1]));
    // Closing an empty holder counts as success.
    EXPECT_TRUE(d.close());
}

// A pipe holds far less than these, so the writer blocks and the reader sees the bytes in many reads.
TEST(WriteAll, ThroughAPipe) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(65537), std::size_t(3 << 20)}) {
        SCOPED_TRACE(n);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        UniqueFd r(p[0]), w(p[1]);
        auto data = pattern(n);
        Status written = ok_status();
        std::thread writer([&] {
            written = write_all(w.get(), data);
            // read_all ends at end of file, which a pipe reports only once its write end is
            // closed; without this the reader would wait forever.
            w.reset();
        });
        auto got = read_all(r.get());
        // The join comes before written is read, and before an assertion can return: destroying a
        // thread that is still joinable ends the program.
        writer.join();
        EXPECT_TRUE(written) << written.error();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, data);
    }
}

TEST_F(FdFiles, WriteAllAtOffsetsLeavesThePosition) {
    struct Row {
        std::string before, bytes;
        std::optional<std::uint64_t> offset;
        std::string after;
    };
    // Writing "z" at offset 4 of "ab" leaves a gap that reads as two zero bytes; the expected
    // string needs its length of 5, as the literal would otherwise stop at the first zero.
    Row const rows[] = {
        {"hello world", "HELLO", 0, "HELLO world"},
        {"hello world", "W", 6, "hello World"},
        {"hello", " there", 5, "hello there"},
        {"ab", "z", 4, std::string("ab\0\0z", 5)},
        {"hello", "", 3, "hello"},
        {"hello", "J", std::nullopt, "Jello"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.after);
        auto path = sandbox.root() / "f";
        sandbox.write(path, r.before);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto st = write_all(fd.get(), r.bytes, r.offset);
        ASSERT_TRUE(st) << st.error();
        auto position = static_cast<std::uint64_t>(::lseek(fd.get(), 0, SEEK_CUR));
        // Only a write without an offset moves the position: "J" leaves it at 1.
        EXPECT_EQ(position, r.offset ? 0 : r.bytes.size());
        EXPECT_EQ(sandbox.read(path), r.after);
    }
}

// Under a file-size limit the kernel writes what fits and fails the rest: the short write is
// continued, and the failure is the system's text.
TEST_F(FdFiles, WriteAllContinuesAShortWriteAndReportsTheRest) {
    auto path = sandbox.root() / "limited";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered, so the old value can be set again without privileges.
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto st = write_all(fd.get(), pattern(4000), 100);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), errno_text(EFBIG));
    // From offset 100, 900 bytes fit below the limit of 1000 and the other 3100 are refused; the
    // first 100 bytes were never written and read as zeros.
    EXPECT_EQ(sandbox.read(path), std::string(100, '\0') + pattern(900));
}

TEST_F(FdFiles, ReadAllStopsPastTheLimit) {
    struct Row {
        std::size_t size, limit;
        bool ok;
    };
    // A size equal to the limit passes and one byte more fails; the data is not silently cut
    // short.
    Row const rows[] = {
        {0, 0, true},          {5, 5, true},           {6, 5, false},           {65536, 65536, true},
        {65537, 65536, false}, {200000, 200000, true}, {200000, 199999, false}, {1, 0, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " of " + std::to_string(r.limit));
        auto path = sandbox.root() / "r";
        auto data = pattern(r.size);
        sandbox.write(path, data);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto got = read_all(fd.get(), r.limit);
        ASSERT_EQ(got.ok(), r.ok);
        if (r.ok)
            EXPECT_EQ(*got, data);
        else
            EXPECT_EQ(got.error(), errno_text(EFBIG));
    }
}

TEST_F(FdFiles, StateFilesAreReadUpToTheirLimitOnly) {
    auto path = sandbox.root() / "state.json";
    // A missing file gives no value, while the empty file further down gives an empty string.
    EXPECT_FALSE(read_state_file(path));
    sandbox.write(path, pattern(100));
    EXPECT_EQ(read_state_file(path, 100), pattern(100));
    EXPECT_FALSE(read_state_file(path, 99));
    sandbox.write(path, "");
    EXPECT_EQ(read_state_file(path), "");
}

TEST_F(FdFiles, FailuresCarryTheSystemsText) {
    auto path = sandbox.root() / "ro";
    sandbox.write(path, "x");
    UniqueFd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto st = write_all(ro.get(), "y");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), errno_text(EBADF));

    // A directory can be opened for reading, but read on it fails with EISDIR.
    UniqueFd dir(::open(sandbox.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto got = read_all(dir.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), errno_text(EISDIR));
    char buf[4];
    auto some = read_some(-1, buf, sizeof buf);
    ASSERT_FALSE(some);
    EXPECT_EQ(some.error(), errno_text(EBADF));
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace vld::files
