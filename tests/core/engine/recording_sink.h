/*
 * Appends a copy of each emitted event to a vector under a mutex, so one thread may emit while
 * another reads; the filtering readers work on a snapshot taken under that lock.
 */
#pragma once
// An event sink that keeps every event, for the engine's tests.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/event_sink.h"

namespace vld::test {

class RecordingSink final : public EventSink {
public:
    struct Event {
        std::string name;
        json payload;
    };

    void emit(std::string_view event, json const& payload) override {
        std::lock_guard lock(m_);
        events_.push_back({std::string(event), payload});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(m_);
        return events_.size();
    }
    // The "task:update" payloads of one task, oldest first.
    std::vector<json> updates(std::uint64_t id) const {
        // No lock here: events() takes m_ itself, and a std::mutex held across that call would
        // deadlock.
        std::vector<json> out;
        // A payload without an id reads as 0, so it matches only updates(0).
        for (auto const& e : events())
            if (e.name == "task:update" && e.payload.value("id", std::uint64_t{0}) == id) out.push_back(e.payload);
        return out;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (auto const& e : events()) n += e.name == name;
        return n;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_;
    std::vector<Event> events_;
};

}  // namespace vld::test
