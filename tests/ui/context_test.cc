#include "ui/context/context.h"

#include <gtest/gtest.h>

namespace vld::ui {
namespace {

TEST(Context, IdentityAndMainWindow) {
    auto ctx = build_context(AssetTable::embedded());
    EXPECT_EQ(ctx.identity.product_name, "Velodra");
    EXPECT_EQ(ctx.identity.version_text, "5.0.2");
    EXPECT_EQ(ctx.identity.version.major, 5u);
    EXPECT_EQ(ctx.identity.version.minor, 0u);
    EXPECT_EQ(ctx.identity.version.patch, 2u);
    EXPECT_EQ(ctx.identity.identifier, "com.corvane.velodra");
    auto const& m = ctx.main_window;
    EXPECT_EQ(m.label, "main");
    EXPECT_EQ(m.page, "renderer/index.html");
    EXPECT_EQ(m.title, "Velodra  ·  （corvane.com）");
    EXPECT_EQ(std::pair(m.width, m.height), std::pair(980, 640));
    EXPECT_EQ(std::pair(m.min_width, m.min_height), std::pair(760, 520));
    EXPECT_FALSE(m.visible);
    EXPECT_FALSE(m.decorations);
    EXPECT_FALSE(m.centered);
    ASSERT_TRUE(ctx.default_icon_png);
    EXPECT_EQ(ctx.default_icon_png->substr(1, 3), "PNG");
}

TEST(Context, SemVer) {
    EXPECT_TRUE(parse_semver("5.0.2"));
    EXPECT_TRUE(parse_semver("1.0.0-rc.1+build.5"));
    for (auto bad : {"5.0", "5.0.2.1", "05.0.2", "5.0.x", "", "1.0.0-", "1.0.0-01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad));
    }
}

TEST(Context, AccessRulesByLabel) {
    auto rules = build_context(AssetTable::embedded()).access;
    struct Row {
        std::string label;
        bool allowed;
    };
    Row const rows[] = {
        {"main", true},           {"quality", true},     {"settings", true},     {"newdownload-", true},
        {"newdownload-17", true}, {"progress-42", true}, {"dialog-about", true}, {"mainx", false},
        {"settings2", false},     {"xmain", false},      {"Main", false},        {"", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(rules.window_may(r.label, "window.close"), r.allowed);
        EXPECT_EQ(rules.window_may(r.label, "dialog.message"), r.allowed);
    }
    EXPECT_FALSE(rules.window_may("main", "clipboard.read"));
}

TEST(Context, OpenerTakesWebMailAndPhoneOnly) {
    auto rules = build_context(AssetTable::embedded()).access;
    for (auto ok : {"http://a.test/", "https://a.test/x?y", "mailto:a@b.test", "tel:+123"})
        EXPECT_TRUE(rules.opener_allows(ok)) << ok;
    for (auto no : {"ftp://a.test/", "file:///etc/passwd", "HTTP://a.test/", "javascript:alert(1)", " https://a"})
        EXPECT_FALSE(rules.opener_allows(no)) << no;
}

TEST(Context, GlobMatchesWholeLabels) {
    EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("a*b", "aXXbY"));
    EXPECT_TRUE(glob_match("a**", "a"));
}

}  // namespace
}  // namespace vld::ui
