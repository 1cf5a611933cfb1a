#pragma once
// Secrets at rest: sealed with AES-256-GCM under a per-user key (from the Secret Service when one
// answers, else a 0600 key file in $XDG_DATA_HOME/velodra/). The sealed text carries a fixed prefix so
// a reader tells it from a plain value of an older file.
#include <optional>
#include <string>
#include <string_view>

namespace vld::platform {

inline constexpr std::string_view kSealedPrefix = "vldsealed:v1:";

bool is_sealed(std::string_view text);
// "" stays "" (an empty secret is written as the empty string).
std::string seal_secret(std::string_view plain);
// Plain text of a sealed value; none when it cannot be opened (another user's or machine's key, damage).
std::optional<std::string> unseal_secret(std::string_view sealed);
// A stored value: sealed values are opened ("" when that fails), plain values are taken unchanged.
std::string read_secret(std::string_view stored);

}  // namespace vld::platform
