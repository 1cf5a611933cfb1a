#pragma once
// One worker per unfinished segment: requests its byte range, writes the body in place into the
// preallocated target file, advances the segment, obeys the rate limits and retries with back-off.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/event_sink.h"
#include "core/engine/engine_options.h"
#include "core/engine/rate_limiter.h"
#include "core/engine/task.h"
#include "core/net/http_client.h"

namespace vld::engine {

// Texts of failures that the runner meets too.
inline constexpr char kWrongRange[] = "服务器返回的范围与请求不符";
inline constexpr char kEncodedRange[] = "服务器对分段请求返回了压缩编码的内容（Content-Encoding: ";
inline constexpr char kTargetGone[] = "下载的文件或其所在的文件夹已不存在";

// Blocking; returns when the segment is done, the task stops downloading, or the worker failed it.
// first: the probe's transfer, taken as the first attempt when answer_fits.
void download_segment(std::shared_ptr<EventSink> app, net::ClientHandle client, HttpTaskPtr task, std::size_t index,
                      EngineOptions const& options, net::HeldTransferPtr first = nullptr);

// Whether the probe's answer can be the body of segment index of a plan of count segments: the
// segment starts at the file's first byte with nothing written, and the answer is a piece from byte
// 0, or the whole body for the plan's only segment.
bool answer_fits(Segment const& seg, std::size_t index, std::size_t count, net::HttpResponse const& answer);

// Takes n bytes from the limiter and sleeps what it asks; false as soon as the task is no longer
// downloading (the sleep ends at that moment).
bool acquire_while_downloading(RateLimiter& limiter, std::uint64_t n, StatusCell const& status);

// The start (a) and the last byte (b) of a "bytes a-b/c" Content-Range value; none when it is not one.
std::optional<std::uint64_t> content_range_start(std::string_view value);
std::optional<std::uint64_t> content_range_last(std::string_view value);

}  // namespace vld::engine
