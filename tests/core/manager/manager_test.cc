/*
 * Drives the manager through adding, running, saving and removing tasks, with runners supplied by
 * the tests in place of downloads. The first tests make single calls and check ids, snapshots,
 * statuses and the saved list. The scheduling tests mostly write a tasks.json, restore and queue
 * its tasks, install a runner and an app, and then let schedule() or the tick start runs. Nothing
 * starts before an app is set, so a test can fill the queue first and begin from a known state.
 * Runs live on other threads, so the tests wait for conditions instead of assuming an order.
 */
#include "core/manager/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base/files.h"
#include "core/engine/naming.h"
#include "core/tools/run_log.h"
#include "tests/core/engine/recording_sink.h"
#include "tests/core/manager/task_file_writes.h"
#include "tests/support/sandbox.h"

namespace vld::manager {
namespace {

using test::RecordingSink;

class ManagerTest : public test::SandboxTest {
protected:
    // Uses the same directory that tasks_text() reads, so a list written there beforehand is what
    // restore_tasks() picks up.
    std::shared_ptr<Manager> make() {
        return std::make_shared<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir());
    }
    std::string tasks_text() { return sandbox.read(sandbox.data_dir() / "tasks.json"); }
};

TEST_F(ManagerTest, AddHttpClampsConnectionsAndNeverReusesIds) {
    auto m = make();
    struct Row {
        std::optional<std::uint32_t> given;
        std::uint32_t want;
    };
    // Connections are held between 1 and 64. An unset value means the default of 8, which is not
    // the same as 0, which becomes 1.
    Row const rows[] = {{0, 1}, {200, 64}, {std::nullopt, 8}, {64, 64}, {1, 1}, {13, 13}};
    std::uint64_t expect_id = 1;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.want);
        auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp", .connections = r.given});
        EXPECT_EQ(id, expect_id++);
        EXPECT_EQ(m->http_task(id)->connections, r.want);
    }
    // The six rows used ids 1 to 6. Removing the highest one shows that the next id is not worked
    // out from the tasks still present, which would give 6 again.
    m->remove_task(6, false);
    EXPECT_EQ(m->add_http({.url = "http://127.0.0.1:9/g", .dir = "/tmp"}), 7u);
}

TEST_F(ManagerTest, SnapshotOfUnprobedTask) {
    auto m = make();
    auto sink = std::make_shared<RecordingSink>();
    // Starting paused keeps a run from touching the counters, so the whole snapshot can be
    // compared as text.
    auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp/d", .start_paused = true});
    auto s = *m->snapshot(id);
    // Pins the key names and their order, and that unknown values are written as null and not left
    // out. The filename is an empty string, while the filepath is null.
    EXPECT_EQ(s.dump(), R"({"connections":8,"dir":"/tmp/d","downloaded":0,"error":null,"filename":"","filepath":null,)"
                        R"("id":1,"kind":"http","progress":0.0,"segments":[],"speed":0,"status":"paused","total":null,)"
                        R"("url":"http://127.0.0.1:9/f"})");
    auto t = m->http_task(id);
    // A known total of 0 must not be used as a divisor: progress stays 0.0, and the total now
    // reads 0 where it was null before.
    t->total.store(0);
    t->total_known.store(true);
    EXPECT_EQ((*m->snapshot(id))["progress"], 0.0);
    EXPECT_EQ((*m->snapshot(id))["total"], 0);
    EXPECT_FALSE(m->snapshot(99).has_value());
}

TEST_F(ManagerTest, CallerFileNameStaysInsideTheFolder) {
    auto m = make();
    auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp/d", .filename = "../../etc/passwd"});
    auto name = m->http_task(id)->get_filename();
    // With no slash left in the name, appending it adds a single path component, which the
    // parent_path() check confirms.
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ((std::filesystem::path("/tmp/d") / name).parent_path(), "/tmp/d");
}

TEST_F(ManagerTest, EventsAreDroppedUntilTheAppIsSet) {
    auto m = make();
    auto sink = std::make_shared<RecordingSink>();
    m->set_http_runner(
        [](auto, engine::HttpTaskPtr t, auto, auto const&) { t->status.store(engine::TaskStatus::Done); });
    auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp", .start_paused = true});
    m->set_app(sink);
    // The task was added before the app was there, and its event is not kept for later delivery.
    EXPECT_EQ(sink->size(), 0u);
    // This pause finds the task already paused; together with the resume it sends one update.
    m->pause_task(id);
    m->resume_task(id);
    EXPECT_EQ(sink->updates(id).size(), 1u);
}

TEST_F(ManagerTest, PauseOfADoneTaskChangesNothingButSaves) {
    auto m = make();
    auto sink = std::make_shared<RecordingSink>();
    m->set_app(sink);
    m->set_http_runner([](auto, engine::HttpTaskPtr t, auto, auto const&) {
        // transition() changes the status only if it is still Connecting, so a pause that came
        // first is not overwritten.
        t->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Done);
    });
    auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp"});
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(5)));
    ASSERT_EQ((*m->snapshot(id))["status"], "done");
    // Counted after the run has ended, so that its own events are not mistaken for events of the
    // pause.
    auto before = sink->size();
    m->pause_task(id);
    EXPECT_EQ(sink->size(), before);
    EXPECT_EQ((*m->snapshot(id))["status"], "done");
    EXPECT_NE(tasks_text().find("\"status\": \"done\""), std::string::npos);
    // An id that no task has still saves.
    std::filesystem::remove(sandbox.data_dir() / "tasks.json");
    // The status is set directly on the task once the file is gone, so finding "error" on disk
    // shows that the pause of an unknown id wrote the list again, with current statuses.
    m->http_task(id)->status.store(engine::TaskStatus::Error);
    m->pause_task(12345);
    EXPECT_NE(tasks_text().find("\"status\": \"error\""), std::string::npos);
}

