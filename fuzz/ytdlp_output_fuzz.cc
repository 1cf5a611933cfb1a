// yt-dlp's output: bytes cut into lines in any chunking, then the progress, destination and merge
// readers on every line.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/base/text.h"
#include "core/video/ytdlp_output.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> lines;
    // The lines are copied out and checked after the feeding ends. A chunk may be empty, but each
    // call uses up at least one input byte, so the loop ends.
    vld::video::LineReader reader([&](std::string const& line) { lines.push_back(line); });
    while (in.remaining_bytes() > 0) reader.feed(in.ConsumeRandomLengthString(512));
    // Comes before the checks, so that a line handed over only at the end of the output is checked
    // as well.
    reader.finish();
    for (auto const& line : lines) {
        if (line.empty() || !vld::text::is_valid_utf8(line))
            vld::fuzz::finding("the line reader made a bad line", line);
        if (line.find_first_of("\r\n") != std::string::npos) vld::fuzz::finding("a line holds a line break", line);
        if (auto p = vld::video::parse_progress_line(line)) {
            // Written as a negated range test because comparisons with NaN are false: NaN is
            // reported too, which `p < 0 || p > 1` would let through.
            if (!(p->progress >= 0.0 && p->progress <= 1.0)) vld::fuzz::finding("progress outside 0..1", line);
        }
        (void)vld::video::is_progress_line(line);
        // The readers are chained: a captured name is cut to its file name, and that is tested for
        // a format part.
        if (auto name = vld::video::captured_output_name(line)) {
            auto file = vld::video::file_name_from_output(*name);
            (void)vld::video::has_format_part(file);
        }
        (void)vld::video::is_merger_line(line);
    }
    return 0;
}
