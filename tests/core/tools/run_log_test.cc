#include "core/tools/run_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sandbox.h"

namespace vld::tools {
namespace {

class RunLogTest : public test::SandboxTest {
protected:
    std::filesystem::path log() const { return run_log_path(sandbox.data_dir()); }
    std::filesystem::path older() const {
        auto p = log();
        p += ".1";
        return p;
    }
    // The text of a short file, or its size: a full log is too long to show in a failure.
    std::string shown(std::filesystem::path const& p) const {
        auto n = std::filesystem::file_size(p);
        return n < 1000 ? sandbox.read(p) : std::to_string(n) + " bytes";
    }
    // A log of exactly n bytes, ending in a line feed.
    void fill(std::filesystem::path const& p, std::size_t n, char c) {
        std::filesystem::create_directories(p.parent_path());
        sandbox.write(p, std::string(n - 1, c) + "\n");
    }
};

TEST_F(RunLogTest, AFullLogMovesAsideAndANewOneStarts) {
    struct Row {
        std::string name;
        std::size_t size;
        bool moves;
    };
    Row const rows[] = {
        {"just below the cap", kRunLogCap - 1, false},
        {"at the cap", kRunLogCap, true},
        {"past the cap", kRunLogCap + 100, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(older());
        fill(log(), r.size, 'a');
        append_run_log(sandbox.data_dir(), "next line");
        if (r.moves) {
            EXPECT_EQ(shown(log()), "next line\n");
            EXPECT_EQ(std::filesystem::file_size(older()), r.size);
        } else {
            EXPECT_EQ(std::filesystem::file_size(log()), r.size + 10);
            EXPECT_FALSE(std::filesystem::exists(older()));
        }
    }
    // Only one older log is kept: the next move replaces it.
    fill(log(), kRunLogCap, 'b');
    append_run_log(sandbox.data_dir(), "third");
    EXPECT_EQ(shown(log()), "third\n");
    EXPECT_EQ(sandbox.read(older()).front(), 'b');
    EXPECT_EQ(std::filesystem::file_size(older()), kRunLogCap);
}

// A run's writer keeps its file open for the whole run: it moves on with the log, whether its own
// lines fill it or another writer moved it.
TEST_F(RunLogTest, AnOpenWriterFollowsTheLog) {
    fill(log(), kRunLogCap - 5, 'a');
    auto run = open_ytdlp_log(sandbox.data_dir());
    auto other = open_ytdlp_log(sandbox.data_dir());
    append_ytdlp_log(*run, "fills it");
    append_ytdlp_log(*run, "first of the new log");
    EXPECT_EQ(shown(log()), "first of the new log\n");
    EXPECT_EQ(std::filesystem::file_size(older()), kRunLogCap + 4);
    append_ytdlp_log(*other, "from the other run");
    EXPECT_EQ(shown(log()), "first of the new log\nfrom the other run\n");
    append_run_log(sandbox.data_dir(), "from the installer");
    EXPECT_EQ(shown(log()), "first of the new log\nfrom the other run\nfrom the installer\n");
}

}  // namespace
}  // namespace vld::tools