TEST_F(ManagerTest, PauseAndResumeStatuses) {
    auto m = make();
    // No app is set in this test, so queued tasks stay Queued and each status can be checked
    // without a run interfering.
    auto id = m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp"});
    auto t = m->http_task(id);
    EXPECT_EQ(t->status.load(), engine::TaskStatus::Queued);
    m->pause_task(id);
    EXPECT_EQ(t->status.load(), engine::TaskStatus::Paused);
    // Puts the task in the state of a failed run. Resuming an HTTP task clears the old message at
    // once, unlike the video task below.
    t->set_error(std::string("HTTP 500"));
    t->status.store(engine::TaskStatus::Error);
    m->resume_task(id);
    EXPECT_EQ(t->status.load(), engine::TaskStatus::Queued);
    EXPECT_FALSE(t->get_error().has_value());

    auto v = m->add_ytdlp(
        {.url = "https://example.invalid/v", .dir = "/tmp", .format_selector = "best", .start_paused = true});
    auto vt = m->ytdlp_task(v);
    vt->set_error(std::string("解析失败（1）：x"));
    vt->status.store(engine::TaskStatus::Error);
    m->resume_task(v);
    EXPECT_EQ(vt->status.load(), engine::TaskStatus::Queued);
    EXPECT_EQ(vt->get_error(), "解析失败（1）：x");  // kept until its runner starts
}

TEST_F(ManagerTest, RemoveTakesTheTaskOutAndIgnoresMissingFiles) {
    auto m = make();
    auto dir = sandbox.make_dir("dl");
    // The task never runs, so never.bin does not exist and the removal with deletion has to cope
    // with that.
    auto id = m->add_http(
        {.url = "http://127.0.0.1:9/f", .dir = dir.string(), .filename = "never.bin", .start_paused = true});
    // Taken before the removal, because the id no longer finds the task afterwards. The object
    // lives on through this handle and shows what a run still holding it would see.
    auto t = m->http_task(id);
    m->remove_task(id, true);
    EXPECT_FALSE(m->snapshot(id).has_value());
    EXPECT_TRUE(t->removed.load());
    EXPECT_EQ(t->status.load(), engine::TaskStatus::Error);
    EXPECT_EQ(m->list_tasks().size(), 0u);

    auto v = m->add_ytdlp(
        {.url = "https://example.invalid/v", .dir = dir.string(), .format_selector = "best", .start_paused = true});
    auto vt = m->ytdlp_task(v);
    m->remove_task(v, true);
    EXPECT_EQ(vt->get_error(), "cancelled");
    EXPECT_EQ(vt->status.load(), engine::TaskStatus::Error);
}

