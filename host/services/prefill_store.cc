#include "host/services/prefill_store.h"

namespace vld::host {

void PrefillStore::store(std::string const& label, json value) {
    std::lock_guard lock(m_);
    values_.insert_or_assign(label, std::move(value));
}

std::optional<json> PrefillStore::take(std::string_view label) {
    std::lock_guard lock(m_);
    auto it = values_.find(label);
    if (it == values_.end()) return std::nullopt;
    json v = std::move(it->second);
    values_.erase(it);
    return v;
}

bool PrefillStore::contains(std::string_view label) const {
    std::lock_guard lock(m_);
    return values_.find(label) != values_.end();
}

std::size_t PrefillStore::size() const {
    std::lock_guard lock(m_);
    return values_.size();
}

std::uint64_t PrefillStore::next_label_ms(std::uint64_t now_ms) {
    std::lock_guard lock(m_);
    if (issued_ && now_ms <= last_label_ms_) now_ms = last_label_ms_ + 1;
    last_label_ms_ = now_ms;
    issued_ = true;
    return now_ms;
}

}  // namespace vld::host
