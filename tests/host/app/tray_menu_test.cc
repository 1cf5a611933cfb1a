/*
 * Checks what the tray does to the app: the menu's fixed items, the action behind each id, and
 * which pointer events on the icon bring up the main window. Each test calls the tray functions
 * directly on the fixture's state and reads the result from the fake app's records, the prefill
 * store or the saved task list.
 */
#include "host/app/tray_menu.h"

#include <gtest/gtest.h>

#include "tests/host/commands/command_fixture.h"

namespace vld::test {
namespace {

class TrayTest : public CommandTest {
protected:
    TrayTest() {
        app->add_window("main");
        state.on_top_hold = std::chrono::milliseconds(1);
    }
    // Looks through everything recorded so far, so once true it stays true; a check for "not
    // shown" has to come before the first show.
    bool main_shown() const {
        for (auto const& op : app->window_ops_for("main"))
            if (op.op == "show") return true;
        return false;
    }
};

TEST_F(TrayTest, MenuItemsInOrder) {
    auto items = host::tray_menu_items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, "show");
    EXPECT_EQ(items[0].text, "显示主窗口");
    EXPECT_EQ(items[1].id, "add");
    EXPECT_EQ(items[1].text, "新建下载");
    EXPECT_EQ(items[2].id, "");  // the separator
    EXPECT_EQ(items[3].id, "quit");
    EXPECT_EQ(items[3].text, "退出");
    EXPECT_EQ(host::kTrayId, "vld-tray");
    EXPECT_EQ(host::kTrayTooltip, "Velodra Download Manager");
}

// Ids match exactly: a capital letter or a trailing space makes an id unknown, and an unknown id
// does nothing.
TEST_F(TrayTest, ShowAndUnknownIds) {
    host::on_tray_menu(state, "Show");
    host::on_tray_menu(state, "show ");
    EXPECT_FALSE(main_shown());
    host::on_tray_menu(state, "show");
    EXPECT_TRUE(main_shown());
    EXPECT_FALSE(app->exit_code());
}

TEST_F(TrayTest, AddOpensANewDownloadWindowWithTheDefaultsOfTheMoment) {
    settings_value().default_connections = 5;
    settings_value().default_dir = "";
    host::on_tray_menu(state, "add");
    // Waiting here keeps the change to 7 from reaching the first window. Its prefill must still
    // say 5 afterwards, so the values are fixed at the click.
    ASSERT_TRUE(app->wait([](auto const& a) { return a.built().size() == 1; }));
    settings_value().default_connections = 7;
    host::on_tray_menu(state, "add");
    ASSERT_TRUE(app->wait([](auto const& a) { return a.built().size() == 2; }));
    auto built = app->built();
    ASSERT_NE(built[0].label, built[1].label);
    EXPECT_EQ(state.prefills->take(built[0].label), (json{{"connections", 5}, {"dir", ""}}));
    EXPECT_EQ(state.prefills->take(built[1].label), (json{{"connections", 7}, {"dir", ""}}));
}

TEST_F(TrayTest, QuitSavesTheListThenExitsZero) {
    connect_app();
    // Starts paused, so nothing connects to the address; the task only has to show up in the saved
    // list.
    mgr->add_http({.url = "http://127.0.0.1:9/x.bin", .dir = sandbox.downloads().string(), .start_paused = true});
    host::on_tray_menu(state, "quit");
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_NE(tasks_file().find("x.bin"), std::string::npos);
}

TEST_F(TrayTest, OnlyALeftReleaseShowsTheMainWindow) {
    using E = host::TrayPointerEvent;
    struct Row {
        char const* name;
        E event;
        bool shows;
    };
    // Enter, move and leave also carry the left button and true, so the kind alone must rule them
    // out.
    Row const rows[] = {
        {"left press", {E::Kind::click, E::Button::left, false}, false},
        {"right release", {E::Kind::click, E::Button::right, true}, false},
        {"middle release", {E::Kind::click, E::Button::middle, true}, false},
        {"double click", {E::Kind::double_click, E::Button::left, true}, false},
        {"enter", {E::Kind::enter, E::Button::left, true}, false},
        {"move", {E::Kind::move, E::Button::left, true}, false},
        {"leave", {E::Kind::leave, E::Button::left, true}, false},
        {"left release", {E::Kind::click, E::Button::left, true}, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Records pile up from row to row, so growth is compared. A row that shows nothing must
        // add no window operation of any sort.
        auto before = app->window_ops_for("main").size();
        host::on_tray_icon(state, r.event);
        EXPECT_EQ(app->window_ops_for("main").size() > before, r.shows);
    }
}

}  // namespace
}  // namespace vld::test