TEST_F(ManagerTest, ListIsSortedByIdAcrossKinds) {
    auto m = make();
    m->add_ytdlp({.url = "https://example.invalid/v",
                  .dir = "/tmp",
                  .format_selector = "best",
                  .title = "T",
                  .start_paused = true});
    m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp", .start_paused = true});
    m->add_ytdlp({.url = "https://example.invalid/w", .dir = "/tmp", .format_selector = "best", .start_paused = true});
    // The ids alternate between the kinds (video 1, HTTP 2, video 3), so a list that put one kind
    // after the other would be out of order.
    auto list = m->list_tasks();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], 1);
    EXPECT_EQ(list[0]["kind"], "ytdlp");
    EXPECT_EQ(list[0]["title"], "T");
    EXPECT_EQ(list[1]["kind"], "http");
    EXPECT_EQ(list[2]["id"], 3);
}

// Runs that start in order and end when the test releases them.
struct Gate {
    // Guards both containers, which the test and the run threads use at the same time.
    std::mutex m;
    std::vector<std::uint64_t> started;
    std::set<std::uint64_t> released;

    // The runner keeps a pointer to this gate, so the gate must outlive the runs. A run records
    // its id and then looks every 5 ms whether it was released.
    Manager::HttpRunner runner() {
        return [this](auto, engine::HttpTaskPtr t, auto, auto const&) {
            {
                std::lock_guard lock(m);
                started.push_back(t->id);
            }
            for (;;) {
                {
                    // The lock is let go before the sleep; otherwise release() and the other runs
                    // would be held up by it.
                    std::lock_guard lock(m);
                    if (released.count(t->id)) break;
                }
                // False means the task is no longer Connecting, for instance after a pause; the
                // run then leaves the new status as it is.
                if (!t->status.sleep_while(engine::TaskStatus::Connecting, std::chrono::milliseconds(5))) return;
            }
            t->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Done);
        };
    }
    // Hands out a copy made under the lock, so the caller can read it while more runs start.
    std::vector<std::uint64_t> order() {
        std::lock_guard lock(m);
        return started;
    }
    // Which runs began; their threads may record themselves in any order.
    std::set<std::uint64_t> began() {
        std::lock_guard lock(m);
        return {started.begin(), started.end()};
    }
    // An id may be released before its run has started; the run then ends at its first look.
    void release(std::uint64_t id) {
        std::lock_guard lock(m);
        released.insert(id);
    }
};

class ScheduleTest : public ManagerTest {
protected:
    // Tasks with the given ids, queued, in a manager that has no app yet.
    std::shared_ptr<Manager> with_queued(std::vector<std::uint64_t> const& ids) {
        json rows = json::array();
        for (auto id : ids)
            rows.push_back({{"id", id}, {"url", "http://127.0.0.1:9/" + std::to_string(id)}, {"dir", "/tmp"}});
        // Has to be on disk before restore_tasks() reads it. The ids come from the rows, so a test
        // can choose them and their order in the file.
        sandbox.write(sandbox.data_dir() / "tasks.json", rows.dump());
        auto m = make();
        m->restore_tasks();
        // With no app set, resuming queues a task but starts nothing, so the whole list is waiting
        // when the test installs its runner.
        for (auto id : ids) m->resume_task(id);
        return m;
    }
    // A member of the fixture, so it lives longer than the managers local to the tests.
    Gate gate;
};

