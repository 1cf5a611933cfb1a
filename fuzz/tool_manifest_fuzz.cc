// The tools' mirror and offline manifests, the tool state "kernel.json" and version texts.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/tools/kernel_state.h"
#include "core/tools/tool_paths.h"
#include "fuzz/fuzz_support.h"

// The same bytes serve three times: as a manifest, as a planted state file and, split in two, as a
// pair of versions.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto text = vld::fuzz::as_text(data, size);
    namespace t = vld::tools;
    if (auto m = t::parse_manifest(text)) {
        // The source link stands in as the second version, so the comparison also meets text that
        // is no version.
        for (auto const* tool : {&t::kYtdlp, &t::kFfmpeg, &t::kDeno})
            if (auto const* e = m->entry_for(*tool))
                for (auto const& s : e->sources) (void)t::version_less(e->version, s.url);
    }

    auto dir = vld::fuzz::fresh_dir("data");
    std::filesystem::create_directories(t::bin_dir(dir));
    vld::fuzz::write_bytes(t::bin_dir(dir) / "kernel.json", text);
    auto state = t::read_kernel_state(dir);
    // Whatever bytes were planted, the reader must give an object.
    if (!state.is_object()) vld::fuzz::finding("the tool state is not an object");
    // This write lands on top of the planted file, so it must succeed over damaged content too.
    t::write_kernel_versions(dir, "2024.01.01", "7.0");
    auto again = t::read_kernel_state(dir);
    if (vld::json_text(again, "yt-dlp") != "2024.01.01") vld::fuzz::finding("the version write was lost");

    FuzzedDataProvider in(data, size);
    auto a = in.ConsumeRandomLengthString(64);
    auto b = in.ConsumeRemainingBytesAsString();
    // Equal versions give false both ways; true both ways would break the ordering.
    if (t::version_less(a, b) && t::version_less(b, a)) vld::fuzz::finding("versions compare both ways");
    (void)t::parse_version(b);
    return 0;
}
