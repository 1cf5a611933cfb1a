#pragma once
// File-name helpers: extensions, decoding, safe names and free names.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vld::engine {

namespace fs = std::filesystem;

bool has_real_extension(std::string_view name);
std::optional<std::string> percent_decode(std::string_view text);
std::optional<int> hex_digit_value(char c);

// Reduces a name from a server, a link or a caller to one path component that cannot leave its
// folder and shows what it holds: "/", "\", NUL, control characters and invisible format characters
// (bidirectional controls, zero-width marks) become "_", and the name is never "", "." or "..". ""
// stays "" so that callers can still tell an unnamed task; every other result is non-empty. Long
// names are cut to 240 bytes, keeping the extension, so a numbered name and its resume record still
// fit the system's limit.
std::string safe_file_name(std::string_view name);

// The file or its resume record exists in the folder, or another live task holds the name.
bool name_taken(fs::path const& dir, std::string const& name, std::uint64_t task_id = 0);

// Names held by live tasks, so two tasks never write one file. Process-wide.
class NameReservations {
public:
    // Reserves dir/name for the task (dropping its earlier name); false when another task holds it.
    bool reserve(fs::path const& dir, std::string const& name, std::uint64_t task_id);
    void release(std::uint64_t task_id);
    bool held_by_other(fs::path const& dir, std::string const& name, std::uint64_t task_id) const;
    // The name itself when it is free, else the first of "name (1).ext" ... "name (9999).ext" that is
    // not taken, reserved in the same step so two tasks choosing at once never get the same name;
    // none when all are taken (the caller fails the task rather than overwrite a file).
    std::optional<std::string> reserve_free(fs::path const& dir, std::string const& name, std::uint64_t task_id);
    // As reserve_free, but name itself also when what is on disk under it is the task's own (ours).
    std::optional<std::string> reserve_name(fs::path const& dir, std::string const& name, std::uint64_t task_id,
                                            bool ours);

private:
    bool reserve_locked(std::string const& key, std::uint64_t task_id);

    mutable std::mutex m_;
    std::map<std::string, std::uint64_t> by_path_;
    std::map<std::uint64_t, std::string> by_task_;
};
NameReservations& name_reservations();

}  // namespace vld::engine