TEST_F(ScheduleTest, OldestQueuedFirstUpToTheLimit) {
    // The limit is left at its default, which is three. The first pass therefore starts 2, 4 and
    // 5, the lowest ids, whatever their order in the file.
    auto m = with_queued({4, 2, 9, 7, 5});
    m->set_http_runner(gate.runner());
    m->set_app(std::make_shared<RecordingSink>());
    m->schedule();
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 3; }));
    EXPECT_EQ(gate.began(), (std::set<std::uint64_t>{2, 4, 5}));
    m->schedule();
    EXPECT_EQ(gate.order().size(), 3u);

    // The end of a run is enough to start the next task: nothing calls schedule() from here on.
    gate.release(4);
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 4; }));
    EXPECT_EQ(gate.order().back(), 7u);
    gate.release(2);
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 5; }));
    EXPECT_EQ(gate.order().back(), 9u);
    for (auto id : {5, 7, 9}) gate.release(id);
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(5)));
}

// A long queue is served oldest first, one freed slot at a time; a task paused in the queue and
// resumed later takes its place by age again, ahead of younger ones queued before it came back.
TEST_F(ScheduleTest, ALongQueueStartsInIdOrderAndAResumedTaskKeepsItsPlace) {
    std::vector<std::uint64_t> ids;
    // 17 and 40 have no common factor, so this gives each id from 1 to 40 once in mixed order: 1,
    // 18, 35, 12 and so on.
    for (std::uint64_t i = 0; i < 40; ++i) ids.push_back(i * 17 % 40 + 1);
    auto m = with_queued(ids);
    m->pause_task(3);
    m->set_max_concurrent(1);
    m->set_http_runner(gate.runner());
    m->set_app(std::make_shared<RecordingSink>());
    // Its id is above the restored ones, so it comes last, although adding it is what sets off the
    // first pass here. The single slot goes to task 1.
    auto added = m->add_http({.url = "http://127.0.0.1:9/added", .dir = "/tmp"});
    std::vector<std::uint64_t> want;
    for (std::uint64_t id = 1; id <= 40; ++id)
        if (id != 3) want.push_back(id);
    // Without 3 the first ten starts are 1, 2 and 4 to 11, so 3 is resumed while 11 runs and must
    // start before 12.
    want.insert(want.begin() + 10, 3);  // resumed while the tenth runs
    want.push_back(added);
    for (std::size_t n = 1; n <= want.size(); ++n) {
        ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == n; })) << n;
        // The resume has to come before the release, or the freed slot would go to 12 first.
        if (n == 10) m->resume_task(3);
        gate.release(gate.order().back());
    }
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(gate.order(), want);
}

TEST_F(ScheduleTest, LimitZeroActsAsOne) {
    auto m = with_queued({1, 2});
    m->set_max_concurrent(0);
    m->set_http_runner(gate.runner());
    m->set_app(std::make_shared<RecordingSink>());
    m->schedule();
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 1; }));
    // Gives a second run, which would break the limit, time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gate.order(), (std::vector<std::uint64_t>{1}));
    gate.release(1);
    // Task 2 is released before it starts, so it ends by itself once the slot is passed on.
    gate.release(2);
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 2; }));
}

TEST_F(ScheduleTest, NothingRunsBeforeTheApp) {
    auto m = with_queued({1});
    m->set_http_runner(gate.runner());
    m->schedule();
    EXPECT_TRUE(gate.order().empty());
    // The task must stay Queued, so that a pass made once there is an app can still start it.
    EXPECT_EQ(m->http_task(1)->status.load(), engine::TaskStatus::Queued);
}

