#include "core/engine/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/base/fd.h"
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

enum class Settled { None, Fresh, WithRecord };

// Settles the file name: the one the task has when no other task holds it and either its resume
// record is there or nothing is in the way; else the first free numbered name. Reserved in the
// same step, so two tasks never settle on one file. WithRecord: the name kept for its record.
Settled settle_name(HttpTask& task) {
    fs::path dir = task.dir;
    std::string name = task.get_filename();
    if (name.empty()) return Settled::None;
    bool record = exists_at_all(dir / (name + ".vldpart"));
    auto chosen = name_reservations().reserve_name(dir, name, task.id, record);
    if (!chosen) return Settled::None;
    bool kept = *chosen == name;
    MutexLock lock(task.filename_m);
    task.filename = std::move(*chosen);
    return kept && record ? Settled::WithRecord : Settled::Fresh;
}

// Creates the target file anew and sets its end to the size; failures are left to the workers,
// whose open then reports them. A link in place of the file is never followed: the download folder
// may be shared, and a planted link would aim the download at another file.
// The errno of a failed creation, 0 when the file was made.
int create_target(HttpTask const& task) {
    int fd = ::open(task_file_path(task).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    if (task.total_known.load() && task.total.load() > 0) (void)::ftruncate(fd, static_cast<off_t>(task.total.load()));
    ::close(fd);
    return 0;
}

void set_create_failure(HttpTask& task, std::string text) {
    MutexLock lock(task.error_m);
    task.create_failure = std::move(text);
}

// The file's length; none when the file or a folder on its path is gone.
std::optional<std::uint64_t> file_length(fs::path const& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// No segment has brought a byte: the file holds only the size the server claimed.
bool nothing_written(HttpTask const& task) {
    MutexLock lock(task.segments_m);
    for (auto const& s : task.segments)
        if (s->done.load() || s->cur.load() > s->start) return false;
    return true;
}

// A failed run that wrote nothing leaves no file and no record behind: there is nothing to resume,
// and a preallocated file of the claimed size would only take room.
void failed(HttpTask& task) {
    // A removed task's files are the removal's to keep or delete.
    if (task.removed.load()) return;
    if (nothing_written(task))
        delete_task_files(task);
    else
        (void)checkpoint_resume_state(task);
}

// Bytes compared before a record without validators is trusted, just before each unfinished
// segment's position.
constexpr std::uint64_t kCheckBytes = 64 * 1024;

enum class Kept { Hold, Differ, Stopped, Unchecked };

struct Check {
    Kept kept;
    std::string why = {};  // Unchecked: what kept the check from being made, as a failed probe says it
};

// The file's bytes [from, to) against the server's answer to that range. Only bytes that differ, or
// an answer that is the resource from its first byte instead of the piece, count as other content;
// an answer that fails or breaks off leaves the bytes unchecked.
Check compare_with_server(HttpTask const& task, net::HttpClient const& client, int fd, std::uint64_t from,
                          std::uint64_t to) {
    std::string want(static_cast<std::size_t>(to - from), '\0');
    std::size_t have = 0;
    while (have < want.size()) {
        auto n = ::pread(fd, want.data() + have, want.size() - have, static_cast<off_t>(from + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {Kept::Differ};
        have += static_cast<std::size_t>(n);
    }
    auto url = task.get_url();
    auto req = new_request("GET", url, net::headers_for_address(task.headers, task.url_initial, url));
    req.headers.emplace_back("range", "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
    std::string cond;
    {
        MutexLock lock(task.url_m);
        cond = if_range_value(task.etag, task.last_modified);
    }
    if (!cond.empty()) req.headers.emplace_back("if-range", std::move(cond));
    long status = 0;
    std::optional<std::string> unusable;  // a piece that cannot be compared
    std::size_t same = 0;                 // bytes of the piece that match the file
    bool other = false;
    net::Transfer t;
    t.should_stop = [&task] { return task.status.load() != TaskStatus::Connecting; };
    t.on_head = [&](net::HttpResponse const& r) {
        status = r.status;
        if (r.status != 206) return false;
        auto cr = r.header("content-range");
        auto start = cr ? content_range_start(*cr) : std::nullopt;
        auto enc = r.header("content-encoding");
        if (!start || *start != from)
            unusable = kWrongRange;
        else if (enc && !text::iequals_ascii(text::trim_ascii(*enc), "identity"))
            unusable = std::string(kEncodedRange) + text::lossy_utf8(*enc) + "）";
        return !unusable;
    };
    t.on_data = [&](char const* p, std::size_t n) {
        n = std::min(n, want.size() - same);
        if (want.compare(same, n, p, n) != 0) {
            other = true;
            return false;
        }
        same += n;
        return same < want.size();
    };
    auto r = client.perform(req, t);
    if (task.status.load() != TaskStatus::Connecting) return {Kept::Stopped};
    if (other) return {Kept::Differ};
    if (status == 206 && !unusable && same == want.size()) return {Kept::Hold};
    if (status >= 300 || (status != 0 && status < 200)) return {Kept::Unchecked, status_error_text(status)};
    if (!r) return {Kept::Unchecked, r.error()};
    if (unusable) return {Kept::Unchecked, *unusable};
    if (status != 206) return {Kept::Differ};
    // The piece ended before the bytes asked for.
    return {Kept::Unchecked, kWrongRange};
}

// A record without validators vouches for its bytes only by its link, and the server may have put
// another file of the same size there. Before its bytes are kept, the last 64 KiB of each stretch of
// them (done segments and the written starts of unfinished ones, joined where they meet) are asked
// again and compared with the file: so the bytes before each unfinished segment's position, and
// those before the end of done segments that no written bytes follow.
Check kept_bytes_hold(HttpTask const& task, net::HttpClient const& client, std::vector<SegmentPtr> const& segs) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;  // [from, to)
    for (auto const& seg : segs) {
        if (seg->end < 0) continue;  // an open segment starts over
        std::uint64_t from = seg->start;
        std::uint64_t to = seg->done.load() ? static_cast<std::uint64_t>(seg->end) + 1 : seg->cur.load();
        if (to <= from) continue;
        if (!stretches.empty() && stretches.back().second == from)
            stretches.back().second = to;
        else
            stretches.emplace_back(from, to);
    }
    if (stretches.empty()) return {Kept::Hold};
    files::UniqueFd fd(::open(task_file_path(task).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return {Kept::Differ};
    for (auto [from, to] : stretches) {
        auto c =
            compare_with_server(task, client, fd.get(), std::max(from, to > kCheckBytes ? to - kCheckBytes : 0), to);
        if (c.kept != Kept::Hold) return c;
    }
    return {Kept::Hold};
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
    auto made = files::make_dirs(task.dir, 0777);
    auto settled = settle_name(task);
    if (settled == Settled::None) {
        fail_connecting(task, app, kNoFreeName);
        return false;
    }
    std::optional<std::vector<SegmentPtr>> resumed;
    if (may_resume && settled == Settled::WithRecord) resumed = load_resume_state(task);
    if (resumed && !record_has_validators(task)) {
        auto check = kept_bytes_hold(task, client, *resumed);
        if (check.kept == Kept::Stopped) return false;
        // Nothing is known of the kept bytes: they and the record stay, for a later run to check again.
        if (check.kept == Kept::Unchecked) {
            fail_connecting(task, app, std::move(check.why));
            return false;
        }
        // Other bytes than the server's: a new plan, which keeps none of them.
        if (check.kept == Kept::Differ) resumed.reset();
    }
    if (resumed) {
        set_create_failure(task, {});
        MutexLock lock(task.segments_m);
        task.segments = std::move(*resumed);
    } else {
        auto plan = plan_segments(task.ranges.load(), task.total_known.load(), task.total.load(), task.connections);
        // A task paused or removed meanwhile must not truncate or recreate its file.
        if (task.status.load() != TaskStatus::Connecting || task.removed.load()) return false;
        int err = create_target(task);
        set_create_failure(task, !made ? made.error() : err != 0 ? files::errno_text(err) : std::string());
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
    if (resumed)
        save_resume_state(task);
    else
        start_resume_record(task);
    return true;
}

void finish(EventSink* app, HttpTask& task) {
    task.speed.store(0);
    auto status = task.status.load();
    if (status == TaskStatus::Error) {
        failed(task);
        emit_task_update(app, task);
        return;
    }
    if (status == TaskStatus::Paused) {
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
        if (task.status.load() == TaskStatus::Error) failed(task);
        return;
    }
    auto length = file_length(task_file_path(task));
    if (!length) {
        fail_task(task, app, kTargetGone);
        return;
    }
    if (task.total_known.load()) {
        auto total = task.total.load();
        if (*length != total) {
            fail_task(task, app, "文件大小不符：实际 " + std::to_string(*length) + " / 期望 " + std::to_string(total));
            return;
        }
    }
    if (!task.status.transition(TaskStatus::Downloading, TaskStatus::Done)) return;
    delete_resume_record(task);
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

namespace {

std::uint64_t positions_sum(HttpTask const& task) {
    MutexLock lock(task.segments_m);
    std::uint64_t sum = 0;
    for (auto const& s : task.segments) sum += s->cur.load();
    return sum;
}

// Samples the received count and emits, until the task leaves downloading. Received bytes, not
// written ones: writes come in batches, and a rate that counted them would read 0 between two
// batches and several times the true rate at the next. Divided by the time that really passed,
// since a loaded machine wakes the sampler late.
class SpeedSample {
public:
    SpeedSample(EventSink* app, HttpTask& task)
        : app_(app), task_(task), old_(task.received.load()), since_(std::chrono::steady_clock::now()) {}

    void operator()() {
        if (ended_ || task_.status.load() != TaskStatus::Downloading) {
            ended_ = true;
            return;
        }
        auto now = task_.received.load();
        auto at = std::chrono::steady_clock::now();
        auto us = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(at - since_).count());
        task_.speed.store(now >= old_ ? (now - old_) * 1'000'000 / static_cast<std::uint64_t>(us) : 0);
        old_ = now;
        since_ = at;
        task_.last_downloaded.store(task_downloaded_bytes(task_));
        emit_task_update(app_, task_);
    }

private:
    EventSink* const app_;
    HttpTask& task_;
    std::uint64_t old_;
    std::chrono::steady_clock::time_point since_;
    bool ended_ = false;
};

// Flushes and records the positions every record interval, on the recorder's thread, so no worker
// ever waits on the disk for it.
class Checkpoint {
public:
    explicit Checkpoint(HttpTask& task)
        : task_(task), recorded_(positions_sum(task)), received_(task.received.load()) {}

    void operator()() {
        if (task_.status.load() != TaskStatus::Downloading) return;
        auto now_received = task_.received.load();
        auto rate = now_received - received_;  // bytes per interval
        received_ = now_received;
        auto sum = positions_sum(task_);
        if (sum == recorded_) return;
        // A flush that the end of the download would overtake costs the finish its time for nothing;
        // that includes the moments when every byte is in and the workers are finishing.
        if (task_.total_known.load()) {
            auto done = task_downloaded_bytes(task_), total = task_.total.load();
            if ((done < total ? total - done : 0) <= rate) return;
        }
        if (checkpoint_resume_state(task_)) recorded_ = sum;
    }

private:
    HttpTask& task_;
    std::uint64_t recorded_;
    std::uint64_t received_;
};

// Joins the workers however the run thread leaves its own segment.
struct Workers {
    std::vector<std::thread> threads;
    ~Workers() {
        for (auto& w : threads) w.join();
    }
};

// The segments of one plan, with the sampler and the checkpoints running. Both are stopped before
// this returns, so no sample lands after the run's last update.
void run_workers(std::shared_ptr<EventSink> const& app, HttpTaskPtr const& task, net::ClientHandle const& client,
                 std::vector<SegmentPtr> const& segments, EngineOptions const& options, RunClocks& clocks,
                 net::HeldTransferPtr answer) {
    // Held by the ticker threads' calls, which end before the jobs' handles let go below.
    SpeedSample sample(app.get(), *task);
    Checkpoint checkpoint(*task);
    auto sampling = clocks.sampler.add(options.speed_interval, [&sample] { sample(); });
    auto recording = clocks.recorder.add(std::max(options.record_interval, std::chrono::milliseconds(1)),
                                         [&checkpoint] { checkpoint(); });
    std::vector<std::size_t> unfinished;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!segments[i]->done.load()) unfinished.push_back(i);
    if (unfinished.empty()) return;
    // The probe's answer serves only the first segment, and only from its start.
    if (unfinished.front() != 0) answer.reset();
    {
        Workers workers;
        for (std::size_t k = 1; k < unfinished.size(); ++k) {
            auto i = unfinished[k];
            try {
                workers.threads.emplace_back([app, client, task, i, &options] {
                    set_thread_name(thread_name("vld-seg-", task->id, "-" + std::to_string(i)));
                    download_segment(app, client, task, i, options, nullptr);
                });
            } catch (std::system_error const&) {
                // Its segment stays unfinished and the run reports that.
                break;
            }
        }
        download_segment(app, client, task, unfinished.front(), options, std::move(answer));
    }
    recording.stop();
    sampling.stop();
}

}  // namespace

namespace {

// The plans of one run, until the task is done, fails, pauses or is removed.
void run_plans(std::shared_ptr<EventSink> const& app, HttpTaskPtr const& task, net::ClientHandle const& client,
               EngineOptions const& options, RunClocks& clocks) {
    EventSink* sink = app.get();
    bool last_plan_wrote = false;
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
                // The last plan's file holds only its preallocated size, unless a worker wrote to it.
                if (task->status.load() == TaskStatus::Error && !task->removed.load() && !last_plan_wrote)
                    delete_task_files(*task);
                return;
            }
            if (!prepare(sink, *task, *client, replans == 0, answer)) return;
            MutexLock lock(task->segments_m);
            segments = task->segments;
        }
        if (!task->status.transition(TaskStatus::Connecting, TaskStatus::Downloading)) return;
        emit_task_update(sink, *task);
        run_workers(app, task, client, segments, options, clocks, std::move(answer));
        if (!task->content_changed.exchange(false)) break;
        last_plan_wrote = !nothing_written(*task);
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

}  // namespace

void run_http_task(std::shared_ptr<EventSink> app, HttpTaskPtr task, net::ClientHandle client,
                   EngineOptions const& options, RunClocks& clocks) {
    run_plans(app, task, client, options, clocks);
    // Whichever way the run ended, the leftovers of earlier record writes go; a finished task's went
    // with its record.
    if (task->status.load() != TaskStatus::Done) sweep_record_leftovers(*task);
}

}  // namespace vld::engine
