// The resume record beside a download: a planted ".vldpart" against a task of some size.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include "core/engine/resume_record.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    bool known = in.ConsumeBool();
    // Sparse target files: a large size costs nothing on disk.
    auto total = in.ConsumeIntegralInRange<std::uint64_t>(0, std::uint64_t{1} << 40);
    auto record = in.ConsumeRemainingBytesAsString();

    auto dir = vld::fuzz::fresh_dir("dl");
    vld::engine::HttpTask task(1, "http://127.0.0.1/f.bin", dir.string(), "f.bin", 8, {}, 0,
                               vld::engine::TaskStatus::Paused);
    task.total.store(total);
    task.total_known.store(known);
    vld::fuzz::write_bytes(vld::engine::part_file_path(task), record);
    int fd = ::open(vld::engine::task_file_path(task).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) vld::fuzz::finding("cannot make the target file");
    ::close(fd);

    auto segs = vld::engine::load_resume_state(task);
    if (!segs) return 0;
    if (segs->empty() || segs->size() > vld::engine::kMaxConnections)
        vld::fuzz::finding("an accepted plan has too many segments");
    // A plan that is used covers the file from its first byte to its last, in order.
    std::uint64_t next = 0;
    for (auto const& s : *segs) {
        if (s->start != next) vld::fuzz::finding("an accepted plan has a gap or an overlap");
        if (s->end < 0) break;
        next = static_cast<std::uint64_t>(s->end) + 1;
    }
    {
        std::lock_guard lock(task.segments_m);
        task.segments = *segs;
    }
    (void)vld::engine::resume_record_text(task);
    return 0;
}
