#include "core/engine/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/base/thread_name.h"
#include "core/engine/naming.h"
#include "core/engine/probe.h"
#include "core/engine/resume_record.h"
#include "core/engine/segment_worker.h"

namespace vld::engine {

namespace {

constexpr std::uint64_t kMultiSegmentMin = 0x80000;  // 512 KiB
constexpr char kNoFreeName[] = "没有可用的文件名";
constexpr char kUnfinished[] = "部分分段未完成";
constexpr char kKeepsChanging[] = "服务器上的文件在下载中途多次更改";
// New plans in one run after the content changed under it, before the run gives up.
constexpr int kMaxReplans = 3;

// Fails a task that has not reached downloading yet (probe, naming).
void fail_connecting(HttpTask& task, EventSink* app, std::string message) {
    {
        MutexLock lock(task.error_m);
        if (!task.status.transition(TaskStatus::Connecting, TaskStatus::Error)) return;
        task.error = std::move(message);
    }
    emit_task_update(app, task);
}

bool exists_at_all(fs::path const& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Settles the file name: the one the task has when no other task holds it and either its resume
// record is there or nothing is in the way; else the first free numbered name. Reserved in the
// same step, so two tasks never settle on one file.
bool settle_name(HttpTask& task) {
    fs::path dir = task.dir;
    std::string name = task.get_filename();
    if (name.empty()) return false;
    auto& reservations = name_reservations();
    bool record = exists_at_all(dir / (name + ".vldpart"));
    std::optional<std::string> chosen;
    if (!reservations.held_by_other(dir, name, task.id) && (record || !name_taken(dir, name, task.id)) &&
        reservations.reserve(dir, name, task.id))
        chosen = name;
    else
        chosen = reservations.reserve_free(dir, name, task.id);
    if (!chosen) return false;
    MutexLock lock(task.filename_m);
    task.filename = *chosen;
    return true;
}

// Creates the target file anew and sets its end to the size; failures are left to the workers,
// whose open then reports them. A link in place of the file is never followed: the download folder
// may be shared, and a planted link would aim the download at another file.
void create_target(HttpTask const& task) {
    int fd = ::open(task_file_path(task).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    if (task.total_known.load() && task.total.load() > 0) (void)::ftruncate(fd, static_cast<off_t>(task.total.load()));
    ::close(fd);
}

std::uint64_t file_length(fs::path const& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Probe, name, resume or plan. False when the run ends here. may_resume false: the content changed
// during this run, so whatever the record says belongs to other content. answer: the probe's transfer
// when the first segment can go on with it.
bool prepare(EventSink* app, HttpTask& task, net::HttpClient const& client, bool may_resume,
             net::HeldTransferPtr& answer) {
    if (task.status.load() != TaskStatus::Connecting) return false;
    emit_task_update(app, task);
    auto probe = probe_download(
        task.url_initial, task.headers, client, [&] { return task.status.load() != TaskStatus::Connecting; }, &answer);
    if (task.status.load() != TaskStatus::Connecting) return false;
    if (!probe) {
        fail_connecting(task, app, probe.error());
        return false;
    }
    {
        MutexLock lock(task.url_m);
        task.url = probe->url;
        task.etag = probe->etag;
        task.last_modified = probe->last_modified;
    }
    if (probe->total_known || !may_resume) {
        // A new plan for changed content takes the new answer's size, also when it has none.
        task.total.store(probe->total_known ? probe->total : 0);
        task.total_known.store(probe->total_known);
    }
    task.ranges.store(probe->ranges);
    {
        MutexLock lock(task.filename_m);
        auto& n = task.filename;
        if ((n.empty() || text::iequals_ascii(n, "download") || !has_real_extension(n)) && !probe->name.empty())
            n = probe->name;
    }
    // A folder that cannot be made shows as the workers' open failure, with the system's text.
    (void)files::make_dirs(task.dir, 0777);
    if (!settle_name(task)) {
        fail_connecting(task, app, kNoFreeName);
        return false;
    }
    std::optional<std::vector<SegmentPtr>> resumed;
    if (may_resume) resumed = load_resume_state(task);
    if (resumed) {
        MutexLock lock(task.segments_m);
        task.segments = std::move(*resumed);
    } else {
        auto plan = plan_segments(task.ranges.load(), task.total_known.load(), task.total.load(), task.connections);
        // A task paused or removed meanwhile must not truncate or recreate its file.
        if (task.status.load() != TaskStatus::Connecting || task.removed.load()) return false;
        create_target(task);
        MutexLock lock(task.segments_m);
        task.segments = std::move(plan);
    }
    {
        // An answer of no use is dropped now, before the server sends more of it.
        MutexLock lock(task.segments_m);
        if (answer && (task.segments.empty() ||
                       !answer_fits(*task.segments.front(), 0, task.segments.size(), answer->response())))
            answer.reset();
    }
    save_resume_state(task);
    return true;
}

void finish(EventSink* app, HttpTask& task) {
    task.speed.store(0);
    auto status = task.status.load();
    if (status == TaskStatus::Paused || status == TaskStatus::Error) {
        // Whatever the workers wrote up to their stop is flushed and recorded, so a restart
        // continues from there.
        (void)checkpoint_resume_state(task);
        emit_task_update(app, task);
        return;
    }
    bool all_done = true;
    {
        MutexLock lock(task.segments_m);
        for (auto const& s : task.segments) all_done = all_done && s->done.load();
    }
    if (!all_done) {
        fail_task(task, app, kUnfinished);
        return;
    }
    if (task.total_known.load()) {
        auto length = file_length(task_file_path(task));
        auto total = task.total.load();
        if (length != total) {
            fail_task(task, app, "文件大小不符：实际 " + std::to_string(length) + " / 期望 " + std::to_string(total));
            return;
        }
    }
    if (!task.status.transition(TaskStatus::Downloading, TaskStatus::Done)) return;
    {
        MutexLock lock(task.record_m);
        ::unlink(part_file_path(task).c_str());
    }
    emit_task_update(app, task);
}

}  // namespace

std::vector<SegmentPtr> plan_segments(bool ranges, bool total_known, std::uint64_t total, std::uint32_t connections) {
    std::vector<SegmentPtr> out;
    if (ranges && total_known && total > 0) {
        std::uint64_t n = total >= kMultiSegmentMin ? std::max<std::uint32_t>(connections, 1) : 1;
        std::uint64_t piece = total / n + (total % n != 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t start = i * piece;
            if (start >= total) break;
            std::uint64_t end = std::min(total - 1, start + piece - 1);
            out.push_back(std::make_shared<Segment>(start, static_cast<std::int64_t>(end)));
        }
    } else {
        out.push_back(std::make_shared<Segment>(0, -1));
    }
    return out;
}

void StopSignal::set() {
    {
        std::lock_guard lock(m_);
        set_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::wait(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return set_; });
}

void speed_meter(EventSink* app, HttpTask& task, std::chrono::milliseconds interval, StopSignal& stop) {
    // Received bytes, not written ones: writes come in batches, and a rate that counted them would
    // read 0 between two batches and several times the true rate at the next. Divided by the time
    // that really passed, since a loaded machine wakes the sampler late.
    auto old = task.received.load();
    auto since = std::chrono::steady_clock::now();
    while (!stop.wait(interval) && task.status.load() == TaskStatus::Downloading) {
        auto now = task.received.load();
        auto at = std::chrono::steady_clock::now();
        auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(at - since).count());
        task.speed.store(now >= old ? (now - old) * 1'000'000 / static_cast<std::uint64_t>(us) : 0);
        old = now;
        since = at;
        task.last_downloaded.store(task_downloaded_bytes(task));
        emit_task_update(app, task);
    }
}

void WorkerGate::add() {
    std::lock_guard lock(m_);
    ++live_;
}

void WorkerGate::done() {
    {
        std::lock_guard lock(m_);
        --live_;
    }
    cv_.notify_all();
}

bool WorkerGate::wait_all(std::chrono::milliseconds d) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return live_ == 0; });
}

