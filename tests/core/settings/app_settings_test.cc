#include "core/settings/app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/secret_store.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/odd_files.h"
#include "tests/support/sandbox.h"

namespace vld::settings {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        env.set("VELODRA_NO_SECRET_SERVICE", "1");
        env.unset("LC_ALL");
        env.unset("LC_MESSAGES");
        env.unset("LANG");
    }
    test::Sandbox sandbox;
    test::ScopedEnv env;
};

unsigned mode_of(fs::path const& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string const kDefaultsWithEnglish = R"({
  "defaultConnections": 8,
  "maxConcurrent": 3,
  "maxRateKB": 0,
  "hfConnectionCap": 4,
  "hfToken": "",
  "defaultDir": "",
  "showProgressOnStart": true,
  "autoLaunch": false,
  "askVideoQuality": true,
  "lang": "en",
  "proxyEnabled": false,
  "proxyType": "http",
  "proxyHost": "",
  "proxyPort": "",
  "proxyUser": "",
  "proxyPass": "",
  "cookieBrowser": "",
  "usageStats": true
})";

TEST_F(SettingsTest, OneKeyYieldsDefaultsAndWritesAllEighteen) {
    auto r = parse_settings(R"({"lang":"en"})");
    ASSERT_TRUE(r.ok()) << r.error();
    AppSettings want;
    want.lang = "en";
    EXPECT_EQ(*r, want);
    EXPECT_EQ(settings_file_text(*r), kDefaultsWithEnglish);
}

TEST_F(SettingsTest, AcceptsEveryTypeWithinItsWidth) {
    auto r = parse_settings(R"({"defaultConnections":4294967295,"maxConcurrent":0,
        "maxRateKB":18446744073709551615,"hfConnectionCap":-2147483648,"hfToken":"t","defaultDir":"/d",
        "showProgressOnStart":false,"autoLaunch":true,"askVideoQuality":false,"lang":"zh-TW",
        "proxyEnabled":true,"proxyType":"socks","proxyHost":"h","proxyPort":"1080","proxyUser":"u",
        "proxyPass":"p","cookieBrowser":" firefox ","usageStats":false})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->default_connections, 4294967295u);
    EXPECT_EQ(r->max_concurrent, 0u);  // the clamp belongs to applying
    EXPECT_EQ(r->max_rate_kb, 18446744073709551615ull);
    EXPECT_EQ(r->hf_connection_cap, -2147483648ll);
    EXPECT_EQ(r->proxy_type, "socks");
    EXPECT_EQ(r->cookie_browser, " firefox ");
    EXPECT_TRUE(r->auto_launch);
    EXPECT_FALSE(r->usage_stats);
    EXPECT_TRUE(r->extra.empty());
    // What is written reads back as the same record, secrets included.
    auto again = parse_settings(settings_file_text(*r));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *r);
}

TEST_F(SettingsTest, RefusesWrongTypesWidthsAndShapes) {
    struct Row {
        char const* text;
        char const* names;  // a word the error must carry, "" for any error
    };
    std::string deep = R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    Row const rows[] = {
        {R"({"maxConcurrent":-1})", "maxConcurrent"},
        {R"({"maxConcurrent":1.5})", "maxConcurrent"},
        {R"({"maxConcurrent":1.0})", "maxConcurrent"},
        {R"({"maxConcurrent":1e2})", "maxConcurrent"},
        {R"({"maxConcurrent":4294967296})", "maxConcurrent"},
        {R"({"maxRateKB":-1})", "maxRateKB"},
        {R"({"maxRateKB":18446744073709551616})", "maxRateKB"},
        {R"({"hfConnectionCap":2147483648})", "hfConnectionCap"},
        {R"({"hfConnectionCap":-2147483649})", "hfConnectionCap"},
        {R"({"defaultConnections":"8"})", "defaultConnections"},
        {R"({"proxyPort":8080})", "proxyPort"},
        {R"({"lang":null})", "lang"},
        {R"({"hfToken":1})", "hfToken"},
        {R"({"autoLaunch":1})", "autoLaunch"},
        {R"({"lang":"en","x":1,"lang":"zh-CN"})", "lang"},
        {R"({"lang":"en"} {"lang":"en"})", ""},
        {R"({"lang":"en"} x)", ""},
        {R"([{"lang":"en"}])", ""},
        {R"("settings")", ""},
        {"", ""},
        {deep.c_str(), ""},  // 129 levels with the outer object
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = parse_settings(row.text);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find(row.names), std::string::npos) << r.error();
    }
    std::string deepest_allowed = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_TRUE(parse_settings(deepest_allowed).ok());
}

