#include "core/engine/segment_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/engine/probe.h"
#include "core/engine/resume_record.h"

namespace vld::engine {

namespace {

constexpr char kIgnoredRange[] = "服务器忽略 Range";
constexpr char kIgnoredRangeLater[] = "服务器忽略 Range（非首段）";
constexpr char kOpenFailed[] = "打开文件失败：";
constexpr char kWriteFailed[] = "写盘失败：";
constexpr char kNetworkError[] = "网络错误：";
constexpr char kResignFailed[] = "（多次刷新签名仍失败，可能需要登录/限流）";
constexpr int kMaxFailures = 6;
// Body bytes gathered before one write: each write takes the task's file lock, and handing it over
// for every small network read costs more than the copy.
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr int kMaxResigns = 2;
// A partial batch waits at most this long for more bytes, so that progress and the resume record
// keep up with slow links.
constexpr auto kBatchAge = std::chrono::milliseconds(50);

// Bytes between two limiter requests: about a sixty-fourth of a second at the lowest active rate, so
// a low limit means many short sleeps instead of one long one, and at most a write batch, so a high
// limit costs one request per batch rather than one per network read. 0: no limit applies.
std::size_t pace_piece(RateLimiter const& global, RateLimiter const* own) {
    std::uint64_t rate = global.rate();
    if (own && own->rate() > 0) rate = rate == 0 ? own->rate() : std::min(rate, own->rate());
    if (rate == 0) return 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 64, 1024, kWriteBatch));
}

// The write batch of this thread, kept between attempts: a fresh batch for every attempt costs page
// faults that, with many small files, outweigh the copying itself.
std::string& kept_batch() {
    thread_local std::string batch;
    return batch;
}

std::string size_mismatch(std::uint64_t actual, std::uint64_t expected) {
    return "文件大小不符：实际 " + std::to_string(actual) + " / 期望 " + std::to_string(expected);
}

struct Attempt {
    int fd = -1;
    std::string pending;                                  // received, not yet written
    std::uint64_t pending_at = 0;                         // file offset of pending's first byte
    std::chrono::steady_clock::time_point pending_since;  // when pending's first byte arrived
    std::size_t unpaced = 0;                              // received bytes not yet taken from the rate limits
    bool wrote = false;                                   // at least one byte reached the file
    bool stopped = false;                                 // the task left downloading
    bool filled = false;                                  // the segment's last byte is written; nothing after it is
    long status = 0;
    // The file offset after the answer's last byte, when its head says; a segment filled exactly
    // there lets the transfer end by itself, so its connection can serve the next request.
    std::optional<std::uint64_t> body_end;
    bool status_failure = false;
    std::optional<std::string> failure;

    ~Attempt() {
        if (fd >= 0) ::close(fd);
        pending.clear();
        if (pending.capacity() > kept_batch().capacity()) kept_batch().swap(pending);
    }
};

class Worker {
public:
    Worker(std::shared_ptr<EventSink> app, net::ClientHandle client, HttpTaskPtr task, SegmentPtr seg,
           std::size_t index, std::size_t count, EngineOptions const& options, net::HeldTransferPtr first)
        : first_(std::move(first)),
          app_(std::move(app)),
          client_(std::move(client)),
          task_(std::move(task)),
          seg_(std::move(seg)),
          index_(index),
          count_(count),
          options_(options),
          ranged_(task_->total_known.load() && seg_->end >= 0) {}

