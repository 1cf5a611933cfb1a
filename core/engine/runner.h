#pragma once
// The run of one HTTP task: probe, name, resume or plan, preallocate, start a worker per unfinished
// segment and the speed sampler, join the workers, check the result.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/event_sink.h"
#include "core/engine/engine_options.h"
#include "core/engine/task.h"
#include "core/net/http_client.h"

namespace vld::engine {

// Ranged pieces of ceil(total / n) bytes when the server takes ranges and the size is known and not
// 0 (n = connections for 512 KiB and more, else 1); otherwise one open segment from 0.
std::vector<SegmentPtr> plan_segments(bool ranges, bool total_known, std::uint64_t total, std::uint32_t connections);

// Blocking; the caller has set the task connecting and owns its one live run.
void run_http_task(std::shared_ptr<EventSink> app, HttpTaskPtr task, net::ClientHandle client,
                   EngineOptions const& options);

// Ends a wait at once when set.
class StopSignal {
public:
    void set();
    // Waits up to d; true when the signal is set.
    bool wait(std::chrono::milliseconds d);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Counts the live workers of a run; the runner waits on it between its checkpoints.
class WorkerGate {
public:
    void add();
    void done();
    // Waits up to d; true when no worker is left.
    bool wait_all(std::chrono::milliseconds d);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t live_ = 0;
};

// Samples the received count every interval and emits, until the task stops downloading or stop
// is set. The runner stops and joins it before its last update, so no sample lands after that.
void speed_meter(EventSink* app, HttpTask& task, std::chrono::milliseconds interval, StopSignal& stop);

}  // namespace vld::engine