TEST_F(SettingsTest, CarriesExtraKeysInOrderWithExactBytes) {
    auto r = parse_settings(R"({"zeta":1,"alpha":{"k":[]},"zeta":2,"usageStats":true})");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->extra.size(), 2u);
    EXPECT_EQ(r->extra.at("zeta"), 2);  // the later of two wins
    auto text = settings_file_text(*r);
    std::string tail = "  \"usageStats\": true,\n  \"alpha\": {\n    \"k\": []\n  },\n  \"zeta\": 2\n}";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    auto j = settings_to_json(*r);
    EXPECT_EQ(j.size(), 20u);
    EXPECT_EQ(j["alpha"], json::parse(R"({"k":[]})"));
    EXPECT_EQ(j.begin().key(), "alpha");  // the pages get ascending keys
}

TEST_F(SettingsTest, SealsSecretsInTheFileAndReadsPlainOnes) {
    auto r = parse_settings(R"({"proxyPass":"hunter2","hfToken":"hf_abc"})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->proxy_pass, "hunter2");
    EXPECT_EQ(settings_to_json(*r)["proxyPass"], "hunter2");

    save_settings_json(*r);
    auto text = sandbox.read(settings_file_path());
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("hf_abc"), std::string::npos);
    auto j = json::parse(text);
    EXPECT_TRUE(platform::is_sealed(j["proxyPass"].get<std::string>()));
    EXPECT_TRUE(platform::is_sealed(j["hfToken"].get<std::string>()));
    auto back = parse_settings(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->proxy_pass, "hunter2");
    EXPECT_EQ(back->hf_token, "hf_abc");
    EXPECT_EQ(mode_of(settings_file_path()), 0600u);
    EXPECT_EQ(mode_of(data_dir()), 0700u);
}

TEST_F(SettingsTest, SecretSealedUnderAnotherKeyReadsEmpty) {
    std::string foreign;
    {
        test::Sandbox other;  // another user's key folder
        foreign = platform::seal_secret("secret");
        ASSERT_TRUE(platform::is_sealed(foreign));
    }
    auto r = parse_settings(R"({"proxyPass":")" + foreign + R"(","proxyUser":"u"})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->proxy_pass, "");
    EXPECT_EQ(r->proxy_user, "u");
}

TEST_F(SettingsTest, DataFolderFollowsTheConfigHome) {
    EXPECT_EQ(data_dir(), sandbox.data_dir());
    EXPECT_EQ(settings_file_path(), sandbox.data_dir() / "settings.json");
}

TEST_F(SettingsTest, FirstRunWritesLanguageAndDownloadsFolder) {
    env.set("LANG", "zh_HK.UTF-8");
    auto s = load_settings();
    EXPECT_EQ(s.lang, "zh-TW");
    EXPECT_EQ(s.default_dir, sandbox.downloads().string());
    auto text = sandbox.read(settings_file_path());
    auto j = json::parse(text);
    EXPECT_EQ(j["lang"], "zh-TW");
    EXPECT_EQ(j["defaultDir"], sandbox.downloads().string());
    EXPECT_EQ(mode_of(settings_file_path()), 0600u);
    EXPECT_EQ(mode_of(sandbox.data_dir()), 0700u);
    // Nothing is left behind from the write.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(sandbox.data_dir())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, LocaleVariablesAreTakenInOrder) {
    env.set("LANG", "zh_CN.UTF-8");
    env.set("LC_MESSAGES", "en_US.UTF-8");
    env.set("LC_ALL", "");  // empty counts as unset
    EXPECT_EQ(load_settings().lang, "en");
}

TEST_F(SettingsTest, ExistingFilesAreNeverRewrittenAtStart) {
    struct Row {
        char const* name;
        std::string text;
        std::string lang;  // what the record carries
    };
    Row const rows[] = {
        {"empty folder", R"({"defaultDir":"","lang":"en"})", "en"},
        {"bad number", R"({"maxConcurrent":-1,"lang":"en"})", "zh-CN"},
        {"trailing text", R"({"lang":"en"} {})", "zh-CN"},
        {"not UTF-8", "{\"lang\":\"en\",\"x\":\"\xff\"}", "zh-CN"},
        {"empty file", "", "zh-CN"},
    };
    env.set("LANG", "en_US.UTF-8");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        sandbox.write(settings_file_path(), row.text);
        auto s = load_settings();
        EXPECT_EQ(s.lang, row.lang);
        EXPECT_EQ(s.max_concurrent, 3u);
        EXPECT_EQ(s.default_dir, sandbox.downloads().string());
        EXPECT_EQ(sandbox.read(settings_file_path()), row.text);
    }
    // The next save writes the folder that was filled in.
    sandbox.write(settings_file_path(), R"({"defaultDir":""})");
    save_settings_json(load_settings());
    EXPECT_EQ(json::parse(sandbox.read(settings_file_path()))["defaultDir"], sandbox.downloads().string());
}

