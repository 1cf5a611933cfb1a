#pragma once
// The run of one HTTP task: probe, name, resume or plan, preallocate, fetch the unfinished segments
// with the speed sampler and the record's checkpoints running, check the result.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/event_sink.h"
#include "core/engine/engine_options.h"
#include "core/engine/task.h"
#include "core/engine/ticker.h"
#include "core/net/http_client.h"

namespace vld::engine {

// Ranged pieces of ceil(total / n) bytes when the server takes ranges and the size is known and not
// 0 (n = connections for 512 KiB and more, else 1); otherwise one open segment from 0.
std::vector<SegmentPtr> plan_segments(bool ranges, bool total_known, std::uint64_t total, std::uint32_t connections);

// The periodic work of the runs of one manager, each on one thread for all of them: the speed
// samples, and the checkpoints of the resume record, whose flush to disk must never hold a sample up.
struct RunClocks {
    Ticker sampler{"vld-speed"};
    Ticker recorder{"vld-record"};
};

// Blocking; the caller has set the task connecting and owns its one live run. The first unfinished
// segment is fetched on the calling thread, each further one on a thread of its own.
void run_http_task(std::shared_ptr<EventSink> app, HttpTaskPtr task, net::ClientHandle client,
                   EngineOptions const& options, RunClocks& clocks);

}  // namespace vld::engine
