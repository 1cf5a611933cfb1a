#pragma once
// Start data of windows, keyed by window label: an opener stores it before it builds the window, and
// the page takes it once.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace vld::host {

class PrefillStore {
public:
    // Inserts or replaces the value under the label.
    void store(std::string const& label, json value);
    // Removes the label's value and returns it; none when there is none.
    std::optional<json> take(std::string_view label);
    bool contains(std::string_view label) const;
    std::size_t size() const;

    // The time part of a new-download label: now_ms, or one past the last one handed out when the
    // clock has not moved on since, so two windows opened in one millisecond never share a label
    // (and with it each other's start data).
    std::uint64_t next_label_ms(std::uint64_t now_ms);

private:
    mutable std::mutex m_;
    std::map<std::string, json, std::less<>> values_;
    std::uint64_t last_label_ms_ = 0;
    bool issued_ = false;
};

}  // namespace vld::host
