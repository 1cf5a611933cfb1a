// `velodra://` links: the query, its form decoding, the base64 variants and the JSON they carry.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/base/codec.h"
#include "fuzz/fuzz_support.h"
#include "host/app/deep_link.h"

namespace {

void check(std::optional<vld::host::DeepLink> const& link) {
    if (!link || !link->capture) return;
    auto const& c = *link->capture;
    if (!c.is_object() || !c.contains("items") || !c["items"].is_array() || c["items"].empty())
        vld::fuzz::finding("a link's capture is not a list of items", vld::dump_compact(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto mode = in.ConsumeIntegral<std::uint8_t>() % 3;
    auto rest = in.ConsumeRemainingBytesAsString();
    using vld::host::read_deep_link;
    switch (mode) {
        case 0:  // the link as typed, after other arguments
            check(read_deep_link({"--hidden", "velodra://" + rest}));
            check(read_deep_link({rest}));
            break;
        case 1:  // a capture body carried as base64 JSON
            check(read_deep_link({"velodra://capture?data=" + vld::codec::base64_encode(rest)}));
            check(read_deep_link({"velodra://capture?url=x&data=" + rest}));
            break;
        default:
            (void)vld::host::decode_base64_variants(rest);
            (void)vld::host::decode_form(rest);
            (void)vld::host::parse_link_query(rest);
            break;
    }
    return 0;
}