namespace {

std::uint64_t positions_sum(HttpTask const& task) {
    MutexLock lock(task.segments_m);
    std::uint64_t sum = 0;
    for (auto const& s : task.segments) sum += s->cur.load();
    return sum;
}

// The workers of one plan, the sampler, and the checkpoints between them. The run thread itself
// flushes and records the positions every record interval, so no worker ever waits on the disk for it.
void run_workers(std::shared_ptr<EventSink> const& app, HttpTaskPtr const& task, net::ClientHandle const& client,
                 std::vector<SegmentPtr> const& segments, EngineOptions const& options, net::HeldTransferPtr answer) {
    EventSink* sink = app.get();
    StopSignal stop_meter;
    std::thread meter;
    try {
        meter = std::thread([&] {
            set_thread_name(thread_name("vld-speed-", task->id));
            speed_meter(sink, *task, options.speed_interval, stop_meter);
        });
    } catch (std::system_error const&) {
        // No sampler: the download runs without speed figures.
    }
    WorkerGate gate;
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i]->done.load()) continue;
        gate.add();
        try {
            auto first = i == 0 ? std::move(answer) : nullptr;
            workers.emplace_back([app, client, task, i, &options, &gate, first = std::move(first)]() mutable {
                set_thread_name(thread_name("vld-seg-", task->id, "-" + std::to_string(i)));
                download_segment(app, client, task, i, options, std::move(first));
                gate.done();
            });
        } catch (std::system_error const&) {
            gate.done();
            // Its segment stays unfinished and the run reports that below.
            break;
        }
    }
    answer.reset();
    auto interval = std::max(options.record_interval, std::chrono::milliseconds(1));
    auto recorded = positions_sum(*task);
    auto received = task->received.load();
    while (!gate.wait_all(interval)) {
        if (task->status.load() != TaskStatus::Downloading) continue;
        auto now_received = task->received.load();
        auto rate = now_received - received;  // bytes per interval
        received = now_received;
        auto sum = positions_sum(*task);
        if (sum == recorded) continue;
        // A flush that the end of the download would overtake costs the finish its time for nothing;
        // that includes the moments when every byte is in and the workers are finishing.
        if (task->total_known.load()) {
            auto done = task_downloaded_bytes(*task), total = task->total.load();
            if ((done < total ? total - done : 0) <= rate) continue;
        }
        if (checkpoint_resume_state(*task)) recorded = sum;
    }
    for (auto& w : workers) w.join();
    stop_meter.set();
    if (meter.joinable()) meter.join();
}

}  // namespace

