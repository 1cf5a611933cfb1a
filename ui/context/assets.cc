#include "ui/context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "core/base/text.h"

namespace vld::ui {

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes)
    : entries_(std::move(entries)), hashes_(std::move(script_hashes)) {
    std::sort(entries_.begin(), entries_.end(), [](AssetEntry const& a, AssetEntry const& b) {
        return std::string_view(a.key) < std::string_view(b.key);
    });
    std::sort(hashes_.begin(), hashes_.end());
}

AssetTable AssetTable::embedded() {
    std::vector<AssetEntry> entries(kEmbeddedAssets, kEmbeddedAssets + kEmbeddedAssetCount);
    std::vector<std::string> hashes(kEmbeddedScriptHashes, kEmbeddedScriptHashes + kEmbeddedScriptHashCount);
    return AssetTable(std::move(entries), std::move(hashes));
}

AssetEntry const* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](AssetEntry const& e, std::string_view k) { return std::string_view(e.key) < k; });
    return it != entries_.end() && std::string_view(it->key) == key ? &*it : nullptr;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view key) const {
    auto const* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decompress({e->data, e->size});
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    for (auto const& e : entries_) out.emplace_back(e.key);
    return out;
}

std::optional<std::string> brotli_decompress(std::span<unsigned char const> data) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    size_t avail_in = data.size();
    uint8_t const* next_in = data.data();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buf[16384];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string percent_decode_lossy(std::string_view s) { return text::lossy_utf8(text::percent_decode_bytes(s)); }

std::string content_type_for(std::string_view key) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    auto dot = key.rfind('.');
    auto slash = key.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        auto ext = text::to_lower_ascii(key.substr(dot));
        for (auto const& r : rows)
            if (r.ext == ext) return std::string(r.type);
    }
    return "application/octet-stream";
}

Result<ServedAsset> serve_asset(AssetTable const& table, std::string_view raw_path) {
    std::string_view p = raw_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode_lossy(p);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);
    std::string const candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (auto const& key : candidates) {
        if (!table.contains(key)) continue;
        auto bytes = table.get(key);
        if (!bytes) return make_error("asset not found");
        return ServedAsset{key, std::move(*bytes), content_type_for(key)};
    }
    return make_error("asset not found");
}

}  // namespace vld::ui
