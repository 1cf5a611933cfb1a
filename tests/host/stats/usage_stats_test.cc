/*
 * Checks what a start decides to report: report_usage compares the stats file with the clock's
 * day, settles the install id, calls back for each event due and leaves an up-to-date file.
 * ReportUsage calls it directly, with a callback that records the events instead of posting them.
 * ToolsStep runs the whole startup job with statistics off and looks at which tools callback it
 * starts. What carries over from one run to the next is in sandbox files, so the order of writing,
 * running and removing them matters in each test.
 */
#include "host/stats/usage_stats.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "core/base/files.h"
#include "host/stats/startup_job.h"
#include "tests/support/odd_files.h"
#include "tests/support/sandbox.h"

namespace vld::host::stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The day comes from unix_ms, so a test moves to another date by passing another time; steady time
// stays real.
class FixedClock : public Clock {
public:
    explicit FixedClock(std::uint64_t ms) : ms_(ms) {}
    std::uint64_t unix_ms() const override { return ms_; }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }

private:
    std::uint64_t ms_;
};

// 2023-11-14 22:13:20 UTC: day 19675.
constexpr std::uint64_t kNowMs = 1700000000000;
// Has to agree with kNowMs. It is text because the file stores the day as a string.
constexpr char kToday[] = "19675";
constexpr char kIid[] = "0123456789abcdef0123456789abcdef";

// Describes an id the program has just made. An id found in the file is held to less: 32 times "z"
// is kept, though it would fail here.
bool is_install_id(std::string const& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(UsageForm, FieldsInTheirOrder) {
    EXPECT_EQ(usage_form(kIid, "install"), "iid=0123456789abcdef0123456789abcdef&ev=install&v=5.0.2");
    // The value is form-encoded: a space becomes "+", "&" becomes %26 and "=" becomes %3D, so the
    // id cannot end its field early or start another.
    EXPECT_EQ(usage_form("a b&c=d", "launch"), "iid=a+b%26c%3Dd&ev=launch&v=5.0.2");
}

class ReportUsage : public test::SandboxTest {
protected:
    // iid_sent stays empty when no event was due.
    struct Outcome {
        std::vector<std::string> events;
        std::string iid_sent;
        json file;
    };
    // Without file_text the file is left as the previous run wrote it, not removed. That is how a
    // test continues from an earlier run.
    Outcome run(std::optional<std::string> const& file_text, std::uint64_t now_ms = kNowMs) {
        auto path = stats_file_path(sandbox.data_dir());
        if (file_text) sandbox.write(path, *file_text);
        Outcome o;
        FixedClock clock(now_ms);
        report_usage(sandbox.data_dir(), clock, [&](std::string const& iid, std::string const& ev) {
            o.events.push_back(ev);
            // The events of one run must carry the same id; the first has nothing to be compared
            // with.
            if (!o.iid_sent.empty()) {
                EXPECT_EQ(o.iid_sent, iid);
            }
            o.iid_sent = iid;
        });
        auto text = sandbox.read(path);
        auto doc = read_json(text);
        EXPECT_TRUE(doc.ok()) << text;
        // The check above does not end the helper, so file stays null when the text is not JSON.
        if (doc) {
            o.file = doc->value;
            EXPECT_EQ(dump_compact(o.file), text);  // compact, keys in ascending order
        }
        return o;
    }
};

TEST_F(ReportUsage, InstallOncePerIdAndLaunchOncePerDay) {
    std::string const valid = std::string(R"("iid":")") + kIid + "\"";
    struct Row {
        std::optional<std::string> file;
        std::vector<std::string> events;
        bool keeps_iid;
        std::string extra_members;  // what else the file must hold afterwards, as JSON members
    };
    // The id is replaced, and install sent, when it is missing, not a string or not 32 characters
    // long; the fifth row's has 31. launch is due when the day is not today's string, so the
    // number 19675 counts as another day. The two are decided apart: a bad id with today's day
    // sends install alone. Text that does not parse or is not an object counts as no file. Members
    // the code does not know survive.
    Row const rows[] = {
        {std::nullopt, {"install", "launch"}, false, ""},
        {"not json", {"install", "launch"}, false, ""},
        {"{\"iid\":\"\xff\xfe\"}", {"install", "launch"}, false, ""},
        {"[]", {"install", "launch"}, false, ""},
        {R"({"iid":")" + std::string(kIid).substr(1) + R"(","day":"19675"})", {"install"}, false, ""},
        {R"({"iid":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz","day":"19675"})", {}, true, ""},
        {R"({"iid":123,"day":"19675"})", {"install"}, false, ""},
        {"{" + valid + R"(,"day":19675})", {"launch"}, true, ""},
        {"{" + valid + R"(,"day":"19674","extra":{"k":[1]},"a":1})", {"launch"}, true, R"("a":1,"extra":{"k":[1]})"},
        {"{" + valid + R"(,"day":"19675"})", {}, true, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.file.value_or("(no file)"));
        // For a row without text run writes nothing, so this removal is what makes the file
        // missing.
        fs::remove(stats_file_path(sandbox.data_dir()));
        // Read before the run, which may rewrite the file. The value is used only in rows that
        // keep their id, and their text is valid JSON.
        auto before = r.file ? read_json(*r.file) : Result<JsonDoc>(make_error(""));
        auto o = run(r.file);
        EXPECT_EQ(o.events, r.events);
        ASSERT_TRUE(o.file.is_object());
        auto iid = o.file.value("iid", json()).is_string() ? o.file["iid"].get<std::string>() : "";
        if (r.keeps_iid) {
            EXPECT_EQ(iid, before->value["iid"]);
        } else {
            EXPECT_TRUE(is_install_id(iid)) << iid;
        }
        if (!o.events.empty()) {
            EXPECT_EQ(o.iid_sent, iid);
        }
        EXPECT_EQ(o.file["day"], kToday);
        // The whole object is rebuilt and compared, so a member that was lost or added is noticed
        // too.
        json want = json::parse("{" + r.extra_members + "}");
        want["day"] = kToday;
        want["iid"] = iid;
        EXPECT_EQ(o.file, want);
    }
}

