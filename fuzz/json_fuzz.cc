// The strict JSON reader: any bytes, at the depth caps the files and the endpoint use.
#include "core/base/json.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto text = vld::fuzz::as_text(data, size);
    for (std::size_t depth : {std::size_t{128}, std::size_t{4}}) {
        auto doc = vld::read_json(text, depth);
        if (!doc) continue;
        // Outside a string a NUL byte is an error, and inside one it must be escaped.
        if (text.find('\0') != std::string_view::npos) vld::fuzz::finding("a text holding a raw NUL was accepted");
        // What was read writes back and reads again as the same value.
        auto again = vld::read_json(vld::dump_compact(doc->value), depth);
        if (!again) vld::fuzz::finding("the compact form of an accepted value does not read back", again.error());
        if (again->value != doc->value) vld::fuzz::finding("the compact form reads back as another value");
        (void)vld::dump_pretty(doc->value);
    }
    return 0;
}
