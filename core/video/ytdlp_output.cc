/*
 * Turns the bytes yt-dlp prints into trimmed lines and reads progress, sizes and file names from
 * them. LineReader gathers bytes up to a newline and hands out the lines; the parsing functions
 * keep no state between lines. StreamProgress joins the separate streams of a download into one
 * fraction: on_line learns how many streams to expect and when one begins, and on_progress takes
 * the numbers of the stream under way. Both must be called in the order of the output, since the
 * start of a stream closes the one before it.
 */
#include "core/video/ytdlp_output.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/text.h"

namespace vld::video {
namespace {

// yt-dlp may print any white space or digits; the classes take their Unicode meaning.
#define VLD_WS R"([\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
#define VLD_NUM R"([\p{Nd}.])"

// The groups are percentage, size, size unit, speed and speed unit, and parse_progress_line binds
// them by position. Without the optional speed part the last two stay empty.
constexpr char const kProgressPattern[] =
    R"(\[download\])" VLD_WS "+(" VLD_NUM "+)%" VLD_WS "+of" VLD_WS "+~?" VLD_WS "*(" VLD_NUM "+)([A-Za-z]+)(?:" VLD_WS
    "+at" VLD_WS "+(" VLD_NUM "+)([A-Za-z]+)/s)?";

// A decimal number as the progress line writes it; none for anything else. Digits beyond the range
// of a double read as infinity and are clamped later.
std::optional<double> parse_decimal(std::string_view s) {
    // The pattern lets any Unicode digit through but only ASCII ones are read here, so a line in
    // other digits still matches and its percentage and size fall back to 0.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!(c >= '0' && c <= '9') && c != '.') return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        bool nonzero = s.find_first_of("123456789") != std::string_view::npos;
        auto dot = s.find('.');
        auto int_part = s.substr(0, dot);
        // A huge integer part overflows; a long run of fraction digits only underflows to 0.
        return nonzero && int_part.find_first_of("123456789") != std::string_view::npos
                   ? std::numeric_limits<double>::infinity()
                   : 0.0;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

std::uint64_t clamp_to_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    // This bound is 2^64, as a double cannot hold the largest uint64 exactly. Converting a value
    // at or above it would be undefined; infinity is caught here too.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

// Bytes after the last newline wait in pending_: "ab" and then "c\nd" emit "abc" and keep "d" for
// the next call or finish. Waiting also joins a character split between two reads before it is
// decoded. Once kMaxPiece bytes are pending they are emitted without a newline, which bounds the
// buffer.
void LineReader::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(bytes);
            if (pending_.size() >= kMaxPiece) {
                emit_piece(pending_);
                pending_.clear();
            }
            return;
        }
        if (pending_.empty()) {
            emit_piece(bytes.substr(0, lf + 1));
        } else {
            pending_.append(bytes.substr(0, lf + 1));
            emit_piece(pending_);
            pending_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
}

void LineReader::finish() {
    if (!pending_.empty()) emit_piece(pending_);
    pending_.clear();
}

// A carriage return cuts as well, so progress redrawn on one terminal line arrives as separate
// lines. The empty part between CR and LF is dropped.
void LineReader::emit_piece(std::string_view piece) {
    std::string decoded = text::lossy_utf8(piece);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto cut = rest.find_first_of("\r\n");
        auto part = text::trim_unicode(rest.substr(0, cut));
        if (!part.empty()) on_line_(std::string(part));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
}

re2::RE2 const& ytdlp_progress_regex() {
    static re2::RE2 const re(kProgressPattern);
    return re;
}

re2::RE2 const& format_part_regex() {
    static re2::RE2 const re(R"(\.f\d+\.)");
    return re;
}

// A unit not listed counts as plain bytes. 1.5 gives 1536 with KiB and 1500 with KB.
std::uint64_t parse_size_with_unit(double value, std::string_view unit) {
    std::string u;
    for (char c : unit) u += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    double factor = 1;
    if (u == "KIB")
        factor = 1024.0;
    else if (u == "MIB")
        factor = 1048576.0;
    else if (u == "GIB")
        factor = 1073741824.0;
    else if (u == "TIB")
        factor = 1099511627776.0;
    else if (u == "KB")
        factor = 1e3;
    else if (u == "MB")
        factor = 1e6;
    else if (u == "GB")
        factor = 1e9;
    return clamp_to_u64(std::round(value * factor));
}

bool is_progress_line(std::string_view line) {
    return text::contains(line, "[download]") && text::contains(line, "%") && text::contains(line, " of ");
}

// "[download] 50.0% of ~10.00MiB at 2.00MiB/s" gives progress 0.5, total 10485760, downloaded
// 5242880, estimated true and speed 2097152. downloaded is worked out from the rounded percentage,
// so it moves in steps.
std::optional<ProgressUpdate> parse_progress_line(std::string_view line) {
    std::string pct, size, unit, speed, speed_unit;
    if (!re2::RE2::PartialMatch(line, ytdlp_progress_regex(), &pct, &size, &unit, &speed, &speed_unit))
        return std::nullopt;
    ProgressUpdate u;
    double p = parse_decimal(pct).value_or(0.0) / 100.0;
    // A percentage above 100 or beyond any range would make a progress the pages cannot draw.
    u.progress = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
    u.total = parse_size_with_unit(parse_decimal(size).value_or(0.0), unit);
    u.downloaded = clamp_to_u64(std::round(static_cast<double>(u.total) * u.progress));
    u.estimated = text::contains(line, "~");
    if (!speed.empty() && !speed_unit.empty()) {
        if (auto s = parse_decimal(speed)) u.speed = parse_size_with_unit(*s, speed_unit);
    }
    return u;
}

std::optional<std::string> captured_output_name(std::string_view line) {
    std::optional<std::string_view> path;
    if (auto at = line.find("Destination:"); at != std::string_view::npos) {
        path = line.substr(at + std::string_view("Destination:").size());
    } else if (auto m = line.find("Merging formats into \""); m != std::string_view::npos) {
        auto rest = line.substr(m + std::string_view("Merging formats into \"").size());
        auto close = rest.find('"');
        if (close == std::string_view::npos) return std::nullopt;
        path = rest.substr(0, close);
    } else if (text::contains(line, "has already been downloaded") && text::contains(line, "[download]")) {
        auto rest = text::trim_unicode(line.substr(line.find("[download]") + std::string_view("[download]").size()));
        auto end = rest.find(" has already been downloaded");
        if (end == std::string_view::npos) return std::nullopt;
        path = rest.substr(0, end);
    }
    if (!path) return std::nullopt;
    return file_name_from_output(*path);
}

bool is_merger_line(std::string_view line) { return text::contains(line, "[Merger]"); }

// Both kinds of slash separate folders, so C:\v\a.mp4 gives a.mp4. If no usable last part remains,
// as with "..", the path itself is kept. Outer white space and closing quotes go last.
std::string file_name_from_output(std::string_view path) {
    std::string slashed(path);
    for (auto& c : slashed)
        if (c == '\\') c = '/';
    std::string_view s = slashed;
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    auto slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    std::string name = (last.empty() || last == "." || last == "..") ? std::string(path) : std::string(last);
    std::string_view trimmed = text::trim_unicode(name);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

bool has_format_part(std::string_view name) { return re2::RE2::PartialMatch(name, format_part_regex()); }

void StreamProgress::on_line(std::string_view line) {
    // "[info] id: Downloading 1 format(s): 137+140": one stream per format joined by "+".
    constexpr std::string_view kFormats = " format(s): ";
    if (line.starts_with("[info]") && text::contains(line, ": Downloading ")) {
        if (auto at = line.find(kFormats); at != std::string_view::npos) {
            auto ids = line.substr(at + kFormats.size());
            std::size_t n = ids.empty() ? 0 : 1;
            for (char c : ids) n += (c == '+' || c == ',') ? 1 : 0;
            if (n > 0) expected_ = n;
        }
        return;
    }
    if (!line.starts_with("[download]")) return;
    bool begins = text::contains(line, "Destination:");
    if (!begins && text::contains(line, " has already been downloaded")) {
        // A fragment kept from an earlier run belongs to the stream under way.
        auto name = captured_output_name(line);
        begins = name && !text::contains(*name, ".part-Frag");
    }
    if (!begins) return;
    close_current();
    current_ = true;
    recompute();
}

void StreamProgress::on_progress(ProgressUpdate const& p) {
    if (!current_) current_ = true;
    current_total_ = p.total;
    current_done_ = std::min(p.downloaded, p.total);
    // received_ grows only above the stream's highest mark, and the first reading just sets that
    // mark. Readings of 100, 300, 250 and 400 add 0, 200, 0 and 100, so bytes already there at the
    // first reading are not counted.
    if (current_top_ && current_done_ > *current_top_) received_ += current_done_ - *current_top_;
    current_top_ = std::max(current_top_.value_or(0), current_done_);
    current_complete_ = p.progress >= 1.0 && !p.estimated;
    seen_total_ = true;
    recompute();
}

void StreamProgress::close_current() {
    if (!current_) return;
    ++finished_;
    // The full size is added, not current_done_, so a closed stream counts as whole even if its
    // last progress line stopped short.
    finished_bytes_ += current_total_;
    current_ = false;
    current_complete_ = false;
    current_total_ = 0;
    current_done_ = 0;
    current_top_.reset();
}

// Streams without a size yet are assumed to be as large as the average of the others. With two
// expected and the first at 100 bytes, the total is 200; when the second turns out to be 300, it
// becomes 400. 0 means that no size is known.
std::uint64_t StreamProgress::total() const {
    std::size_t started = finished_ + (current_ ? 1 : 0);
    std::size_t sized = finished_ + (current_total_ > 0 ? 1 : 0);
    std::uint64_t known = finished_bytes_ + current_total_;
    if (sized == 0) return 0;
    std::uint64_t average = known / sized;
    std::size_t unsized = std::max(expected_, started) - sized;
    return known + average * unsized;
}

void StreamProgress::recompute() {
    std::uint64_t done = finished_bytes_ + current_done_;
    auto all = total();
    // The maximum keeps the fraction from falling when the total grows: in that example it stays
    // at 0.5 after the first stream, although 100 of 400 is 0.25.
    if (all > 0) fraction_ = std::max(fraction_, std::min(1.0, static_cast<double>(done) / static_cast<double>(all)));
}

}  // namespace vld::video
