#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vld::codec {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; none for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(std::string_view bytes);
std::string random_bytes(std::size_t n);

}  // namespace vld::codec
