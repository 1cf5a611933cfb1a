// settings_get and settings_save as the settings page calls them: merge, parse, write, apply,
// store and announce, or nothing at all.
#include <filesystem>

#include "core/settings/runtime_flags.h"
#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

// Follows a save through its effects: the answer, the stored record, the manager, the JSON file
// and the settings:changed event agree after a good call and stay untouched after a refused one.
// Tests of refused saves therefore make a good save first, copy the file and the record, clear the
// events and compare at the end. The fixture starts from parsed defaults with a fixed folder, so
// merged answers have known values to be checked against.
class SettingsCommandsTest : public CommandTest {
protected:
    SettingsCommandsTest() {
        // Parsing an empty object gives a record of defaults, among them the 8 connections that a
        // partial save must hand back unchanged.
        auto parsed = settings::parse_settings("{}");
        settings_value() = *parsed;
        settings_value().default_dir = "/srv/dl";
    }
    std::filesystem::path file() const { return sandbox.data_dir() / "settings.json"; }
};

TEST_F(SettingsCommandsTest, GetAnswersKeysInByteOrder) {
    // This extra key brings the eighteen settings to 19. Its capital Z is byte 0x5A and small
    // letters start at 0x61, so in byte order it has to lead.
    settings_value().extra["Zed"] = 1;
    auto v = ok("settings_get");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 19u);
    auto text = v.dump();
    std::vector<std::string> keys;
    for (auto const& [k, _] : v.items()) keys.push_back(k);
    std::size_t last = 0;
    for (auto const& k : keys) {
        auto at = text.find("\"" + k + "\":");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last) << k;
        last = at;
    }
    EXPECT_EQ(keys.front(), "Zed");  // capitals sort first
    EXPECT_EQ(v.at("defaultDir"), "/srv/dl");
}

TEST_F(SettingsCommandsTest, PartialSaveMergesWritesAppliesAndAnnounces) {
    // zeta and alpha are no known settings and are kept as extra keys. Whatever is not sent, such
    // as defaultDir, comes from the stored record, as a save merges and does not replace.
    auto answer = ok("settings_save", R"({"settings": {"maxConcurrent": 5, "hfToken": "secret-token", "zeta": 1,
                                                       "alpha": {"list": []}}})");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("maxConcurrent"), 5);
    EXPECT_EQ(answer.at("defaultDir"), "/srv/dl");
    EXPECT_EQ(answer.at("defaultConnections"), 8);
    EXPECT_EQ(answer.at("hfToken"), "secret-token");
    EXPECT_EQ(answer.at("alpha"), json::parse(R"({"list": []})"));

    auto changed = app->events_named("settings:changed");
    ASSERT_EQ(changed.size(), 1u);
    // The event carries the whole merged record, not just the members that were sent.
    EXPECT_EQ(changed[0].payload, answer);
    EXPECT_EQ(state.settings->copy().max_concurrent, 5u);
    EXPECT_EQ(mgr->max_concurrent(), 5u);

    // The file: every key, extra keys after the eighteen, secrets never in the clear.
    auto text = sandbox.read(file());
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_NE(text.find("\"maxConcurrent\": 5"), std::string::npos);
    // alpha was sent after zeta but must be written before it, so extra keys are sorted and not
    // kept in the order of arrival.
    auto usage = text.find("\"usageStats\"");
    auto alpha = text.find("\"alpha\"");
    auto zeta = text.find("\"zeta\"");
    ASSERT_NE(usage, std::string::npos);
    EXPECT_LT(usage, alpha);
    EXPECT_LT(alpha, zeta);
    EXPECT_NE(text.find("\"list\": []"), std::string::npos);

    // Extra keys stay with the record through the next save.
    auto again = ok("settings_save", R"({"settings": {"lang": "en"}})");
    EXPECT_EQ(again.at("zeta"), 1);
    EXPECT_EQ(again.at("maxConcurrent"), 5);
    EXPECT_NE(sandbox.read(file()).find("\"zeta\": 1"), std::string::npos);
}

TEST_F(SettingsCommandsTest, WrongTypeChangesNothing) {
    ok("settings_save", R"({"settings": {"maxConcurrent": 4}})");
    auto before_file = sandbox.read(file());
    auto before = state.settings->copy();
    app->clear_events();
    // The last row sends usageStats false beside a bad maxRateKB. If values were applied one by
    // one, this flag would already be off when the bad one is met, so it has to be on beforehand.
    settings::set_usage_stats_enabled(true);

    struct Row {
        char const* settings;
    };
    // 2147483648 is one past the largest signed 32-bit number. proxyPort is a text setting and
    // refuses the number 8080, and null does not stand for a default.
    Row const rows[] = {{R"({"maxConcurrent": "5"})"}, {R"({"maxConcurrent": -1})"},
                        {R"({"proxyPort": 8080})"},    {R"({"hfConnectionCap": 2147483648})"},
                        {R"({"lang": null})"},         {R"({"usageStats": false, "maxRateKB": 1.5})"}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.settings);
        auto text = rejected("settings_save", std::string(R"({"settings": )") + r.settings + "}");
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(sandbox.read(file()), before_file);
    EXPECT_EQ(state.settings->copy(), before);
    EXPECT_EQ(mgr->max_concurrent(), 4u);
    EXPECT_TRUE(settings::usage_stats_enabled());
    EXPECT_TRUE(app->events().empty());
    // The argument itself must be there.
    rejected("settings_save", "{}");
}

