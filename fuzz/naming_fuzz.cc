// File names from servers: Content-Disposition, the link's last path segment, percent decoding and
// the safe-name rule.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/base/text.h"
#include "core/engine/naming.h"
#include "core/engine/probe.h"
#include "fuzz/fuzz_support.h"

namespace {

// Applies the rules for a name that will be joined to a folder. The limit counts bytes, not
// characters, so 80 three-byte characters (240 bytes) just pass.
void check_name(std::string const& name, std::string_view from) {
    if (!vld::fuzz::is_one_component(name)) vld::fuzz::finding("a name leaves its folder", name);
    if (name.size() > 240) vld::fuzz::finding("a name is longer than 240 bytes", from);
    if (!vld::text::is_valid_utf8(name)) vld::fuzz::finding("a name is not UTF-8", from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto disposition = in.ConsumeRandomLengthString(2048);
    auto mime = in.ConsumeRandomLengthString(128);
    auto url = in.ConsumeRemainingBytesAsString();

    auto safe = vld::engine::safe_file_name(disposition);
    // An empty input is exempt from the name rules, but it still has to pass the stability test
    // that follows.
    if (!disposition.empty()) check_name(safe, disposition);
    // A name may go through the rule more than once, so a second pass must change nothing.
    if (vld::engine::safe_file_name(safe) != safe) vld::fuzz::finding("the safe-name rule is not stable", disposition);
    (void)vld::engine::percent_decode(url);
    (void)vld::engine::has_real_extension(url);

    vld::net::HeaderList headers;
    // Empty strings become absent headers, so the inputs also cover answers that lack either one.
    // The resulting name is checked in every case, even with no header and an empty link.
    if (!disposition.empty()) headers.emplace_back("content-disposition", disposition);
    if (!mime.empty()) headers.emplace_back("content-type", mime);
    auto info = vld::engine::probe_file_info(headers, url);
    check_name(info.name, disposition + " | " + url);
    return 0;
}
