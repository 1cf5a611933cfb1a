#include <gtest/gtest.h>

#include "core/base/codec.h"
#include "ui/context/assets.h"

namespace vld::ui {
namespace {

TEST(AssetLookup, EveryPathForm) {
    auto table = AssetTable::embedded();
    struct Row {
        std::string raw_path;
        std::string key;
    };
    Row const rows[] = {
        {"/renderer/index.html", "/renderer/index.html"},
        {"/renderer/settings", "/renderer/settings.html"},  // ".html" added
        {"/renderer/", "/renderer/index.html"},             // "/" dropped, "/index.html" added
        {"/renderer", "/renderer/index.html"},
        {"/", "/index.html"},  // empty path
        {"", "/index.html"},
        {"/renderer/setings.html", "/index.html"},  // misspelt: the root test page
        {"/nothing/at/all", "/index.html"},
        {"/renderer/%62ridge.js", "/renderer/bridge.js"},  // escapes decoded
        {"/renderer/%ZZ", "/index.html"},
        {"/renderer/%FF.html", "/index.html"},  // invalid UTF-8, replaced, then absent
        {"/renderer/bridge.js/", "/renderer/bridge.js"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.raw_path);
        auto got = serve_asset(table, r.raw_path);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->key, r.key);
        EXPECT_EQ(got->bytes, table.get(r.key).value());
    }
}

TEST(AssetLookup, WithoutTheRootPageAnUnknownPathFails) {
    auto embedded = AssetTable::embedded();
    std::vector<AssetEntry> entries;
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i)
        if (std::string_view(kEmbeddedAssets[i].key) == "/renderer/bridge.js") entries.push_back(kEmbeddedAssets[i]);
    AssetTable table(entries, {});
    EXPECT_TRUE(serve_asset(table, "/renderer/bridge.js").ok());
    auto missing = serve_asset(table, "/renderer/index.html");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "asset not found");
}

TEST(AssetLookup, ContentTypes) {
    struct Row {
        std::string key, type;
    };
    Row const rows[] = {
        {"/a.html", "text/html; charset=utf-8"},
        {"/a.js", "text/javascript; charset=utf-8"},
        {"/a.css", "text/css; charset=utf-8"},
        {"/a.png", "image/png"},
        {"/a.PNG", "image/png"},
        {"/a.json", "application/json; charset=utf-8"},
        {"/a.svg", "image/svg+xml; charset=utf-8"},
        {"/x.d/a", "application/octet-stream"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(content_type_for(r.key), r.type);
    }
}

TEST(AssetTableTest, ScriptHashesMatchTheirContent) {
    auto table = AssetTable::embedded();
    std::vector<std::string> want;
    for (auto const& key : table.keys()) {
        if (!key.ends_with(".js")) continue;
        auto hex = codec::sha256_hex(table.get(key).value());
        std::string raw;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        want.push_back("'sha256-" + codec::base64_encode(raw) + "'");
    }
    std::sort(want.begin(), want.end());
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(table.script_hashes(), want);
}

TEST(AssetTableTest, HoldsThePagesOfEveryWindow) {
    auto table = AssetTable::embedded();
    for (auto key :
         {"/index.html", "/renderer/index.html", "/renderer/bridge.js", "/renderer/newdownload.html",
          "/renderer/quality.html", "/renderer/progress.html", "/renderer/settings.html", "/renderer/dialog.html"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(table.contains(key));
    }
    EXPECT_FALSE(table.contains("/context/context.cc"));
}

}  // namespace
}  // namespace vld::ui