void run_http_task(std::shared_ptr<EventSink> app, HttpTaskPtr task, net::ClientHandle client,
                   EngineOptions const& options) {
    EventSink* sink = app.get();
    for (int replans = 0;; ++replans) {
        std::vector<SegmentPtr> segments;
        net::HeldTransferPtr answer;
        {
            MutexLock lock(task->segments_m);
            segments = task->segments;
        }
        // A plan from earlier in this process holds only while its file does; otherwise plan anew.
        if (!segments.empty() && !target_fits_plan(*task, segments)) {
            MutexLock lock(task->segments_m);
            task->segments.clear();
            segments.clear();
        }
        if (segments.empty()) {
            if (replans > kMaxReplans) {
                fail_connecting(*task, sink, kKeepsChanging);
                return;
            }
            if (!prepare(sink, *task, *client, replans == 0, answer)) return;
            MutexLock lock(task->segments_m);
            segments = task->segments;
        }
        if (!task->status.transition(TaskStatus::Connecting, TaskStatus::Downloading)) return;
        emit_task_update(sink, *task);
        run_workers(app, task, client, segments, options, std::move(answer));
        if (!task->content_changed.exchange(false)) break;
        // Other content than the plan's: none of its bytes are kept. The record on disk names the old
        // validators, so a later run will not take it either.
        {
            MutexLock lock(task->segments_m);
            task->segments.clear();
        }
        if (task->status.load() != TaskStatus::Connecting) {
            finish(sink, *task);
            return;
        }
    }
    finish(sink, *task);
}

}  // namespace vld::engine