TEST_F(SettingsTest, SaveReplacesTheFileAndTightensAnOpenFolder) {
    fs::create_directories(sandbox.data_dir());
    fs::permissions(sandbox.data_dir(), fs::perms(0755), fs::perm_options::replace);
    sandbox.write(settings_file_path(), "old");
    fs::permissions(settings_file_path(), fs::perms(0644), fs::perm_options::replace);
    AppSettings s;
    s.lang = "en";
    save_settings_json(s);
    EXPECT_EQ(sandbox.read(settings_file_path()), kDefaultsWithEnglish);
    EXPECT_EQ(mode_of(settings_file_path()), 0600u);
    EXPECT_EQ(mode_of(sandbox.data_dir()), 0700u);
}

TEST(LangFromLocale, FollowsTheFirstRunTable) {
    struct Row {
        char const* locale;
        char const* lang;
    };
    Row const rows[] = {
        {"zh-CN", "zh-CN"},       {"zh_CN.UTF-8", "zh-CN"}, {"zh", "zh-CN"},    {"zh-Hant-TW", "zh-TW"},
        {"zh_HK.UTF-8", "zh-TW"}, {"ZH_TW", "zh-TW"},       {"zh_MO", "zh-TW"}, {"zh-Hans-SG", "zh-CN"},
        {"en-US", "en"},          {"ja-JP", "en"},          {"C.UTF-8", "en"},  {"", "zh-CN"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.locale);
        EXPECT_EQ(lang_from_locale(r.locale), r.lang);
    }
}

TEST_F(SettingsTest, OnlyARegularFileIsReadAndTheRestIsLeftAlone) {
    std::filesystem::create_directories(settings_file_path().parent_path());
    for (auto odd : test::kOddities) {
        SCOPED_TRACE(test::oddity_name(odd));
        test::make_odd(settings_file_path(), odd, R"({"lang":"en","maxConcurrent":7})");
        auto before = std::filesystem::symlink_status(settings_file_path()).type();
        AppSettings s;
        EXPECT_TRUE(test::returns_promptly([&] { s = load_settings(); }, settings_file_path()));
        EXPECT_EQ(s.lang, "zh-CN");
        EXPECT_EQ(s.max_concurrent, 3u);
        // Not a first run: whatever stands there stays until the settings window saves.
        EXPECT_EQ(std::filesystem::symlink_status(settings_file_path()).type(), before);
    }
}

}  // namespace
}  // namespace vld::settings