TEST_F(ScheduleTest, VideoTaskWithoutToolsFailsAndTakesItsSlot) {
    // A row without a kind is restored as an HTTP task.
    json rows = json::array({
        {{"id", 1}, {"kind", "ytdlp"}, {"url", "https://example.invalid/v"}, {"dir", "/tmp"}},
        {{"id", 2}, {"url", "http://127.0.0.1:9/f"}, {"dir", "/tmp"}},
    });
    sandbox.write(sandbox.data_dir() / "tasks.json", rows.dump());
    auto m = make();
    m->restore_tasks();
    m->resume_task(1);
    m->resume_task(2);
    // With one slot, it shows whether the failing video task uses up the pass.
    m->set_max_concurrent(1);
    m->set_http_runner(gate.runner());
    bool video_ran = false;
    m->set_ytdlp_runner([&](auto, auto, auto) { video_ran = true; });
    auto sink = std::make_shared<RecordingSink>();
    m->set_app(sink);
    // Task 1 is older and is picked first. The lack of tools is noticed inside this call, so the
    // status and events below are read without waiting.
    m->schedule();

    auto v = m->ytdlp_task(1);
    EXPECT_EQ(v->status.load(), engine::TaskStatus::Error);
    EXPECT_EQ(v->get_error(), "需要升级解析内核后才能下载视频");
    auto updates = sink->updates(1);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back()["status"], "error");
    auto events = sink->events();
    ASSERT_EQ(sink->count("kernel:needed"), 1u);
    for (auto const& e : events) {
        if (e.name == "kernel:needed") {
            EXPECT_EQ(e.payload, json({{"id", 1}}));
        }
    }
    auto log = sandbox.read(tools::run_log_path(sandbox.data_dir()));
    EXPECT_NE(log.find("[#1] 内核未就绪：yt-dlp=false ffmpeg=false"), std::string::npos);
    // The failed video task held the pass's only slot.
    EXPECT_TRUE(gate.order().empty());
    // The failure frees the slot without starting another pass, so task 2 needs this call.
    m->schedule();
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 1; }));
    EXPECT_FALSE(video_ran);
    gate.release(2);
}

TEST_F(ScheduleTest, TheTickSchedulesAndSaves) {
    auto m = std::make_shared<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir(),
                                       engine::EngineOptions{.tick_interval = std::chrono::milliseconds(20)});
    m->set_http_runner(gate.runner());
    // Queued while there is no app: nothing starts until the tick's pass.
    m->add_http({.url = "http://127.0.0.1:9/f", .dir = "/tmp"});
    // Waits out the save set off by the add, which could otherwise bring the file back after the
    // removal below.
    m->wait_saved();
    auto path = sandbox.data_dir() / "tasks.json";
    std::filesystem::remove(path);
    m->set_app(std::make_shared<RecordingSink>());
    m->start_tick();
    ASSERT_TRUE(test::wait_until([&] { return gate.order().size() == 1; }));
    ASSERT_TRUE(test::wait_until([&] { return tasks_text().find(R"("status": "connecting")") != std::string::npos; }));
    m->stop_tick();
    gate.release(1);
}

// A run that downloads until it is paused: its counters and positions move every few milliseconds.
void progressing_run(engine::HttpTaskPtr const& t) {
    t->total.store(1 << 20);
    t->total_known.store(true);
    // Splits 1048576 bytes into 0 to 524287 and 524288 to 1048575; both ends of a segment are
    // included.
    auto first = std::make_shared<engine::Segment>(0, (1 << 19) - 1);
    auto second = std::make_shared<engine::Segment>(1 << 19, (1 << 20) - 1);
    {
        // Saves and snapshots may read the segments from other threads, so the list is replaced
        // under its lock.
        MutexLock lock(t->segments_m);
        t->segments = {first, second};
    }
    // If the task was paused in the meantime, the run ends here and leaves that status alone.
    if (!t->status.transition(engine::TaskStatus::Connecting, engine::TaskStatus::Downloading)) return;
    // At 100 bytes a turn a segment lasts for more than 5200 turns, over ten seconds at 2 ms each.
    while (t->status.sleep_while(engine::TaskStatus::Downloading, std::chrono::milliseconds(2))) {
        first->cur.fetch_add(100);
        second->cur.fetch_add(100);
    }
}