// A proxy that is on and could not be used is refused with the reason; one that is off may hold
// anything, so a page that saves other settings is never held up by what is stored.
TEST_F(SettingsCommandsTest, AProxyThatCannotBeUsedIsRefused) {
    ok("settings_save", R"({"settings": {"maxConcurrent": 4}})");
    auto before_file = sandbox.read(file());
    auto before = state.settings->copy();
    app->clear_events();
    struct Row {
        char const* host;
        char const* port;
        char const* want;
    };
    // With host and port both empty the host is what gets reported, so it is checked first. Ports
    // 0 and 65536 lie just outside the range 1 to 65535. Blanks at the end of a host, U+00A0
    // included, are refused and not trimmed. "[::1" lacks its closing bracket and "[::1]x" has
    // text after it.
    Row const rows[] = {
        {"127.0.0.1", "", "代理端口必须是 1 到 65535 之间的整数"},
        {"127.0.0.1", "0", "代理端口必须是 1 到 65535 之间的整数"},
        {"127.0.0.1", "65536", "代理端口必须是 1 到 65535 之间的整数"},
        {"127.0.0.1", "1080.5", "代理端口必须是 1 到 65535 之间的整数"},
        {"127.0.0.1", "abc", "代理端口必须是 1 到 65535 之间的整数"},
        {"proxy lan", "1080", "代理地址不能包含空格"},
        {"proxy.lan ", "1080", "代理地址不能包含空格"},
        {"proxy.lan/x", "1080", "代理地址不能包含“/”"},
        {"socks5://proxy.lan", "1080", "代理地址只填主机名或 IP，不要带 http:// 等前缀"},
        {"user@proxy.lan", "1080", "代理地址无效：user@proxy.lan"},
        {"", "1080", "请填写代理地址"},
        {"", "", "请填写代理地址"},
        {"proxy\u3000lan", "1080", "代理地址不能包含空格"},
        {"proxy.lan\u00a0", "1080", "代理地址不能包含空格"},
        {"127.0.0.1:1080", "1080", "代理地址不要带端口，端口请填在端口一栏"},
        {"socks5:h", "1080", "代理地址无效：socks5:h"},
        {"[::1", "1080", "代理地址无效：[::1"},
        {"[::1]x", "1080", "代理地址无效：[::1]x"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(std::string(r.host) + " / " + r.port);
        json given = {{"proxyEnabled", true}, {"proxyHost", r.host}, {"proxyPort", r.port}};
        EXPECT_EQ(rejected("settings_save", json{{"settings", given}}.dump()), r.want);
    }
    EXPECT_EQ(sandbox.read(file()), before_file);
    EXPECT_EQ(state.settings->copy(), before);
    EXPECT_TRUE(app->events().empty());

    // This leaves an unusable host and port in the record. The next save may still turn the proxy
    // on because it brings new values for both.
    ok("settings_save", R"({"settings": {"proxyEnabled": false, "proxyHost": "a b/c", "proxyPort": "x"}})");
    EXPECT_EQ(state.settings->copy().proxy_port, "x");
    auto good =
        ok("settings_save",
           R"({"settings": {"proxyEnabled": true, "proxyHost": "::1", "proxyPort": "1080", "proxyType": "socks"}})");
    EXPECT_EQ(good["proxyHost"], "::1");  // stored as typed
    // The manager's form puts brackets around the IPv6 address, so that its colons are not mixed
    // up with the one before the port. The type "socks" becomes the scheme socks5.
    EXPECT_EQ(mgr->proxy(), "socks5://[::1]:1080");
}

TEST_F(SettingsCommandsTest, NullOrNoObjectSavesTheCurrentRecordAgain) {
    EXPECT_FALSE(std::filesystem::exists(file()));
    auto before = ok("settings_get");
    // Each of these values is present but holds no members to merge. Leaving out the settings
    // member altogether is refused instead.
    for (auto given : {"null", "\"text\"", "[1, 2]"}) {
        SCOPED_TRACE(given);
        // Removing the file in each round makes its return proof of a new write, although the
        // record itself has not changed.
        std::filesystem::remove(file());
        app->clear_events();
        auto answer = ok("settings_save", std::string(R"({"settings": )") + given + "}");
        EXPECT_EQ(answer, before);
        EXPECT_TRUE(std::filesystem::exists(file()));
        ASSERT_EQ(app->events_named("settings:changed").size(), 1u);
    }
}

TEST_F(SettingsCommandsTest, EmptyDefaultFolderMeansTheDownloadsFolder) {
    ok("settings_save", R"({"settings": {"defaultDir": ""}})");
    EXPECT_EQ(ok("default_download_dir"), sandbox.downloads().string());
    // The empty text is stored as it is; the downloads folder is filled in only when the default
    // folder is asked for.
    EXPECT_EQ(ok("settings_get").at("defaultDir"), "");
}

}  // namespace
}  // namespace vld::test