    void run() {
        for (;;) {
            if (!downloading()) return;
            if (ranged_ && seg_->cur.load() > end()) {
                // Written by an earlier attempt that stopped before it could call the segment done.
                if (auto err = finish_segment(-1)) {
                    if (!on_failure(*err, false)) return;
                    continue;
                }
                return;
            }
            Attempt a;
            auto result = attempt(a);
            if (a.stopped) return;
            if (a.status_failure) {
                if (!on_status_failure(a.status)) return;
                continue;
            }
            if (a.failure || !result) {
                if (short_again()) return;
                if (!on_failure(a.failure ? *a.failure : result.error(), a.wrote)) return;
                continue;
            }
            if (result->aborted && !a.filled) return;  // stopped between two chunks
            if (!ranged_ || a.filled || seg_->cur.load() > end()) {
                if (auto err = complete(a)) {
                    if (!on_failure(*err, a.wrote)) return;
                    continue;
                }
                return;
            }
            // The body ended before the segment did. One that brought nothing is a failed attempt: a
            // server that announces more than it has answers the missing part that way for ever.
            if (a.wrote) {
                failures_ = resigns_ = 0;
                if (!wait(options_.early_end_wait)) return;
                continue;
            }
            if (++failures_ > kMaxFailures) {
                fail_task(*task_, app_.get(), size_mismatch(task_downloaded_bytes(*task_), task_->total.load()));
                return;
            }
            if (!wait(backoff(failures_))) return;
        }
    }

private:
    bool downloading() const { return task_->status.load() == TaskStatus::Downloading; }

    // An unranged body starts over at every attempt, so written bytes are no progress unless they
    // reach further than any attempt before. A server whose body always ends short of its announced
    // size would otherwise be fetched for ever. True when the task was failed.
    bool short_again() {
        if (ranged_ || !task_->total_known.load()) return false;
        auto reached = seg_->cur.load();
        if (reached > best_reach_) {
            best_reach_ = reached;
            no_progress_ = 0;
            return false;
        }
        if (++no_progress_ <= kMaxFailures) return false;
        fail_task(*task_, app_.get(), size_mismatch(best_reach_, task_->total.load()));
        return true;
    }

    // The answer to a range is of other content than the plan's: other validators, or another full
    // size. (An unranged body is rewritten whole from its first byte, so it never mixes two files.)
    bool other_content(net::HttpResponse const& r) const {
        std::string etag, modified;
        {
            MutexLock lock(task_->url_m);
            etag = task_->etag;
            modified = task_->last_modified;
        }
        auto e = r.header("etag");
        if (!etag.empty() && e && *e != etag) return true;
        auto m = r.header("last-modified");
        if (!modified.empty() && m && *m != modified) return true;
        if (!task_->total_known.load()) return false;
        std::optional<std::uint64_t> size;
        if (r.status == 206) {
            if (auto cr = r.header("content-range"); cr && cr->rfind('/') != std::string::npos)
                size = text::parse_u64(text::trim_ascii(std::string_view(*cr).substr(cr->rfind('/') + 1)));
        } else if (!r.header("content-encoding")) {
            size = content_length_of(r.headers);
        }
        return size && *size != task_->total.load();
    }
    // A file that is not there because the run could not make it: the reason it could not. One that
    // the run made or found, and that is gone now, was removed under it: retrying cannot bring it
    // back, so the task fails at once with that.
    std::string open_failure(int err) {
        if (err == ENOENT || err == ENOTDIR) {
            std::string why;
            {
                MutexLock lock(task_->error_m);
                why = task_->create_failure;
            }
            if (why.empty())
                fail_task(*task_, app_.get(), kTargetGone);
            else if (err == ENOENT)
                return kOpenFailed + why;
        }
        return kOpenFailed + files::errno_text(err);
    }
    std::uint64_t end() const { return static_cast<std::uint64_t>(seg_->end); }
    bool wait(std::chrono::milliseconds d) const { return task_->status.sleep_while(TaskStatus::Downloading, d); }
    std::chrono::milliseconds backoff(int n) const { return options_.backoff_unit * (1 << std::min(n, 4)); }

