// Release checksum files: the line for an asset, or the only digest of the text.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/tools/tool_sources.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto asset = in.ConsumeRandomLengthString(64);
    auto text = in.ConsumeRemainingBytesAsString();
    for (std::string_view name : {std::string_view(asset), std::string_view("yt-dlp_linux.zip")}) {
        auto sum = vld::tools::find_release_checksum(text, name);
        if (!sum) continue;
        // A named line may give any 64 characters (a wrong one fails the file check later); it is
        // lower-cased all the same.
        if (sum->size() != 64) vld::fuzz::finding("a checksum of another length", *sum);
        for (char c : *sum)
            if (c >= 'A' && c <= 'Z') vld::fuzz::finding("a checksum not lower-cased", *sum);
    }
    (void)vld::tools::host_label(text);
    return 0;
}
