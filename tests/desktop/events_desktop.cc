// Events from the host to the pages in the real program: every open page gets each event once and in
// the order the host sent them, through a slow listener, a reload, a window opened later and one
// that closes while events still come.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.h"

namespace vld::test {
namespace {

bool has(json const& r, char const* key) { return r.is_object() && r.contains(key); }

// The settings window saves 1..60 as its proxy user, each "settings:changed" event carrying the
// number. The main window listens slowly (events pile up for it while it works), reloads itself
// after 15, and once the settings window has closed itself, saves 61.
constexpr char const* kScenario = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (key) => { while (!localStorage.getItem(key)) await sleep(20); };
  if (label === 'main') {
    const load = Number(sessionStorage.getItem('load') || '0') + 1;
    sessionStorage.setItem('load', String(load));
    const seen = [];
    window.api.onSettingsChanged((s) => {
      const n = Number(s.proxyUser);
      seen.push(n);
      const busy = Date.now() + 40;
      while (Date.now() < busy) {}
      if (load === 1 && n === 15) {
        report({ main: 1, seen: seen.slice() });
        location.reload();
      }
      if (load === 2 && n === 60) {
        report({ main: 2, seen: seen.slice() });
        until('settingsGone').then(() => sleep(500)).then(() => window.api.saveSettings({ proxyUser: '61' }));
      }
      if (load === 2 && n === 61) report({ main: 3, last: n });
    });
    if (load === 1) window.api.openSettings();
    if (load === 2) localStorage.setItem('mainReloaded', '1');
  }
  if (label === 'settings') {
    const seen = [];
    window.api.onSettingsChanged((s) => { seen.push(Number(s.proxyUser)); });
    (async () => {
      for (let n = 1; n <= 60; n++) {
        if (n === 31) await until('mainReloaded');
        await window.api.saveSettings({ proxyUser: String(n) });
        await sleep(5);
      }
      while (seen[seen.length - 1] !== 60) await sleep(20);
      report({ settings: seen });
      localStorage.setItem('settingsGone', '1');
      window.api.settingsClose();
    })();
  }
)JS";

std::vector<int> numbers(json const& list) {
    std::vector<int> out;
    for (auto const& v : list) out.push_back(v.get<int>());
    return out;
}

std::vector<int> run(int from, int to) {
    std::vector<int> out;
    for (int n = from; n <= to; ++n) out.push_back(n);
    return out;
}

TEST_F(DesktopTest, EventsReachEveryPageOnceInOrderThroughReloadsAndClosedWindows) {
    set_scenario(kScenario);
    start_app({"--hidden"});

    auto settings = wait_report([](json const& r) { return has(r, "settings"); }, std::chrono::seconds(60));
    ASSERT_TRUE(settings) << app_log();
    EXPECT_EQ(numbers((*settings)["settings"]), run(1, 60));

    auto first = wait_report([](json const& r) { return r.value("main", 0) == 1; });
    ASSERT_TRUE(first);
    auto before = numbers((*first)["seen"]);
    EXPECT_EQ(before, run(1, 15));

    // What the page that left was sent is not sent again to the one that came; the rest comes whole.
    auto second = wait_report([](json const& r) { return r.value("main", 0) == 2; });
    ASSERT_TRUE(second);
    auto after = numbers((*second)["seen"]);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.front(), 15);
    EXPECT_LE(after.front(), 31);
    EXPECT_EQ(after, run(after.front(), 60));

    // The settings window has gone; the host still runs and sends on.
    auto last = wait_report([](json const& r) { return r.value("main", 0) == 3; });
    ASSERT_TRUE(last) << app_log();
    EXPECT_TRUE(app.running());
    for (auto const& r : reports()) EXPECT_FALSE(has(r, "scriptError")) << r.dump();
}

}  // namespace
}  // namespace vld::test