    Result<net::HttpResponse> attempt(Attempt& a) {
        auto url = task_->get_url();
        auto req = new_request("GET", url, net::headers_for_address(task_->headers, task_->url_initial, url));
        if (ranged_) {
            req.headers.emplace_back("range",
                                     "bytes=" + std::to_string(seg_->cur.load()) + "-" + std::to_string(end()));
            // A server whose file changed answers the whole new file instead of a piece of the old one.
            std::string cond;
            {
                MutexLock lock(task_->url_m);
                cond = if_range_value(task_->etag, task_->last_modified);
            }
            if (!cond.empty()) req.headers.emplace_back("if-range", std::move(cond));
        }
        req.stall_timeout = options_.stall_timeout;
        auto path = task_file_path(*task_);
        auto& global = global_rate_limiter();
        RateLimiter* own = task_->limiter.get();

        net::Transfer t;
        // Also polled while no data flows: a partial batch reaches the file even when the link goes quiet.
        t.should_stop = [this, &a] {
            if (!downloading()) return true;
            return stale(a) && !flush(a);
        };
        t.on_head = [&](net::HttpResponse const& r) {
            a.status = r.status;
            if (r.status >= 400) {
                a.status_failure = true;
                return false;
            }
            if (ranged_ && other_content(r)) {
                // Never bytes to keep: the run probes and plans anew.
                task_->content_changed.store(true);
                task_->status.transition(TaskStatus::Downloading, TaskStatus::Connecting);
                a.stopped = true;
                return false;
            }
            if (ranged_) {
                // Encoded pieces of a file cannot be put together; the only unranged stream keeps its
                // bytes as served.
                auto enc = r.header("content-encoding");
                if (enc && !text::iequals_ascii(text::trim_ascii(*enc), "identity")) {
                    a.failure = std::string(kEncodedRange) + text::lossy_utf8(*enc) + "）";
                    return false;
                }
            }
            if (ranged_ && r.status == 206) {
                // Anything but the asked start would put bytes at the wrong offsets.
                auto cr = r.header("content-range");
                auto start = cr ? content_range_start(*cr) : std::nullopt;
                if (!start || *start != seg_->cur.load()) {
                    a.failure = kWrongRange;
                    return false;
                }
                if (auto last = content_range_last(*cr)) a.body_end = *last + 1;
            } else {
                // The body is the resource from its first byte: only the task's one segment may take it.
                if (ranged_ && count_ > 1) {
                    a.failure = index_ == 0 ? kIgnoredRange : kIgnoredRangeLater;
                    return false;
                }
                seg_->cur.store(seg_->start);
                seg_->synced.store(seg_->start);
                if (!r.header("content-encoding")) a.body_end = content_length_of(r.headers);
            }
            a.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (a.fd < 0) {
                a.failure = open_failure(errno);
                return false;
            }
            return true;
        };
        t.on_data = [&](char const* p, std::size_t n) {
            if (!downloading()) {
                a.stopped = true;
                return false;
            }
            if (a.pending.empty()) {
                a.pending_at = seg_->cur.load();
                a.pending_since = std::chrono::steady_clock::now();
            }
            std::uint64_t next = a.pending_at + a.pending.size();
            // Bytes past the segment's end are never read on: the transfer stops there, unless the
            // answer itself ends there.
            bool cut = false;
            if (ranged_) {
                std::uint64_t room = next > end() ? 0 : end() + 1 - next;
                if (n >= room) {
                    cut = n > room || a.body_end != end() + 1;
                    n = static_cast<std::size_t>(room);
                    a.filled = true;
                }
            }
            std::size_t piece = pace_piece(global, own);
            // A limit changed meanwhile: what is owed is settled before the new piece size applies.
            if (a.unpaced > 0 && (piece == 0 || a.unpaced >= piece) && !pay(a, global, own)) return false;
            while (n > 0) {
                // Without a limit the bytes pass at once; with one they are paid for a piece at a time.
                // A batch is written when full rather than after the chunk that overfills it, so it
                // never needs more memory than its size.
                std::size_t room = a.pending.size() < kWriteBatch ? kWriteBatch - a.pending.size() : n;
                std::size_t k = std::min(piece == 0 ? n : std::min(n, piece - a.unpaced), room);
                a.pending.append(p, k);
                p += k;
                n -= k;
                if ((a.pending.size() >= kWriteBatch || stale(a)) && !flush(a)) return false;
                if (piece == 0) {
                    task_->received.fetch_add(k, std::memory_order_relaxed);
                    continue;
                }
                a.unpaced += k;
                if (a.unpaced >= piece && !pay(a, global, own)) return false;
            }
            if (a.filled && !flush(a)) return false;
            return !cut;
        };
        if (a.pending.capacity() < kWriteBatch) {
            a.pending.swap(kept_batch());
            a.pending.clear();
            a.pending.reserve(kWriteBatch);
        }
        auto held = std::move(first_);
        if (held && !answer_fits(*seg_, index_, count_, held->response())) held.reset();
        auto r = held ? client_->resume(std::move(held), t, options_.stall_timeout) : client_->perform(req, t);
        // The last piece of a body still counts against the limits, so the next request waits for it.
        if (a.unpaced > 0 && !a.stopped) pay(a, global, own);
        // Whatever arrived is kept, however the transfer ended.
        if (!a.failure) flush(a);
        if (!a.stopped && r && r->aborted && !a.filled && !a.failure && !a.status_failure) a.stopped = true;
        return r;
    }