TEST_F(ScheduleTest, ProgressAloneIsWrittenOnlyAtItsIntervalAndAStateChangeAtOnce) {
    using std::chrono::milliseconds;
    auto dl = sandbox.make_dir("dl");
    test::TaskFileWrites writes(sandbox.data_dir());
    ASSERT_TRUE(writes.ok());
    // The first interval is far longer than the measured time, so progress must cause no write;
    // the second passes several times within it. The tick is 20 ms in both rounds, so the interval
    // alone makes the difference.
    for (auto interval : {milliseconds(30000), milliseconds(100)}) {
        SCOPED_TRACE(interval.count());
        auto m = std::make_shared<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir(),
                                           engine::EngineOptions{.tick_interval = milliseconds(20)});
        m->set_progress_save_interval(interval);
        m->set_http_runner([](auto, engine::HttpTaskPtr t, auto, auto const&) { progressing_run(t); });
        m->set_app(std::make_shared<RecordingSink>());
        auto id = m->add_http({.url = "http://127.0.0.1:9/p.bin", .dir = dl.string(), .filename = "p.bin"});
        m->start_tick();
        // Gives an empty object while the file is missing or holds no task, so polling simply
        // tries again.
        auto row = [&] {
            auto doc = read_json(tasks_text());
            return doc && doc->value.is_array() && !doc->value.empty() ? doc->value[0] : json::object();
        };
        // In the second round the file still holds the first round's paused row until the new
        // manager saves.
        ASSERT_TRUE(test::wait_until([&] { return row().value("status", "") == "downloading"; }));
        // take() returns the writes counted since the last call and starts again from zero, so
        // this is true after 200 ms, about ten ticks, without a write.
        auto quiet = [&] {
            writes.take();
            std::this_thread::sleep_for(milliseconds(200));
            return writes.take() == 0;
        };
        // A save that read the task's state just before it began downloading writes it again at the
        // next tick: that is a change of state, so the count starts once it has landed.
        if (interval > milliseconds(1000)) {
            ASSERT_TRUE(test::wait_until(quiet));
        }
        auto before = row()["downloaded"].get<std::uint64_t>();
        writes.take();
        // Spans about 30 ticks and six of the short intervals; asking for only two writes leaves
        // room for a slow machine.
        std::this_thread::sleep_for(milliseconds(600));
        if (interval > milliseconds(1000)) {
            EXPECT_EQ(writes.take(), 0);
            EXPECT_EQ(row()["downloaded"], before);
        } else {
            EXPECT_GE(writes.take(), 2);
            EXPECT_GT(row()["downloaded"].get<std::uint64_t>(), before);
            EXPECT_EQ(row()["status"], "downloading");
        }
        // A pause is written at once, with the progress it came with.
        auto moved = row()["downloaded"].get<std::uint64_t>();
        m->pause_task(id);
        EXPECT_EQ(row()["status"], "paused");
        // With the long interval the file still held the old count, so a higher one shows that the
        // pause saved fresh progress.
        EXPECT_GT(row()["downloaded"].get<std::uint64_t>(), moved);
        // Ends the tick and the run before the next round, which uses the same file and the same
        // write counter.
        m->stop_tick();
        ASSERT_TRUE(m->wait_idle(std::chrono::seconds(5)));
    }
}

// The periodic save looks at what changed since the last one: a long list of finished tasks is not
// walked, so not even a finished task's lock, held here, holds it up.
TEST_F(ScheduleTest, APeriodicSaveLeavesFinishedTasksAlone) {
    json rows = json::array();
    rows.push_back({{"id", 1}, {"url", "http://127.0.0.1:9/run"}, {"dir", "/tmp"}, {"status", "paused"}});
    for (int id = 2; id <= 2000; ++id)
        rows.push_back({{"id", id},
                        {"url", "http://127.0.0.1:9/" + std::to_string(id)},
                        {"dir", "/tmp"},
                        {"status", "done"},
                        {"total", 10},
                        {"downloaded", 10}});
    sandbox.write(sandbox.data_dir() / "tasks.json", rows.dump());
    auto m = std::make_shared<Manager>(net::build_http_client(std::nullopt), sandbox.data_dir(),
                                       engine::EngineOptions{.tick_interval = std::chrono::milliseconds(20)});
    m->restore_tasks();
    // Writes the full list once before the tick starts, so that later saves have only the changes
    // to deal with.
    m->save_tasks();
    m->set_http_runner(gate.runner());
    m->set_app(std::make_shared<RecordingSink>());
    m->start_tick();
    bool written;
    {
        // A save that looked into this finished task would block on its lock, and the wait would
        // run out after five seconds. The scope ends before the check, so the lock is free again
        // when the tick is stopped, whatever the result.
        auto finished = m->http_task(1500);
        MutexLock hold(finished->segments_m);
        m->resume_task(1);
        written = test::wait_until([&] { return tasks_text().find(R"("status": "connecting")") != std::string::npos; },
                                   std::chrono::seconds(5));
    }
    EXPECT_TRUE(written);
    m->stop_tick();
    gate.release(1);
}

