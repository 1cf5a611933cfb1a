#pragma once
// The HTTP task record, its segments, the status codes and the snapshot the pages see.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/net/http_client.h"

namespace vld::engine {

class RateLimiter;

enum class TaskStatus : std::uint8_t {
    Connecting = 0,
    Downloading = 1,
    Paused = 2,
    Done = 3,
    Error = 4,
    Merging = 5,  // video tasks only
    Queued = 6,
};

// The word of a snapshot; an HTTP snapshot says "error" for merging and for unknown codes.
std::string_view status_word(std::uint8_t code, bool video);

// The most connections, and so segments, one task may have.
inline constexpr std::uint32_t kMaxConnections = 64;

struct Segment {
    Segment(std::uint64_t s, std::int64_t e) : start(s), end(e), cur(s), synced(s) {}
    std::uint64_t const start;
    std::int64_t const end;          // inclusive; -1 for an open end
    std::atomic<std::uint64_t> cur;  // the bytes before it are in the file
    // The bytes before it are on the disk (flushed), so the resume record may vouch for them.
    std::atomic<std::uint64_t> synced;
    std::atomic<bool> done{false};
};
using SegmentPtr = std::shared_ptr<Segment>;

// Status that a run's waits can wake on: every change notifies, so a pause or removal reaches a
// worker that is sleeping in a back-off or a rate-limiter wait at once.
class StatusCell {
public:
    explicit StatusCell(TaskStatus s) : v_(static_cast<std::uint8_t>(s)) {}
    TaskStatus load() const { return static_cast<TaskStatus>(v_.load()); }
    std::uint8_t code() const { return v_.load(); }
    void store(TaskStatus s);
    // Atomic transition; false when the status was not `from`.
    bool transition(TaskStatus from, TaskStatus to);
    // Atomic transition from any of `from`; false when the status was none of them.
    bool transition_any(std::initializer_list<TaskStatus> from, TaskStatus to);
    // Sleeps up to `d`; returns early (false) as soon as the status is no longer `while_status`.
    bool sleep_while(TaskStatus while_status, std::chrono::nanoseconds d) const;

private:
    std::atomic<std::uint8_t> v_;
    mutable Mutex m_;
    mutable CondVar cv_;
};

struct HttpTask {
    std::string const url_initial;
    net::HeaderList const headers;
    std::string const dir;
    std::uint64_t const id;

    // Lock order within a task: emit_m or record_m, then segments_m, then one of url_m, filename_m
    // and error_m. life_m, write_m and sync_m are taken alone.
    mutable Mutex url_m ACQUIRED_AFTER(segments_m);
    std::string url GUARDED_BY(url_m);
    // The probe's validators of the content being fetched, "" when the server sent none.
    std::string etag GUARDED_BY(url_m);
    std::string last_modified GUARDED_BY(url_m);
    mutable Mutex filename_m ACQUIRED_AFTER(segments_m);
    std::string filename GUARDED_BY(filename_m);
    mutable Mutex error_m ACQUIRED_AFTER(segments_m);
    std::optional<std::string> error GUARDED_BY(error_m);
    // Why the run could not make the folder or the target file ("" when it could): an open that
    // later finds no file reports this instead.
    std::string create_failure GUARDED_BY(error_m);
    mutable Mutex segments_m ACQUIRED_AFTER(emit_m, record_m);
    std::vector<SegmentPtr> segments GUARDED_BY(segments_m);

    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> total_known{false};
    std::atomic<std::uint64_t> speed{0};
    std::atomic<std::uint64_t> last_downloaded{0};
    std::atomic<std::uint64_t> single_downloaded{0};
    // Body bytes received (after the rate limits let them pass), for the speed sampler: written
    // bytes lag behind them by up to a write batch.
    std::atomic<std::uint64_t> received{0};
    // Set by a worker that met other content than the plan's (new validators or size): the run
    // probes and plans anew instead of keeping its bytes.
    std::atomic<bool> content_changed{false};
    // The task's own limit, bytes per second (0 = none); always present, so a limit set while the
    // task runs reaches its workers without replacing anything they hold.
    std::shared_ptr<RateLimiter> const limiter;
    std::uint32_t const connections;  // 1..64
    std::atomic<bool> ranges{false};
    StatusCell status;

    // Set while a run of this task is alive, so a task never has two runs at once.
    std::atomic<bool> live_run{false};
    // Set by removal: the run cleans up instead of recreating files, and sends no more updates.
    std::atomic<bool> removed{false};
    // Removal sets `removed` under this lock and every emission tests it under the same lock, so no
    // update of a task can reach the pages after its removal returned.
    mutable Mutex emit_m;
    // The hand-over between a run that lets go of the task and a removal that wants its files gone:
    // whichever comes second deletes them, so the deletion always follows the last write.
    Mutex life_m;
    bool delete_files_on_exit GUARDED_BY(life_m) = false;
    // Serialises writes of the resume record (taken before segments_m), so an older plan never
    // lands after a newer one.
    Mutex record_m;
    // The file name whose leftover record temporaries this process has swept away.
    std::string swept_for GUARDED_BY(record_m);
    // The file name whose record this process made where none was: no earlier write of it can have
    // left a temporary, so its folder is not listed (a sweep per file would cost a folder of many
    // files a listing of all of them each).
    std::string made_record_for GUARDED_BY(record_m);
    // Writes into the target file, one at a time: the kernel serialises writes to one file anyway,
    // and waiting here sleeps where waiting on the inode lock spins.
    Mutex write_m;
    // One flush to disk at a time: segments that end together would otherwise walk the same dirty pages.
    Mutex sync_m;
    // The "headers" object of the task file, secret values sealed once; set before the task is shared.
    json file_headers = json::object();

    HttpTask(std::uint64_t id, std::string url, std::string dir, std::string filename, std::uint32_t connections,
             net::HeaderList headers, std::uint64_t max_rate, TaskStatus status);

    std::string get_url() const EXCLUDES(url_m);
    std::uint64_t max_rate() const;
    std::string get_filename() const EXCLUDES(filename_m);
    std::optional<std::string> get_error() const EXCLUDES(error_m);
    void set_error(std::optional<std::string> e) EXCLUDES(error_m);
};
using HttpTaskPtr = std::shared_ptr<HttpTask>;

HttpTaskPtr new_task(std::uint64_t id, std::string url, std::string dir, std::string filename,
                     std::uint32_t connections, net::HeaderList headers, std::uint64_t max_rate, TaskStatus status);

std::uint64_t task_downloaded_bytes(HttpTask const& task);
json task_to_json(HttpTask const& task);

// Sends "task:update" with the task's snapshot, unless there is no sink or the task was removed.
// The sink must not block (it posts to the pages).
void emit_task_update(EventSink* app, HttpTask const& task);
// While the task is downloading: sets its error text and status error, and emits. Otherwise nothing,
// so the first failure of a run is the one the user sees.
void fail_task(HttpTask& task, EventSink* app, std::string message);

std::filesystem::path task_file_path(HttpTask const& task);
std::filesystem::path part_file_path(HttpTask const& task);

}  // namespace vld::engine
