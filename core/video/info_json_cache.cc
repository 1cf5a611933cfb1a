/*
 * Stores a probe's answer in a private file and remembers the path by canonical link. The file
 * name depends on the link alone, so a second save for the same link replaces both file and entry.
 */
#include "core/video/info_json_cache.h"

#include "core/base/codec.h"
#include "core/video/private_files.h"
#include "core/video/table_entry.h"
#include "platform/private_dir.h"

namespace vld::video {

std::string info_json_file_name(std::string const& canonical_url) {
    return codec::sha256_hex(canonical_url).substr(0, 24) + ".info.json";
}

void InfoJsonCache::put(std::string const& canonical, std::string path, Clock::time_point now) {
    std::lock_guard lock(m_);
    // Age is checked only here; whoever takes an entry must compare its created time with
    // kInfoUsableFor.
    std::erase_if(entries_, [&](auto const& e) { return now - e.second.created > kInfoUsableFor; });
    entries_[canonical] = Entry{std::move(path), now};
}

std::optional<InfoJsonCache::Entry> InfoJsonCache::take(std::string const& canonical) {
    return take_entry(m_, entries_, canonical);
}

InfoJsonCache& info_json_cache() {
    static InfoJsonCache cache;
    return cache;
}

void save_info_json(std::string const& canonical_url, std::string_view answer) {
    auto dir = platform::private_dir(kInfoFolder);
    if (!dir) return;
    // An hour is well beyond the 599 s an entry is usable, so the sweep spares files still in use.
    delete_files_older_than(*dir, std::chrono::seconds(3600));
    auto path = *dir / info_json_file_name(canonical_url);
    if (!platform::replace_private_file(path, answer)) return;
    // Entered last, so a failed write adds no entry.
    info_json_cache().put(canonical_url, path.string());
}

}  // namespace vld::video
