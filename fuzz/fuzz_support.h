#pragma once
// What every fuzz target shares: a private scratch folder with the XDG folders pointed into it (set
// before the first input), and a way to report a broken property as a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vld::fuzz {

namespace fs = std::filesystem;

// The process's scratch folder, removed at exit.
fs::path const& scratch_root();
// A folder below the scratch folder, emptied and created anew.
fs::path fresh_dir(std::string_view name);
void write_bytes(fs::path const& path, std::string_view bytes);

// A property every input must keep was broken: one line on standard error, then abort, which
// libFuzzer reports as a crash with the input saved.
[[noreturn]] void finding(std::string_view what, std::string_view detail = {});

inline std::string_view as_text(std::uint8_t const* data, std::size_t size) {
    return {reinterpret_cast<char const*>(data), size};
}

// A path component that cannot leave its folder.
bool is_one_component(std::string_view name);

}  // namespace vld::fuzz
