/*
 * Turns autostart on and off inside the sandbox and inspects the desktop entry that results. A
 * plain path is compared with the exact text of the file. Awkward paths are instead decoded again
 * with GLib through exec_argv, so the quoting is judged by the arguments a reader gets and not by
 * its spelling. Paths that are refused must leave no file behind.
 */
#include "platform/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace vld::platform {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public test::SandboxTest {
protected:
    fs::path entry() const { return sandbox.root() / "config" / "autostart" / "velodra.desktop"; }
};

// The program and arguments a desktop session takes from the entry: the string value unescaped, the
// "%%" field code made literal, then the command line split by its quoting rules.
std::vector<std::string> exec_argv(std::string const& text) {
    // Stays empty when the text does not load, has no Exec or does not parse, so such a failure
    // shows up as a mismatch in the caller's comparison.
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        if (exec) {
            std::string line;
            for (char const* p = exec; *p; ++p) {
                line += *p;
                // Skips the second percent of a pair: "/tmp/100%%/v%%%%" becomes "/tmp/100%/v%%".
                // A lone percent is copied as it is.
                if (p[0] == '%' && p[1] == '%') ++p;
            }
            gint argc = 0;
            gchar** argv = nullptr;
            if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
                for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
                g_strfreev(argv);
            }
            g_free(exec);
        }
    }
    g_key_file_free(kf);
    return out;
}

TEST_F(AutostartTest, WritesTheEntryAndRemovesItTwice) {
    ASSERT_TRUE(set_autostart(true, "/opt/velodra/velodra").ok());
    EXPECT_EQ(autostart_file_path(), entry());
    EXPECT_EQ(sandbox.read(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Velodra\n"
              "Exec=\"/opt/velodra/velodra\" --hidden\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(set_autostart(false, {}).ok());
    EXPECT_FALSE(fs::exists(entry()));
    // No entry exists by now, and turning autostart off must still succeed.
    EXPECT_TRUE(set_autostart(false, {}).ok());
}

TEST_F(AutostartTest, AwkwardPathsSurviveTheQuoting) {
    char const* const paths[] = {
        "/home/u/my apps/velodra", "/tmp/say \"hi\"/v",          "/tmp/$HOME/`id`/v", "/tmp/back\\slash\\\\two/v",
        "/tmp/100%/v%%",           "/tmp/tab\there/new\nline/v", "/tmp/中文/v",
    };
    for (auto p : paths) {
        SCOPED_TRACE(p);
        // Nothing is removed between rounds, so from the second path on this also checks that an
        // existing entry is replaced.
        ASSERT_TRUE(set_autostart(true, p).ok());
        auto argv = exec_argv(sandbox.read(entry()));
        EXPECT_EQ(argv, (std::vector<std::string>{p, "--hidden"}));
    }
}

TEST_F(AutostartTest, PathsThatCannotBeNamedLeaveNoEntry) {
    // The cases are an empty path, a relative one, and one with the byte 0xff, which cannot occur
    // in valid UTF-8.
    for (auto p : {"", "relative/velodra", "/tmp/bad\xff/v"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(set_autostart(true, p).ok());
        EXPECT_FALSE(fs::exists(entry()));
    }
}

}  // namespace
}  // namespace vld::platform
