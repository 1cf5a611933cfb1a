// Tool archives (zip, tar, any compression): the folder install and the named-file extraction,
// with the check that nothing lands outside the tools folder and no link is made.
#include <fcntl.h>
#include <unistd.h>

#include "core/tools/tool_install.h"
#include "core/tools/tool_paths.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

// Small enough that a bomb costs little time per input.
constexpr std::uint64_t kCap = 8u << 20;

void check_tree(fs::path const& top, fs::path const& bin, fs::path const& src) {
    for (auto const& e : fs::recursive_directory_iterator(top)) {
        auto const& p = e.path();
        if (fs::is_symlink(fs::symlink_status(p))) vld::fuzz::finding("an archive made a link", p.string());
        if (p == bin || p == src || p.parent_path() == src) continue;
        auto rel = p.lexically_relative(bin);
        if (rel.empty() || *rel.begin() == "..")
            vld::fuzz::finding("an archive wrote outside the tools folder", p.string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto top = vld::fuzz::fresh_dir("arch");
    auto bin = top / "bin";
    auto src = top / "src";
    fs::create_directories(bin);
    fs::create_directories(src);
    vld::fuzz::write_bytes(src / "in.zip", vld::fuzz::as_text(data, size));
    int fd = ::open((src / "in.zip").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) vld::fuzz::finding("cannot open the archive");

    (void)vld::tools::install_tool_folder_fd(fd, bin, "yt-dlp", "yt-dlp_linux", true, kCap);
    check_tree(top, bin, src);
    (void)vld::tools::extract_named_files_fd(fd, bin, vld::tools::kFfmpeg.files, kCap);
    check_tree(top, bin, src);
    ::close(fd);

    // Member names on their own.
    auto raw = vld::fuzz::as_text(data, std::min<std::size_t>(size, 512));
    if (auto rel = vld::tools::safe_member_path(raw)) {
        if (rel->is_absolute()) vld::fuzz::finding("a member path is absolute");
        for (auto const& part : *rel)
            if (part == "..") vld::fuzz::finding("a member path climbs", rel->string());
    }
    return 0;
}