    // Takes the tokens of the bytes received since the last request; false when the task stopped
    // meanwhile.
    bool pay(Attempt& a, RateLimiter& global, RateLimiter* own) {
        std::size_t k = a.unpaced;
        a.unpaced = 0;
        if (!acquire_while_downloading(global, k, task_->status) ||
            (own && !acquire_while_downloading(*own, k, task_->status))) {
            a.stopped = true;
            return false;
        }
        task_->received.fetch_add(k, std::memory_order_relaxed);
        return true;
    }

    static bool stale(Attempt const& a) {
        return !a.pending.empty() && std::chrono::steady_clock::now() - a.pending_since >= kBatchAge;
    }

    // Writes the gathered bytes at their offset and only then moves the segment's position, so a
    // pause, a snapshot or the resume record never counts bytes the file does not hold.
    bool flush(Attempt& a) {
        if (a.pending.empty() || a.fd < 0) return true;
        Status st = ok_status();
        {
            MutexLock lock(task_->write_m);
            st = files::write_all(a.fd, a.pending, a.pending_at);
        }
        if (!st) {
            a.failure = std::string(kWriteFailed) + st.error();
            a.pending.clear();
            return false;
        }
        a.pending_at += a.pending.size();
        a.pending.clear();
        seg_->cur.store(a.pending_at);
        a.wrote = true;
        return true;
    }

    std::optional<std::string> complete(Attempt& a) {
        // A body without a range may be shorter than an earlier attempt's: the file ends where it did.
        if (!ranged_ && a.fd >= 0 && ::ftruncate(a.fd, static_cast<off_t>(seg_->cur.load())) != 0)
            return std::string(kWriteFailed) + files::errno_text(errno);
        return finish_segment(a.fd);
    }

