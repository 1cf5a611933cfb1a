#pragma once
// One strict JSON reader for every file and message the system reads, and the writers for the two
// text forms it writes. nlohmann::json keeps object keys in ascending byte order.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace vld {

using json = nlohmann::json;

struct JsonDoc {
    json value;
    // Keys that the outermost object gives more than once (the later value is kept).
    std::vector<std::string> duplicate_top_keys;
};

// Exactly one JSON value with optional white space around it; invalid UTF-8 and nesting deeper
// than max_depth are errors. The error text is the reader's description of the problem.
Result<JsonDoc> read_json(std::string_view text, std::size_t max_depth = 128);
// The offset just past the string whose opening quote is at `open` (the text's size when it never ends),
// for code that walks JSON text without parsing it.
std::size_t json_string_end(std::string_view text, std::size_t open);

// Pretty form: two spaces per level, ": " after keys, [] and {} when empty, no final newline.
std::string dump_pretty(json const& v);
std::string dump_compact(json const& v);
std::string dump_pretty(nlohmann::ordered_json const& v);

// Typed reads of a member; none when absent or of another JSON type.
std::optional<std::string> json_text(json const& obj, std::string_view key);
std::optional<std::uint64_t> json_u64(json const& obj, std::string_view key);
std::optional<bool> json_bool(json const& obj, std::string_view key);

// The strict readers of one value: a non-negative integer that fits in 64 (or 32) bits.
std::optional<std::uint64_t> as_id(json const& v);
std::optional<std::uint32_t> as_count(json const& v);

// Lenient readers of option objects: a member of the wrong type counts as absent.
// A string member trimmed of Unicode white space; none when absent, not a string or blank.
std::optional<std::string> opt_str(json const& v, std::string_view key);
// A non-negative integer that fits in 64 bits.
std::optional<std::uint64_t> opt_u64(json const& v, std::string_view key);

}  // namespace vld
