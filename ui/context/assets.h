#pragma once
// The page files compiled into the program: a table from path ("/renderer/index.html") to the file's
// Brotli-compressed bytes, the script hashes, and how one request of the app's scheme is answered.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace vld::ui {

struct AssetEntry {
    char const* key;
    unsigned char const* data;  // Brotli
    std::size_t size;
};

// The generated table.
extern AssetEntry const kEmbeddedAssets[];
extern std::size_t const kEmbeddedAssetCount;
extern char const* const kEmbeddedScriptHashes[];
extern std::size_t const kEmbeddedScriptHashCount;
extern unsigned char const* const kDefaultIconPng;
extern std::size_t const kDefaultIconPngSize;

class AssetTable {
public:
    AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes);
    // The table compiled into the program.
    static AssetTable embedded();

    bool contains(std::string_view key) const;
    // The decompressed bytes, freshly each time; none when the key is absent (or its data is broken).
    std::optional<std::string> get(std::string_view key) const;
    std::vector<std::string> keys() const;
    // "'sha256-…'" for every script, in ascending order.
    std::vector<std::string> const& script_hashes() const { return hashes_; }

private:
    AssetEntry const* find(std::string_view key) const;
    std::vector<AssetEntry> entries_;  // ascending by key
    std::vector<std::string> hashes_;
};

std::optional<std::string> brotli_decompress(std::span<unsigned char const> data);

// Percent escapes decoded; invalid UTF-8 in the result becomes replacement characters.
std::string percent_decode_lossy(std::string_view s);

// The content type of a file by its extension, with charset=utf-8 for text.
std::string content_type_for(std::string_view key);

struct ServedAsset {
    std::string key;  // the table key that answered
    std::string bytes;
    std::string content_type;
};

// One request of the app's scheme by its raw path: one trailing "/" dropped, escapes decoded, the
// empty path is "index.html"; then the path, path + ".html", path + "/index.html" and the root
// "index.html" are tried in turn. Fails with "asset not found" when even the root page is missing.
Result<ServedAsset> serve_asset(AssetTable const& table, std::string_view raw_path);

}  // namespace vld::ui
