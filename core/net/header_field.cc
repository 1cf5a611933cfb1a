/*
 * Checks the bytes of a request header's name and value, so that neither can end its line early.
 */
#include "core/net/header_field.h"

namespace vld::net {

namespace {

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_header_name(std::string_view name) {
    // An empty name is refused, while an empty value passes below because its loop never runs.
    if (name.empty()) return false;
    for (char c : name)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_header_value(std::string_view value) {
    for (char c : value) {
        // Where char is signed, a byte such as 0xE4 would be negative and wrongly count as a
        // control.
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    }
    return true;
}

}  // namespace vld::net
