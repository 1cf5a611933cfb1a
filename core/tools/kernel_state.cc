/*
 * Reads the tool manifest strictly, keeps kernel.json, compares versions and passes on progress
 * and log lines. parse_manifest takes two passes: ManifestSax builds the DOM and notes repeated
 * keys by path, then Reader walks the DOM and rebuilds the same paths to look those notes up. Both
 * must spell paths alike, or a duplicate goes unnoticed. The first error ends the reading and no
 * partial manifest is returned. The state file is treated leniently instead: one that cannot be
 * read is an empty object.
 */
#include "core/tools/kernel_state.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/tools/run_log.h"

namespace vld::tools {

namespace {

using Path = std::vector<std::string>;

// The DOM builder with a note of every object that repeats a key, by its path from the root
// ("k" + key for a member, "i" + index for an array element).
class ManifestSax : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // The false turns off exceptions in the base parser; syntax errors arrive through parse_error
    // instead.
    explicit ManifestSax(json& root) : Base(root, false) {}

    // The scalar handlers call value() first to advance the index of an enclosing array, then let
    // the base store the value. They hide the base's functions rather than override them, which
    // works because sax_parse is given a ManifestSax pointer.
    bool null() { return value(), Base::null(); }
    bool boolean(bool v) { return value(), Base::boolean(v); }
    bool number_integer(number_integer_t v) { return value(), Base::number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value(), Base::number_unsigned(v); }
    bool number_float(number_float_t v, string_t const& s) { return value(), Base::number_float(v, s); }
    bool string(string_t& v) { return value(), Base::string(v); }
    bool binary(binary_t& v) { return value(), Base::binary(v); }

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        return Base::start_object(n);
    }
    bool end_object() {
        frames_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        // Set after enter(), which has just pushed this array's frame; a frame starts out as an
        // object's.
        frames_.back().is_array = true;
        return Base::start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return Base::end_array();
    }
    bool key(string_t& k) {
        auto& f = frames_.back();
        // insert reports false for a key already seen in this object, and emplace keeps the first
        // note for a path, so keys a, a, b, b report "a". The parse goes on, because only objects
        // that Reader visits are judged.
        if (!f.keys.insert(k).second) duplicates_.emplace(f.path, k);
        f.last_key = k;
        return Base::key(k);
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        return false;
    }

    std::string error_;
    bool too_deep_ = false;
    // First repeated key of each object.
    std::map<Path, std::string> duplicates_;

private:
    // One open object or array, the root at the bottom of the stack. keys and last_key serve
    // objects, next_index serves arrays.
    struct Frame {
        Path path;
        bool is_array = false;
        std::set<std::string> keys;
        std::string last_key;
        std::size_t next_index = 0;
    };

    // Must run before the new frame is pushed, as it reads the parent on top. The first source of
    // yt-dlp gets "kyt-dlp", "ksources", "i0". Inside an array it also uses up an index, which is
    // why containers do not go through value().
    Path child_path() {
        if (frames_.empty()) return {};
        auto& f = frames_.back();
        Path p = f.path;
        p.push_back(f.is_array ? "i" + std::to_string(f.next_index++) : "k" + f.last_key);
        return p;
    }
    void value() {
        if (!frames_.empty() && frames_.back().is_array) ++frames_.back().next_index;
    }
    bool enter() {
        // The root is the first frame, so 128 nested containers pass and the 129th stops the
        // parse.
        if (frames_.size() >= 128) {
            too_deep_ = true;
            return false;
        }
        Frame f;
        f.path = child_path();
        frames_.push_back(std::move(f));
        return true;
    }

    std::vector<Frame> frames_;
};

