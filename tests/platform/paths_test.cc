/*
 * Checks how the platform folders, the locale name and the program path are derived from
 * environment variables and the user-dirs.dirs file. The tests change variables through env, call
 * the lookup again in the same process and expect the new value, so a lookup that kept its first
 * answer would fail here. Expected paths are built from the sandbox root.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "tests/platform/scoped_env.h"
#include "tests/support/sandbox.h"

namespace vld::platform {
namespace {

namespace fs = std::filesystem;

class PathsTest : public test::SandboxTest {
protected:
    fs::path home() const { return sandbox.root() / "home"; }
    // A member of the derived fixture, so it is destroyed before the base part and its variables
    // are put back while the sandbox still exists.
    test::ScopedEnv env;
};

TEST_F(PathsTest, DownloadFolderFromUserDirsThenEnvironmentThenHome) {
    struct Row {
        char const* name;
        char const* user_dirs;  // nullptr: no user-dirs.dirs
        bool env_set;
        fs::path want;  // relative paths are below home
    };
    // With the variable set, a want of "env" shows that the file gave no usable folder and the
    // lookup moved on to the environment.
    Row const rows[] = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", true, "Dl"},
        {"absolute, trailing slash", "XDG_DOWNLOAD_DIR=\"/srv/dl/\"\n", true, "/srv/dl"},
        {"blanks around", "  \tXDG_DOWNLOAD_DIR = \"$HOME\"", true, ""},
        {"last line wins", "# xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b c\"\n", true,
         "b c"},
        {"unquoted is ignored", "XDG_DOWNLOAD_DIR=$HOME/x\n", true, "env"},
        {"relative is ignored", "XDG_DOWNLOAD_DIR=\"x\"\n", true, "env"},
        {"other folders only", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", true, "env"},
        {"no file", nullptr, true, "env"},
        {"nothing at all", nullptr, false, "Downloads"},
    };
    auto const user_dirs = sandbox.root() / "config" / "user-dirs.dirs";
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Clears what the previous row wrote, or the rows without a file would read it. Removing a
        // missing file is no error.
        fs::remove(user_dirs);
        if (r.user_dirs) sandbox.write(user_dirs, r.user_dirs);
        if (r.env_set)
            env.set("XDG_DOWNLOAD_DIR", sandbox.downloads().string());
        else
            env.unset("XDG_DOWNLOAD_DIR");
        // "Dl" becomes home()/Dl, "/srv/dl" stays as it is, and "env" stands for the sandbox's
        // download folder.
        fs::path want = r.want == "env" ? sandbox.downloads() : r.want.is_absolute() ? r.want : home() / r.want;
        // Joining an empty path would give "home/" with a trailing separator, which does not
        // compare equal to "home".
        if (r.want.empty()) want = home();
        EXPECT_EQ(user_download_dir(), want);
    }
}

TEST_F(PathsTest, BaseFoldersIgnoreRelativeValues) {
    EXPECT_EQ(user_config_dir(), sandbox.root() / "config");
    EXPECT_EQ(user_data_dir(), sandbox.root() / "data");
    // A relative value and an empty one both count as not set, so the defaults below home apply.
    env.set("XDG_CONFIG_HOME", "relative/config");
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(user_config_dir(), home() / ".config");
    EXPECT_EQ(user_data_dir(), home() / ".local" / "share");
    EXPECT_EQ(home_dir(), home());
}

TEST_F(PathsTest, LocaleNameTakesTheFirstSetVariable) {
    env.unset("LC_ALL");
    env.unset("LC_MESSAGES");
    env.unset("LANG");
    EXPECT_EQ(locale_name(), "");
    env.set("LANG", "zh_HK.UTF-8");
    EXPECT_EQ(locale_name(), "zh_HK.UTF-8");
    env.set("LC_MESSAGES", "en_GB.UTF-8");
    EXPECT_EQ(locale_name(), "en_GB.UTF-8");
    // An empty LC_ALL must not hide LC_MESSAGES; it takes precedence once it has a value.
    env.set("LC_ALL", "");
    EXPECT_EQ(locale_name(), "en_GB.UTF-8");
    env.set("LC_ALL", "ja_JP.UTF-8");
    EXPECT_EQ(locale_name(), "ja_JP.UTF-8");
}

TEST(ProgramPath, IsThisTestExecutable) {
    auto p = program_path();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_absolute());
    // Tied to the name the build gives this test binary; renaming the target means changing it
    // here too.
    EXPECT_EQ(p->filename(), "paths_test");
}

}  // namespace
}  // namespace vld::platform