    // The segment's bytes reach the disk before the record calls it done, so a crash never leaves a
    // record that vouches for data the file does not hold. A failure here is a write failure.
    std::optional<std::string> finish_segment(int fd) {
        int own = -1;
        if (fd < 0) {
            own = fd = ::open(task_file_path(*task_).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return open_failure(errno);
        }
        if (last_open_segment()) {
            // The runner ends the task and deletes the record right after this, so no record is left
            // to vouch for the bytes, and flushing the whole file would only make the task slower.
            if (own >= 0) ::close(own);
            seg_->done.store(true);
            return std::nullopt;
        }
        int rc, err;
        {
            MutexLock lock(task_->sync_m);
            rc = ::fdatasync(fd);
            err = errno;
        }
        if (own >= 0) ::close(own);
        if (rc != 0) return std::string(kWriteFailed) + files::errno_text(err);
        raise_synced(*seg_, seg_->cur.load());
        seg_->done.store(true);
        save_resume_state(*task_);
        return std::nullopt;
    }

    bool last_open_segment() const {
        MutexLock lock(task_->segments_m);
        for (auto const& other : task_->segments)
            if (other != seg_ && !other->done.load()) return false;
        return true;
    }

    bool on_status_failure(long status) {
        if (status == 401 || status == 403 || status == 410) {
            if (++resigns_ > kMaxResigns) {
                fail_task(*task_, app_.get(), "HTTP " + std::to_string(status) + kResignFailed);
                return false;
            }
            auto probe =
                probe_download(task_->url_initial, task_->headers, *client_, [this] { return !downloading(); });
            if (probe) {
                MutexLock lock(task_->url_m);
                task_->url = probe->url;
            }
            return wait(options_.resign_wait);
        }
        if (++failures_ <= kMaxFailures) return wait(backoff(failures_));
        fail_task(*task_, app_.get(), "HTTP " + std::to_string(status));
        return false;
    }

    bool on_failure(std::string const& text, bool wrote) {
        if (wrote) {
            failures_ = 0;
            return wait(options_.retry_after_progress);
        }
        if (++failures_ <= kMaxFailures) return wait(backoff(failures_));
        fail_task(*task_, app_.get(), kNetworkError + text);
        return false;
    }

    net::HeldTransferPtr first_;
    std::shared_ptr<EventSink> app_;
    net::ClientHandle client_;
    HttpTaskPtr task_;
    SegmentPtr seg_;
    std::size_t const index_;
    std::size_t const count_;
    EngineOptions const options_;
    bool const ranged_;
    int failures_ = 0;
    int resigns_ = 0;
    std::uint64_t best_reach_ = 0;
    int no_progress_ = 0;
};

}  // namespace

bool answer_fits(Segment const& seg, std::size_t index, std::size_t count, net::HttpResponse const& answer) {
    if (index != 0 || seg.start != 0 || seg.cur.load() != 0 || seg.done.load()) return false;
    if (answer.status == 206) {
        auto cr = answer.header("content-range");
        auto start = cr ? content_range_start(*cr) : std::nullopt;
        return start && *start == 0;
    }
    return answer.status == 200 && count == 1;
}

std::optional<std::uint64_t> content_range_last(std::string_view value) {
    auto v = text::trim_ascii(value);
    auto dash = v.find('-');
    if (!text::istarts_with_ascii(v, "bytes") || dash == std::string_view::npos) return std::nullopt;
    auto rest = v.substr(dash + 1);
    return text::parse_u64(text::trim_ascii(rest.substr(0, rest.find('/'))));
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    auto v = text::trim_ascii(value);
    if (!text::istarts_with_ascii(v, "bytes")) return std::nullopt;
    v = text::trim_ascii(v.substr(5));
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return text::parse_u64(text::trim_ascii(v.substr(0, dash)));
}

bool acquire_while_downloading(RateLimiter& limiter, std::uint64_t n, StatusCell const& status) {
    auto wait = limiter.take(n);
    if (wait.count() <= 0) return status.load() == TaskStatus::Downloading;
    return status.sleep_while(TaskStatus::Downloading, wait);
}

void download_segment(std::shared_ptr<EventSink> app, net::ClientHandle client, HttpTaskPtr task, std::size_t index,
                      EngineOptions const& options, net::HeldTransferPtr first) {
    SegmentPtr seg;
    std::size_t count;
    {
        MutexLock lock(task->segments_m);
        if (index >= task->segments.size()) return;
        seg = task->segments[index];
        count = task->segments.size();
    }
    if (seg->done.load()) return;
    Worker w(app, std::move(client), task, std::move(seg), index, count, options, std::move(first));
    try {
        w.run();
    } catch (std::exception const& e) {
        fail_task(*task, app.get(), kNetworkError + std::string(e.what()));
    }
}

}  // namespace vld::engine