// Scalars are shown with their value, containers by kind alone, so a large array does not end up
// in the error text.
std::string describe(json const& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + dump_compact(v);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(json const& v, std::string_view expected) {
    return make_error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

class Reader {
public:
    explicit Reader(std::map<Path, std::string> const& dups) : dups_(dups) {}

    // Checks the record's type and repeated keys; then the fields are read one by one.
    std::optional<Error> record(json const& v, Path const& path, std::string_view name) {
        if (!v.is_object()) return invalid_type(v, "struct " + std::string(name));
        // Any repeated key fails the record, even one that no field reads.
        if (auto it = dups_.find(path); it != dups_.end()) return make_error("duplicate field `" + it->second + "`");
        return std::nullopt;
    }

    Result<std::string> text_field(json const& obj, std::string_view key, bool required) {
        auto it = obj.find(key);
        // An absent optional field reads as empty, but a present one of the wrong type, null
        // included, is an error even when optional.
        if (it == obj.end()) {
            if (required) return make_error("missing field `" + std::string(key) + "`");
            return std::string();
        }
        if (!it->is_string()) return invalid_type(*it, "a string");
        return it->get<std::string>();
    }

    Result<SourceDe> source(json const& v, Path const& path) {
        if (auto e = record(v, path, "SourceDe")) return *e;
        auto url = text_field(v, "url", true);
        if (!url) return Error{url.error()};
        auto sha = text_field(v, "sha256", false);
        if (!sha) return Error{sha.error()};
        return SourceDe{std::move(*url), std::move(*sha)};
    }

    Result<ComponentDe> component(json const& v, Path const& path) {
        if (auto e = record(v, path, "ComponentDe")) return *e;
        ComponentDe c;
        auto version = text_field(v, "version", false);
        if (!version) return Error{version.error()};
        c.version = std::move(*version);
        auto it = v.find("sources");
        if (it == v.end()) return make_error("missing field `sources`");
        if (!it->is_array()) return invalid_type(*it, "a sequence");
        Path spath = path;
        // This path and the index added below must match what child_path built for the same
        // element, or repeated keys inside a source are missed.
        spath.push_back("ksources");
        for (std::size_t i = 0; i < it->size(); ++i) {
            Path p = spath;
            p.push_back("i" + std::to_string(i));
            auto s = source((*it)[i], p);
            if (!s) return Error{s.error()};
            c.sources.push_back(std::move(*s));
        }
        return c;
    }

private:
    std::map<Path, std::string> const& dups_;
};

}  // namespace

// The pointer leads into this manifest and is valid no longer than it. Callers must test for null,
// since deno is optional.
ComponentDe const* ManifestDe::entry_for(KernelComponent const& tool) const {
    switch (tool.id) {
        case ToolId::ytdlp:
            return &ytdlp;
        case ToolId::ffmpeg:
            return &ffmpeg;
        case ToolId::deno:
            return deno ? &*deno : nullptr;
    }
    return nullptr;
}

std::string_view strip_bom(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

Result<ManifestDe> parse_manifest(std::string_view text) {
    text = strip_bom(text);
    json root;
    ManifestSax sax(root);
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    // Tested before ok: input nested too deeply also makes sax_parse return false, but leaves
    // error_ empty and would be reported as plain invalid JSON.
    if (sax.too_deep_) return make_error("recursion limit exceeded");
    if (!ok) return make_error(sax.error_.empty() ? std::string("invalid JSON") : sax.error_);

    Reader r(sax.duplicates_);
    if (auto e = r.record(root, {}, "ManifestDe")) return *e;
    ManifestDe m;
    // Reads a mandatory member. Null is refused as well as absence, because component accepts
    // nothing but an object. out is assigned only on success.
    auto read = [&](char const* key, ComponentDe& out) -> std::optional<Error> {
        auto it = root.find(key);
        if (it == root.end()) return make_error("missing field `" + std::string(key) + "`");
        auto c = r.component(*it, {"k" + std::string(key)});
        if (!c) return Error{c.error()};
        out = std::move(*c);
        return std::nullopt;
    };
    if (auto e = read("yt-dlp", m.ytdlp)) return *e;
    if (auto e = read("ffmpeg", m.ffmpeg)) return *e;
    // A null deno counts as absent, while a malformed one fails the whole manifest.
    if (auto it = root.find("deno"); it != root.end() && !it->is_null()) {
        auto c = r.component(*it, {"kdeno"});
        if (!c) return Error{c.error()};
        m.deno = std::move(*c);
    }
    return m;
}

// Giving an object in the failure cases too lets callers set members straight away; indexing a
// JSON array or string by key would throw.
json read_kernel_state(std::filesystem::path const& data_dir) {
    auto text = files::read_state_file(bin_dir(data_dir) / "kernel.json");
    if (!text) return json::object();
    auto doc = read_json(*text);
    if (!doc || !doc->value.is_object()) return json::object();
    return std::move(doc->value);
}

void write_kernel_state(std::filesystem::path const& data_dir, json const& state) {
    // The versions and the day of the last check are hints: a lost write costs one more check.
    (void)files::write_file_atomic(bin_dir(data_dir) / "kernel.json", dump_compact(state), 0644);
}

void update_kernel_state(std::filesystem::path const& data_dir, std::function<bool(json&)> const& change) {
    static std::mutex m;
    // Held while change runs, and not recursive: change must not call update_kernel_state or
    // write_kernel_versions, or it would lock this mutex twice. The one mutex serves all data
    // folders.
    std::lock_guard lock(m);
    auto state = read_kernel_state(data_dir);
    if (change(state)) write_kernel_state(data_dir, state);
}

void write_kernel_versions(std::filesystem::path const& data_dir, std::string_view ytdlp, std::string_view ffmpeg) {
    update_kernel_state(data_dir, [&](json& state) {
        if (!ytdlp.empty()) state["yt-dlp"] = std::string(ytdlp);
        if (!ffmpeg.empty()) state["ffmpeg"] = std::string(ffmpeg);
        return true;
    });
}

// Everything but digits only separates numbers: "v1.10-rc2" gives 1, 10, 2, and "1.010" equals
// "1.10". A text without digits gives an empty list, which is below any other.
std::vector<std::uint64_t> parse_version(std::string_view s) {
    s = text::trim_unicode(s);
    std::vector<std::uint64_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        out.push_back(text::parse_u64(s.substr(i, j - i)).value_or(0));
        i = j;
    }
    return out;
}

// Numbers are compared, not characters: "1.9" is less than "1.10", although it sorts after it as
// text. "1.10" is less than "1.10.0", being its prefix.
bool version_less(std::string_view a, std::string_view b) { return parse_version(a) < parse_version(b); }

json kernel_progress_json(double pct, std::string_view message) {
    // Invalid bytes are replaced first, because the JSON library by default throws when it
    // serialises a string that is not UTF-8.
    return json{{"message", text::lossy_utf8(message)}, {"pct", std::round(pct)}};
}

void emit_kernel_progress(EventSink* sink, double pct, std::string_view message) {
    if (!sink) return;
    // Progress is a side channel: an exception from the sink is dropped here, so it cannot break
    // off the install that reports it.
    try {
        sink->emit("kernel:progress", kernel_progress_json(pct, message));
    } catch (...) {
    }
}

void kernel_log(std::filesystem::path const& data_dir, std::string_view text) {
    // append_run_log opens the log anew for this line and drops the line when it cannot, so
    // callers learn nothing of a failed write.
    tools::append_run_log(data_dir, "[内核] " + std::string(text));
}

}  // namespace vld::tools
