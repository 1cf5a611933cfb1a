/*
 * Runs a probe ahead of need and passes its one result through a channel. The table owns the
 * channel and the probing side holds it weakly, so a result that nobody can receive any more is
 * dropped.
 */
#include "core/video/probe_prefetch.h"

#include "core/video/table_entry.h"

namespace vld::video {

void ProbeChannel::publish(Result<VideoInfo> r) {
    {
        std::lock_guard lock(m_);
        // The first outcome stands: a second value, or one after close, is ignored.
        if (value_ || closed_) return;
        value_.emplace(std::move(r));
    }
    cv_.notify_all();
}

void ProbeChannel::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<Result<VideoInfo>> ProbeChannel::wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    // Returned as a copy, so later waits get the same value, even after a close.
    return value_;
}

std::optional<std::weak_ptr<ProbeChannel>> PrefetchedProbes::add_if_absent(std::string const& canonical,
                                                                           Clock::time_point now) {
    std::lock_guard lock(m_);
    // Expired entries go first, so an old probe does not block a new one for its link.
    std::erase_if(entries_, [&](auto const& e) { return now - e.second.created >= kUsableFor; });
    if (entries_.count(canonical)) return std::nullopt;
    auto channel = std::make_shared<ProbeChannel>();
    entries_[canonical] = Entry{channel, now};
    return std::weak_ptr<ProbeChannel>(channel);
}

std::optional<PrefetchedProbes::Entry> PrefetchedProbes::take(std::string const& canonical) {
    return take_entry(m_, entries_, canonical);
}

PrefetchedProbes& prefetched_probes() {
    static PrefetchedProbes table;
    return table;
}

void start_probe_prefetch(std::weak_ptr<ProbeChannel> sender, ProbeInput input, fs::path const& data_dir) {
    input.cookie_file.reset();
    std::optional<Result<VideoInfo>> result;
    try {
        result.emplace(probe_video(input, data_dir));
    } catch (...) {
        // Without this close a waiter would block for good, as no value will come.
        if (auto ch = sender.lock()) ch->close();
        throw;
    }
    if (auto ch = sender.lock()) ch->publish(std::move(*result));
}

}  // namespace vld::video
