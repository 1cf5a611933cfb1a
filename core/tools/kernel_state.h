#pragma once
// The manifest shared by the offline package and the mirrors, the tool state "kernel.json",
// version comparison, "kernel:progress" and the installer's log lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/event_sink.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/tools/tool_paths.h"

namespace vld::tools {

struct SourceDe {
    std::string url;
    std::string sha256;  // counts only with exactly 64 characters
};

struct ComponentDe {
    std::string version;
    std::vector<SourceDe> sources;
};

struct ManifestDe {
    ComponentDe ytdlp;
    ComponentDe ffmpeg;
    std::optional<ComponentDe> deno;

    // The entry of a tool, chosen by the tool's identity; none for a deno the source lacks.
    ComponentDe const* entry_for(KernelComponent const& tool) const;
};

// Drops every leading U+FEFF.
std::string_view strip_bom(std::string_view text);

// One JSON object and nothing after it but white space; leading U+FEFF removed first. The error
// is the reader's message as is; callers wrap it.
Result<ManifestDe> parse_manifest(std::string_view text);

// bin/kernel.json as an object; an empty object when it is missing, unreadable, not JSON or not
// an object.
json read_kernel_state(std::filesystem::path const& data_dir);
// Writes the object compact; a failure is ignored. The tools folder is not created.
void write_kernel_state(std::filesystem::path const& data_dir, json const& state);
// Reads the state, lets change edit it and writes it back when change returns true, as one step
// against the other writers of this process.
void update_kernel_state(std::filesystem::path const& data_dir, std::function<bool(json&)> const& change);
// Sets "yt-dlp" and "ffmpeg" to the non-empty texts, keeping every other key.
void write_kernel_versions(std::filesystem::path const& data_dir, std::string_view ytdlp, std::string_view ffmpeg);

// The runs of ASCII digits of the trimmed text as numbers (a run too large counts as 0). Lists
// compare element by element, a prefix being smaller: std::vector's own ordering.
std::vector<std::uint64_t> parse_version(std::string_view text);
bool version_less(std::string_view a, std::string_view b);

// {"message", "pct"}, pct rounded half away from zero and written as a floating-point number.
json kernel_progress_json(double pct, std::string_view message);
// Sends "kernel:progress"; no sink or a failing sink is ignored.
void emit_kernel_progress(EventSink* sink, double pct, std::string_view message);

// Appends "[内核] {text}" to the run log.
void kernel_log(std::filesystem::path const& data_dir, std::string_view text);

}  // namespace vld::tools