TEST_F(ReportUsage, TheNextDaySendsLaunchAgain) {
    auto first = run(std::nullopt);
    // 86400000 ms is one day, so 19675 becomes 19676. The file from the first run is still there
    // with a valid id, hence no second install.
    auto again = run(std::nullopt, kNowMs + 86400000);
    EXPECT_EQ(again.events, std::vector<std::string>{"launch"});
    EXPECT_EQ(again.file["iid"], first.file["iid"]);
    EXPECT_EQ(again.file["day"], "19676");
}

class ToolsStep : public test::SandboxTest {
protected:
    ToolsStep() {
        runtime = std::make_shared<Runtime>(1, 2);
        state.runtime = runtime;
        state.data_dir = sandbox.data_dir();
        auto env = std::make_shared<tools::ToolEnv>();
        env->data_dir = sandbox.data_dir();
        // The offline package is looked for below this directory, as kernel/manifest.json.
        env->program_dir = sandbox.make_dir("program");
        state.tool_env = env;
    }
    // Runs before the members are destroyed, so the runtime stops while state is still alive.
    ~ToolsStep() override { runtime->stop(); }

    // Runs the whole job with statistics off; what the tools step started.
    std::vector<std::string> run() {
        // The callbacks append to this local while the job runs; waiting for the job's future
        // below is what makes it ready to be read.
        std::vector<std::string> started;
        StartupOptions o;
        o.delay = 0ms;
        o.stats_enabled = [] { return false; };
        o.start_daily_check = [&] { started.push_back("daily"); };
        o.start_offline_install = [&] { started.push_back("offline"); };
        auto done = asio::co_spawn(runtime->io(), startup_job(state, std::move(o)), asio::use_future);
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
        return started;
    }

    std::shared_ptr<Runtime> runtime;
    HostState state;
};

TEST_F(ToolsStep, DailyCheckWhenInstalledElseTheOfflinePackage) {
    struct Row {
        bool installed;
        bool offline;
        std::vector<std::string> started;
    };
    // Installed tools decide first: with a package there as well, only the daily check starts. The
    // package counts only when tools are missing, and with neither nothing starts.
    Row const rows[] = {
        {true, false, {"daily"}},
        {true, true, {"daily"}},
        {false, true, {"offline"}},
        {false, false, {}},
    };
    auto bin = sandbox.data_dir() / "bin";
    auto manifest = state.tool_env->program_dir.value() / "kernel" / "manifest.json";
    for (auto const& r : rows) {
        SCOPED_TRACE(std::to_string(r.installed) + std::to_string(r.offline));
        // Each row starts from nothing. Tools left from the second row would make the third look
        // installed.
        fs::remove_all(bin);
        fs::remove_all(manifest.parent_path());
        if (r.installed) {
            // Both tools have to be there for the installed rows; empty files are enough.
            sandbox.write(bin / "yt-dlp_linux", "");
            sandbox.write(bin / "ffmpeg", "");
        }
        if (r.offline) sandbox.write(manifest, "{}");
        EXPECT_EQ(run(), r.started);
    }
}

TEST_F(ToolsStep, StatisticsOffLeaveStatsJsonAlone) {
    auto path = stats_file_path(sandbox.data_dir());
    // An id of the wrong type and broken JSON would both lead to a rewrite with statistics on. The
    // second run checks the other side: a missing file is not created.
    sandbox.write(path, "{\"iid\":1}  broken");
    run();
    EXPECT_EQ(sandbox.read(path), "{\"iid\":1}  broken");
    fs::remove(path);
    run();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReportUsage, OnlyARegularFileIsRead) {
    auto path = stats_file_path(sandbox.data_dir());
    fs::create_directories(path.parent_path());
    for (auto odd : test::kOddities) {
        SCOPED_TRACE(test::oddity_name(odd));
        // The content offered is a valid id with today's day, so reading it would produce no event
        // at all. Getting both events shows that whatever stands at the path was treated as no
        // file.
        test::make_odd(path, odd, "{\"iid\":\"" + std::string(kIid) + "\",\"day\":\"" + kToday + "\"}");
        std::vector<std::string> events;
        FixedClock clock(kNowMs);
        // Opening or reading something that is not a regular file can block without end, so the
        // call is held to a time limit as well.
        EXPECT_TRUE(test::returns_promptly(
            [&] {
                report_usage(sandbox.data_dir(), clock, [&](auto const&, auto const& ev) { events.push_back(ev); });
            },
            path));
        EXPECT_EQ(events, (std::vector<std::string>{"install", "launch"}));
    }
}

}  // namespace
}  // namespace vld::host::stats
