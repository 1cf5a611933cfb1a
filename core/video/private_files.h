#pragma once
// Housekeeping of the private temporary folders (cached answers, cookie copies, run files).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vld::video {

// Deletes the files of dir whose last change lies more than max_age before now_ms (Unix
// milliseconds, by default the system clock's); files dated in the future stay. Failures are ignored.
void delete_files_older_than(std::filesystem::path const& dir, std::chrono::milliseconds max_age, std::uint64_t now_ms);
void delete_files_older_than(std::filesystem::path const& dir, std::chrono::seconds max_age);

// prefix + Unix milliseconds + "-" + a random unsigned 32-bit number + suffix.
std::string unique_file_name(std::string_view prefix, std::string_view suffix, std::uint64_t now_ms);
std::string unique_file_name(std::string_view prefix, std::string_view suffix);

// Last change in Unix milliseconds; none when it cannot be read, 0 before 1970.
std::optional<std::uint64_t> file_mtime_ms(std::filesystem::path const& path);

}  // namespace vld::video