TEST_F(ScheduleTest, AResumeWhileTheOldRunWindsDownStartsOneNewRun) {
    auto m = with_queued({1});
    // live counts the runs inside the runner, peak keeps the highest such count, and runs counts
    // every start.
    std::atomic<int> live{0}, peak{0}, runs{0};
    m->set_http_runner([&](auto, engine::HttpTaskPtr t, auto, auto const&) {
        int now = ++live;
        peak = std::max(peak.load(), now);
        ++runs;
        while (t->status.sleep_while(engine::TaskStatus::Connecting, std::chrono::milliseconds(5))) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // winding down after the pause
        --live;
    });
    m->set_app(std::make_shared<RecordingSink>());
    m->schedule();
    ASSERT_TRUE(test::wait_until([&] { return runs.load() == 1; }));
    // These rounds are meant to fall within the 300 ms in which the first run winds down. Each
    // resume may only queue the task again, so five resumes lead to one new run after the old one
    // has ended.
    for (int i = 0; i < 5; ++i) {
        m->pause_task(1);
        m->resume_task(1);
    }
    ASSERT_TRUE(test::wait_until([&] { return runs.load() == 2; }));
    // The second run ends only when its task leaves Connecting, so it has to be paused before the
    // manager can become idle.
    m->pause_task(1);
    ASSERT_TRUE(m->wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(peak.load(), 1);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(ScheduleTest, ARemovalBetweenThePickAndTheStartStillDeletesAndFreesTheName) {
    auto dir = sandbox.make_dir("dl");
    json rows =
        json::array({{{"id", 1}, {"url", "http://127.0.0.1:9/r.bin"}, {"dir", dir.string()}, {"filename", "r.bin"}}});
    auto list = sandbox.data_dir() / "tasks.json";
    sandbox.write(list, rows.dump());
    auto m = make();
    m->restore_tasks();
    m->resume_task(1);
    // Puts the download and its side file in place, so that the removal has something to delete.
    sandbox.write(dir / "r.bin", "partial");
    sandbox.write(dir / "r.bin.vldpart", "{}");
    // Asks on behalf of id 0, which is not the id of the restored task, so true means that task 1
    // holds the name.
    ASSERT_TRUE(engine::name_reservations().held_by_other(dir, "r.bin", 0));
    m->set_http_runner(gate.runner());
    m->set_app(std::make_shared<RecordingSink>());
    auto t = m->http_task(1);

    // The status change takes the task's error lock: holding it stops the scheduling pass after it
    // picked the task and before the change, which is where the removal lands.
    std::unique_lock hold(t->error_m);
    std::thread pass([&] { m->schedule(); });
    // live_run is set once the pass has picked the task, so the removal cannot come too early.
    ASSERT_TRUE(test::wait_until([&] { return t->live_run.load(); }));
    // Runs on its own thread, because it changes the task's status too and may have to wait for
    // the lock held here.
    std::thread removal([&] { m->remove_task(1, true); });
    // The removal has left its work to the run once it saved the list without the task.
    ASSERT_TRUE(test::wait_until([&] { return sandbox.read(list) == "[]"; }));
    // Lets the pass go on. It finds the task removed, skips the runner and does the deletion that
    // was left to it.
    hold.unlock();
    pass.join();
    removal.join();

    EXPECT_TRUE(gate.order().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "r.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "r.bin.vldpart"));
    // The name must be free again, or a later download to this folder could not use it.
    EXPECT_FALSE(engine::name_reservations().held_by_other(dir, "r.bin", 0));
    EXPECT_TRUE(m->wait_idle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vld::manager
