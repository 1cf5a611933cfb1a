/*
 * Checks how a download is cut into byte segments and how that plan survives in a resume record on
 * disk. plan_segments gives closed segments with inclusive ends, or a single open one whose end is
 * -1. The fixture's tests put such a plan on a task, write it out and load it again, or write a
 * record by hand and see whether load_resume_state takes it. Loading depends on two files, the
 * record at part_file_path and the target at task_file_path, so both must exist before an accepted
 * record is loaded.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/json.h"
#include "core/engine/resume_record.h"
#include "core/engine/runner.h"
#include "tests/support/odd_files.h"
#include "tests/support/sandbox.h"

namespace vld::engine {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// Keeps just the bounds, so whole plans compare in one EXPECT_EQ; a match says nothing about cur,
// synced or done.
Ranges ranges_of(std::vector<SegmentPtr> const& segs) {
    Ranges out;
    for (auto const& s : segs) out.emplace_back(s->start, s->end);
    return out;
}

TEST(PlanSegments, Table) {
    struct Row {
        std::uint64_t total;
        std::uint32_t connections;
        std::size_t count;
        std::pair<std::uint64_t, std::int64_t> first, last;
    };
    // Pieces are total / connections, rounded up: 1'000'001 over 3 gives 333'334, so the last
    // piece starts at 666'668 and is one byte shorter. Below 524'288 bytes the file stays whole
    // whatever the connection count, and 0 connections plan like one.
    Row const rows[] = {
        {1'000'000, 8, 8, {0, 124'999}, {875'000, 999'999}},
        {524'287, 8, 1, {0, 524'286}, {0, 524'286}},
        {524'288, 8, 8, {0, 65'535}, {458'752, 524'287}},
        {10, 4, 1, {0, 9}, {0, 9}},
        {1'000'001, 3, 3, {0, 333'333}, {666'668, 1'000'000}},
        {600'000, 64, 64, {0, 9'374}, {590'625, 599'999}},
        {1'000'000, 0, 1, {0, 999'999}, {0, 999'999}},
        // ceil(524'289 / 64) = 8'193: the last piece is short, and no empty piece is planned
        {524'289, 64, 64, {0, 8'192}, {516'159, 524'288}},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.total) + "/" + std::to_string(r.connections));
        auto plan = ranges_of(plan_segments(true, true, r.total, r.connections));
        ASSERT_EQ(plan.size(), r.count);
        EXPECT_EQ(plan.front(), r.first);
        EXPECT_EQ(plan.back(), r.last);
        // The first byte not yet covered. Ends are inclusive, hence the + 1; reaching exactly
        // total at the end shows that the pieces leave no gap, overlap or missing tail.
        std::uint64_t next = 0;
        for (auto const& [s, e] : plan) {
            EXPECT_EQ(s, next);
            next = static_cast<std::uint64_t>(e) + 1;
        }
        EXPECT_EQ(next, r.total);
    }
}

// Lack of range support, an unknown size and a known size of zero each suffice to give one open
// segment, although 8 connections are asked for.
TEST(PlanSegments, OneOpenSegmentWithoutRangesOrSize) {
    for (auto [ranges, known, total] :
         {std::tuple{false, true, 5'000'000ull}, std::tuple{true, false, 0ull}, std::tuple{true, true, 0ull}}) {
        EXPECT_EQ(ranges_of(plan_segments(ranges, known, total, 8)), (Ranges{{0, -1}}));
    }
}

class ResumeRecordTest : public test::SandboxTest {
protected:
    // The records written by hand below must agree with the name f.bin set here. The task comes
    // back without a plan; tests that save one assign segments themselves.
    HttpTaskPtr task(std::uint64_t total, bool known = true) {
        auto dir = sandbox.make_dir("dl");
        auto t = new_task(1, "http://127.0.0.1:9/f", dir.string(), "f.bin", 4, {}, 0, TaskStatus::Connecting);
        t->total.store(total);
        t->total_known.store(known);
        return t;
    }
    // Sets the length without writing data, so the file reads as zeros. A failed ASSERT leaves
    // just this helper, not the calling test.
    void make_target(HttpTask const& t, std::uint64_t size) {
        int fd = ::open(task_file_path(t).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
};

TEST_F(ResumeRecordTest, RoundTripKeepsFlushedPositions) {
    auto t = task(1'000'000);
    // Four pieces of 250'000 bytes. Segment 1 is finished and flushed, so its cur is one past its
    // inclusive end of 499'999.
    t->segments = plan_segments(true, true, 1'000'000, 4);
    t->segments[1]->cur.store(500'000);
    t->segments[1]->synced.store(500'000);
    t->segments[1]->done.store(true);
    t->segments[2]->cur.store(600'000);  // written, but only 550,000 flushed
    t->segments[2]->synced.store(550'000);
    t->segments[3]->cur.store(1'000'000);  // done, but not flushed: not done in the record
    t->segments[3]->done.store(true);
    save_resume_state(*t);
    // The record's cur comes from synced, not from the task's cur: 550'000 for segment 2, and for
    // segment 3 its start, 750'000. Bytes that a crash could lose are thus fetched again. Keys are
    // sorted and nothing is padded, so the text compares byte for byte.
    EXPECT_EQ(
        sandbox.read(part_file_path(*t)),
        R"({"connections":4,"filename":"f.bin","segments":[{"cur":0,"done":false,"end":249999,"start":0},)"
        R"({"cur":500000,"done":true,"end":499999,"start":250000},)"
        R"({"cur":550000,"done":false,"end":749999,"start":500000},)"
        R"({"cur":750000,"done":false,"end":999999,"start":750000}],"total":1000000,"url":"http://127.0.0.1:9/f"})");
    make_target(*t, 1'000'000);
    auto back = load_resume_state(*t);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 4u);
    EXPECT_TRUE((*back)[1]->done.load());
    EXPECT_EQ((*back)[1]->cur.load(), 500'000u);
    EXPECT_FALSE((*back)[2]->done.load());
    EXPECT_EQ((*back)[2]->cur.load(), 550'000u);
    EXPECT_FALSE((*back)[3]->done.load());
    EXPECT_EQ((*back)[3]->cur.load(), 750'000u);
}

// Validators and names with quotes, backslashes and other scripts come back as they were, in the
// form the JSON library itself writes.
TEST_F(ResumeRecordTest, TextsInTheRecordAreEscaped) {
    auto t = task(1000);
    t->segments = plan_segments(true, true, 1000, 1);
    {
        // Validators are guarded by url_m and the name by filename_m. Each lock ends with its
        // block, so neither is held while the record text is built.
        MutexLock lock(t->url_m);
        t->etag = "W/\"a\\b\"";
        t->last_modified = "Tue, 01 Dec 2026 00:00:00 GMT";
    }
    {
        MutexLock lock(t->filename_m);
        t->filename = "报告 \"v2\".bin";
    }
    auto text = resume_record_text(*t);
    auto doc = read_json(text);
    ASSERT_TRUE(doc);
    // Writing the parsed document again must give the same bytes, which pins key order, spacing
    // and escapes; the checks after it pin the values.
    EXPECT_EQ(dump_compact(doc->value), text);
    EXPECT_EQ(json_text(doc->value, "etag"), "W/\"a\\b\"");
    EXPECT_EQ(json_text(doc->value, "filename"), "报告 \"v2\".bin");
    EXPECT_EQ(json_text(doc->value, "lastModified"), "Tue, 01 Dec 2026 00:00:00 GMT");
}

TEST_F(ResumeRecordTest, RecordsThatNoLongerFitArePlannedAnew) {
    auto t = task(1000);
    std::string good = R"({"connections":4,"filename":"f.bin","segments":[{"done":true,"end":499,"start":0},)"
                       R"({"done":false,"end":999,"start":500}],"total":1000,"url":"http://127.0.0.1:9/f"})";
    // n closed segments tiling 1000 bytes (n divides 1000 or the last one takes the rest).
    auto tiled = [](int n) {
        std::string segs;
        for (int i = 0; i < n; ++i) {
            // For n = 64 a piece is 1000 / 64 = 15 bytes; the last starts at 63 * 15 = 945 and
            // runs to 999. For n = 65 it starts at 960, so both plans tile the file and differ
            // just in their count.
            int start = i * (1000 / n), end = i + 1 == n ? 999 : (i + 1) * (1000 / n) - 1;
            segs += std::string(i ? "," : "") + R"({"done":false,"end":)" + std::to_string(end) + R"(,"start":)" +
                    std::to_string(start) + "}";
        }
        return R"({"filename":"f.bin","segments":[)" + segs + R"(],"total":1000,"url":"http://127.0.0.1:9/f"})";
    };
    struct Row {
        char const* name;
        std::string record;
        std::optional<std::uint64_t> file;  // target size, none: no target file
        bool usable;
    };
    // Segments must cover 0 to total - 1 exactly: 0-599 with 500-999 overlaps, 0-399 with 500-999
    // leaves a gap. Fields such as cur may be absent, as in the accepted rows.
    Row const rows[] = {
        {"fits", good, 1000, true},
        {"as many segments as connections may be", tiled(64), 1000, true},
        // Each unfinished segment would get a thread and a connection of its own.
        {"more segments than connections may be", tiled(65), 1000, false},
        {"overlap",
         R"({"filename":"f.bin","segments":[{"end":599,"start":0},{"end":999,"start":500}],"total":1000,"url":"http://127.0.0.1:9/f"})",
         1000, false},
        {"target gone", good, std::nullopt, false},
        {"target truncated", good, 400, false},
        {"other size", R"({"filename":"f.bin","segments":[{"done":false,"end":1999,"start":0}],"total":2000})", 1000,
         false},
        {"no size", R"({"filename":"f.bin","segments":[{"done":false,"end":999,"start":0}],"total":null})", 1000,
         false},
        {"other name", R"({"filename":"g.bin","segments":[{"done":false,"end":999,"start":0}],"total":1000})", 1000,
         false},
        {"no segments", R"({"filename":"f.bin","segments":[],"total":1000})", 1000, false},
        {"segments not an array", R"({"filename":"f.bin","segments":{},"total":1000})", 1000, false},
        {"gap", R"({"filename":"f.bin","segments":[{"end":399,"start":0},{"end":999,"start":500}],"total":1000})", 1000,
         false},
        {"past the end", R"({"filename":"f.bin","segments":[{"end":1999,"start":0}],"total":1000})", 1000, false},
        {"not json", "{", 1000, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one task and directory. Without this, "target gone" would find the file
        // left by the row before.
        std::filesystem::remove(task_file_path(*t));
        sandbox.write(part_file_path(*t), r.record);
        if (r.file) make_target(*t, *r.file);
        EXPECT_EQ(load_resume_state(*t).has_value(), r.usable);
    }
}

TEST_F(ResumeRecordTest, AnOpenSegmentResumesWithoutASize) {
    auto t = task(0, false);
    sandbox.write(
        part_file_path(*t),
        R"({"filename":"f.bin","segments":[{"done":false,"end":null,"start":0}],"total":null,"url":"http://127.0.0.1:9/f"})");
    // With no total to compare against, a target of any length will do here; the null end in the
    // record loads as -1.
    make_target(*t, 123);
    auto back = load_resume_state(*t);
    ASSERT_TRUE(back);
    EXPECT_EQ(ranges_of(*back), (Ranges{{0, -1}}));
}

TEST_F(ResumeRecordTest, RemovedTasksWriteNoRecord) {
    auto t = task(1000);
    t->segments = plan_segments(true, true, 1000, 1);
    t->removed.store(true);
    save_resume_state(*t);
    EXPECT_FALSE(std::filesystem::exists(part_file_path(*t)));
}

// The first record of a plan: written where nothing is, and anything already there (an old
// record, a planted link) is replaced whole, the link's target left as it was.
TEST_F(ResumeRecordTest, AFirstRecordReplacesWhateverIsInTheWay) {
    auto t = task(1000);
    t->segments = plan_segments(true, true, 1000, 1);
    std::string want = R"({"connections":4,"filename":"f.bin","segments":[{"cur":0,"done":false,"end":999,"start":0}],)"
                       R"("total":1000,"url":"http://127.0.0.1:9/f"})";
    start_resume_record(*t);
    EXPECT_EQ(sandbox.read(part_file_path(*t)), want);

    // Longer than the new record, so writing over it without cutting it short would leave a tail
    // of x and fail the comparison.
    sandbox.write(part_file_path(*t), std::string(4000, 'x'));
    start_resume_record(*t);
    EXPECT_EQ(sandbox.read(part_file_path(*t)), want);

    auto elsewhere = sandbox.root() / "elsewhere";
    sandbox.write(elsewhere, "keep");
    // create_symlink fails if the path exists, so the record of the previous step has to go first.
    std::filesystem::remove(part_file_path(*t));
    std::filesystem::create_symlink(elsewhere, part_file_path(*t));
    start_resume_record(*t);
    EXPECT_FALSE(std::filesystem::is_symlink(part_file_path(*t)));
    EXPECT_EQ(sandbox.read(part_file_path(*t)), want);
    EXPECT_EQ(sandbox.read(elsewhere), "keep");

    t->removed.store(true);
    // Cleared beforehand, so a file found afterwards could only come from start_resume_record.
    std::filesystem::remove(part_file_path(*t));
    start_resume_record(*t);
    EXPECT_FALSE(std::filesystem::exists(part_file_path(*t)));
}

TEST_F(ResumeRecordTest, OnlyARegularRecordIsRead) {
    auto t = task(1000);
    // The target is valid, which leaves the kind of file at the record's path as the thing under
    // test.
    make_target(*t, 1000);
    auto record = part_file_path(*t);
    for (auto odd : test::kOddities) {
        SCOPED_TRACE(test::oddity_name(odd));
        test::make_odd(record, odd,
                       R"({"filename":"f.bin","segments":[{"done":false,"end":999,"start":0}],"total":1000})");
        std::optional<std::vector<SegmentPtr>> back;
        // Two demands: the load must not hang on such a file, and it must yield nothing. back is
        // declared outside the lambda so that the second can be checked.
        EXPECT_TRUE(test::returns_promptly([&] { back = load_resume_state(*t); }, record));
        EXPECT_FALSE(back.has_value());
    }
}

}  // namespace
}  // namespace vld::engine
