// settings.json: the reader of the eighteen keys and the writers of both forms.
#include "core/settings/app_settings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto parsed = vld::settings::parse_settings(vld::fuzz::as_text(data, size));
    if (!parsed) return 0;
    // The object the pages get merges back into an equal record.
    auto j = vld::settings::settings_to_json(*parsed);
    auto back = vld::settings::parse_settings(vld::dump_compact(j));
    if (!back) vld::fuzz::finding("settings_to_json does not read back", back.error());
    (void)vld::settings::settings_file_text(*parsed);
    return 0;
}
