/*
 * Parses JSON text into a DOM under stricter rules than the library's own, writes it back as text,
 * and reads typed values out of it. The parser hands its events to a SAX handler, which counts
 * nesting, notes repeated keys and passes each accepted event on to the library's DOM builder. A
 * second walk over the raw text then looks for a NUL, which the lexer would take for the end. The
 * readers turn a wrong type into an empty optional, so their callers need no type checks of their
 * own.
 */
#include "core/base/json.h"

#include <limits>
#include <set>

#include "core/base/text.h"

namespace vld {

namespace {

// The DOM builder of nlohmann with a depth cap and duplicate-key tracking on top.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // The false turns off exceptions in the base. The base builds straight into root, so root must
    // outlive the handler.
    StrictSax(json& root, std::size_t max_depth) : Base(root, false), max_depth_(max_depth) {}

    // Returning false makes the parser stop at once without calling parse_error, so error_ stays
    // empty when the depth cap is hit.
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        // Arrays hold no keys but push an empty set too, so keys_ has one entry per open level and
        // key() finds its own object's set on top.
        keys_.emplace_back();
        return Base::start_array(n);
    }
    bool end_array() {
        keys_.pop_back();
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& k) {
        // Depth 1 is the outermost value, so with an array outermost nothing is recorded. A key
        // given three times is listed twice.
        if (!keys_.back().insert(k).second && depth_ == 1) duplicates_.push_back(k);
        return Base::key(k);
    }
    // Takes the place of the base's handler and keeps the text and position for read_json. The
    // parser is a template on the handler's type, so this method is called although nothing here
    // is virtual.
    bool parse_error(std::size_t pos, std::string const& tok, nlohmann::detail::exception const& ex) {
        error_ = ex.what();
        error_pos_ = pos;
        (void)tok;
        return false;
    }

    std::string error_;
    std::size_t error_pos_ = 0;
    std::vector<std::string> duplicates_;
    bool too_deep_ = false;

private:
    bool enter() {
        // With a cap of 128 the 128th open level passes and the 129th fails; a cap of 0 lets
        // through only a value that is neither object nor array.
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};

// The offset of the first NUL byte outside a string. The lexer takes a NUL for the end of the text,
// so "[1]\0junk" would read as "[1]"; inside a string the lexer itself refuses it.
std::optional<std::size_t> nul_outside_string(std::string_view text) {
    // Each quote met here opens a string, since the walk jumps past whole strings. For "[1]\0junk"
    // the result is 3; a string that never ends finishes the walk with none.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '"')
            i = json_string_end(text, i);
        else if (text[i] == '\0')
            return i;
        else
            ++i;
    }
    return std::nullopt;
}

}  // namespace

// A backslash skips the byte after it, so an escaped quote does not close the string: for "a\"b"
// with its quotes, 6 bytes in all, open 0 gives 6. The byte at open is taken to be a quote and not
// checked.
std::size_t json_string_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

Result<JsonDoc> read_json(std::string_view text, std::size_t max_depth) {
    JsonDoc doc;
    StrictSax sax(doc.value, max_depth);
    bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    // Tested first because a depth stop leaves no error text, and the checks below would report it
    // only as "invalid JSON".
    if (sax.too_deep_) return make_error("JSON nesting is deeper than " + std::to_string(max_depth) + " levels");
    // An error the lexer found before the NUL is the better description; positions count from 1.
    if (auto nul = nul_outside_string(text); nul && (ok || sax.error_pos_ > *nul))
        return make_error("parse error at byte " + std::to_string(*nul + 1) + ": NUL character outside a string");
    if (!ok) return make_error(sax.error_.empty() ? std::string("invalid JSON") : sax.error_);
    doc.duplicate_top_keys = std::move(sax.duplicates_);
    return doc;
}

// The replace handler writes U+FFFD for invalid UTF-8 in a string, where the library's default
// would throw.
std::string dump_pretty(json const& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }
std::string dump_compact(json const& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_pretty(nlohmann::ordered_json const& v) {
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> json_text(json const& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The parser stores a non-negative integer as unsigned; the signed branch serves values built in
// code from a signed type. A float such as 1.0 gives none.
std::optional<std::uint64_t> json_u64(json const& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<bool> json_bool(json const& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::uint64_t> as_id(json const& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> as_count(json const& v) {
    auto n = as_id(v);
    // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> opt_str(json const& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    // The trimmed view points into the string held by v, so it is copied before it is returned.
    auto trimmed = text::trim_unicode(it->get_ref<std::string const&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint64_t> opt_u64(json const& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    return as_id(*it);
}

}  // namespace vld
