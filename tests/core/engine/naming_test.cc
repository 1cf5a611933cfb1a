/*
 * Checks how a download's file name is decoded, cleaned and then claimed in a folder. The first
 * tests are tables over pure string functions; the NamingTest cases work on a real folder together
 * with name_reservations(), whose state is shared by the tests of a process. For that reason each
 * test uses task ids of its own and releases them before it ends. A name counts as taken through
 * what is on disk or through another task's reservation, and the tests vary these two separately.
 */
#include "core/engine/naming.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/support/sandbox.h"

namespace vld::engine {
namespace {

using test::SandboxTest;

// What follows the last dot must be 1 to 12 ASCII letters or digits: twelve digits pass, thirteen
// do not. A space right before the dot also rules it out, though one earlier in the name does not.
TEST(HasRealExtension, Table) {
    struct Row {
        std::string name;
        bool want;
    };
    Row const rows[] = {
        {"a.zip", true},
        {"a.tar.gz", true},
        {"文件.zip", true},
        {".bashrc", true},
        {"a.123456789012", true},
        {"a.1234567890123", false},
        {"a", false},
        {"a.", false},
        {"a .zip", false},
        {"a.z_p", false},
        {"a.zip ", false},
        {"archive.verylongextension", false},
        {"", false},
        {"a b.pdf", true},
        {"x.文件", false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(has_real_extension(r.name), r.want);
    }
}

// A percent sign without two hex digits after it stays as it is, so in "%%41" the first sign is
// kept and "%41" becomes "A". The result is empty as an optional when the decoded bytes are not
// UTF-8: "%E6%96" is two bytes of a three-byte character.
TEST(PercentDecode, Table) {
    struct Row {
        std::string in;
        std::optional<std::string> want;
    };
    Row const rows[] = {
        {"%E6%96%87%E4%BB%B6.zip", "文件.zip"},
        {"%41%62", "Ab"},
        {"a%zz", "a%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%%41", "%A"},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%FF", std::nullopt},
        {"%E6%96", std::nullopt},
        {"", ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(percent_decode(r.in), r.want);
    }
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('g'), std::nullopt);
}

// Replacement goes by character, not by byte: the two bytes C2 85 are one control character and
// give one underscore. Dots are harmless once the separators are gone, so only the whole names "."
// and ".." lose theirs.
TEST(SafeFileName, OneComponentThatStaysInItsFolder) {
    struct Row {
        std::string in, want;
    };
    Row const rows[] = {
        {"", ""},
        {"a.zip", "a.zip"},
        {"文件.zip", "文件.zip"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"../../x", ".._.._x"},
        {"/etc/passwd", "_etc_passwd"},
        {"a/b", "a_b"},
        {"a\\b", "a_b"},
        {"..\\..\\x.exe", ".._.._x.exe"},
        {std::string("a\0b", 3), "a_b"},
        {"a\r\nb\t.zip", "a__b_.zip"},
        {"\x7f.bin", "_.bin"},
        {"a\xC2\x85z", "a_z"},
        {"\xFF.bin", "\xEF\xBF\xBD.bin"},
        {" spaced name .zip", " spaced name .zip"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(safe_file_name(r.in), r.want);
    }

    std::string long_name = std::string(300, 'x') + ".zip";
    auto cut = safe_file_name(long_name);
    // The 304 bytes shrink to 240 by shortening the stem: 236 letters and the four bytes of
    // ".zip".
    EXPECT_EQ(cut.size(), 240u);
    EXPECT_TRUE(cut.ends_with("x.zip"));
    // Cut on a character boundary.
    std::string wide;
    // Each character takes 3 bytes, so the 236 bytes left beside ".mp4" hold 78 of them (234
    // bytes) and the name cannot fill 240 exactly.
    for (int i = 0; i < 100; ++i) wide += "文";
    auto wide_cut = safe_file_name(wide + ".mp4");
    EXPECT_LE(wide_cut.size(), 240u);
    EXPECT_TRUE(wide_cut.ends_with("文.mp4"));
}

TEST(SafeFileName, InvisibleFormatCharactersBecomeUnderscores) {
    struct Row {
        std::string in, want;
    };
    Row const rows[] = {
        {"\u202Etxt.exe", "_txt.exe"},  // shows as "exe.txt"
        {"a\u202Ab\u202Bc\u202Cd\u202De.mp4", "a_b_c_d_e.mp4"},
        {"a\u2066b\u2067c\u2068d\u2069e.mp4", "a_b_c_d_e.mp4"},
        {"a\u200Bb\u200Ee\u200Ff", "a_b_e_f"},
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.pdf",
         "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.pdf"},              // ZWNJ kept
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},  // ZWJ kept
        {"a\u2028b\u2029c", "a_b_c"},
        {"\uFEFFa\u061Cb\u180Ec\u00ADd\u2060e", "_a_b_c_d_e"},
        {"a\U000E0001b\U000E007Fc\U0001D173d", "a_b_c_d"},
        {"clip\u202E4pm.exe", "clip_4pm.exe"},
        // Neighbours that draw something stay.
        {"a\u2010b\u202Fc\u2070d\u00ACe\u061Bf", "a\u2010b\u202Fc\u2070d\u00ACe\u061Bf"},
        {"\U0001F600.png", "\U0001F600.png"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(safe_file_name(r.in), r.want);
        // Cleaning a clean name changes nothing, so a name may pass through the function more than
        // once.
        EXPECT_EQ(safe_file_name(r.want), r.want);
    }
}

class NamingTest : public SandboxTest {
protected:
    // The content is empty because only the existence of the entry matters to these tests.
    void touch(std::string const& name) { sandbox.write(dir / name, ""); }
    fs::path dir = sandbox.make_dir("dl");
};

TEST_F(NamingTest, NameTakenByFilesLinksAndOtherTasks) {
    EXPECT_FALSE(name_taken(dir, "a.zip"));
    touch("a.zip");
    EXPECT_TRUE(name_taken(dir, "a.zip"));
    touch("b.zip.vldpart");
    EXPECT_TRUE(name_taken(dir, "b.zip"));
    // The link's target does not exist; a check that followed the link would call the name free.
    fs::create_symlink(dir / "nowhere", dir / "c.zip");
    EXPECT_TRUE(name_taken(dir, "c.zip"));

    EXPECT_TRUE(name_reservations().reserve(dir, "d.zip", 101));
    EXPECT_TRUE(name_taken(dir, "d.zip", 102));
    EXPECT_TRUE(name_taken(dir, "d.zip"));
    // The holder does not see its own reservation as taken, whereas a call without a task id
    // counts everybody's.
    EXPECT_FALSE(name_taken(dir, "d.zip", 101));
    // The same name in another folder is free.
    EXPECT_FALSE(name_taken(sandbox.make_dir("other"), "d.zip", 102));
    name_reservations().release(101);
    EXPECT_FALSE(name_taken(dir, "d.zip", 102));
}

// The number goes before the last extension only, hence "a.tar (1).gz", and a leading dot does not
// start an extension, hence ".bashrc (1)". A numbered name is also skipped when just its
// ".vldpart" file exists.
TEST_F(NamingTest, FreeNameSkipsTakenNames) {
    struct Row {
        std::vector<std::string> taken;
        std::string name, want;
    };
    Row const rows[] = {
        {{}, "a.zip", "a.zip"},
        {{"a.zip"}, "a.zip", "a (1).zip"},
        {{"a.zip", "a (1).zip"}, "a.zip", "a (2).zip"},
        {{"a.zip", "a (1).zip.vldpart"}, "a.zip", "a (2).zip"},
        {{"README"}, "README", "README (1)"},
        {{".bashrc"}, ".bashrc", ".bashrc (1)"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar (1).gz"},
    };
    int n = 0;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.want);
        auto d = sandbox.make_dir("free" + std::to_string(n++));
        for (auto const& t : r.taken) sandbox.write(d / t, "");
        EXPECT_EQ(name_reservations().reserve_free(d, r.name, 600), r.want);
        // The next row reserves with the same id in another folder, so nothing may be left over
        // from this one.
        name_reservations().release(600);
    }
}

TEST_F(NamingTest, NoFreeNameWhenAllNumbersAreTaken) {
    touch("f.bin");
    // Takes every number the search tries; with 9999 freed again below, the last one must still be
    // found.
    for (int i = 1; i <= 9999; ++i) touch("f (" + std::to_string(i) + ").bin");
    EXPECT_EQ(name_reservations().reserve_free(dir, "f.bin", 201), std::nullopt);
    fs::remove(dir / "f (9999).bin");
    EXPECT_EQ(name_reservations().reserve_free(dir, "f.bin", 201), "f (9999).bin");
    name_reservations().release(201);
}

// A name whose file is the task's own (its resume record is there) is kept; another task's
// reservation still wins over it.
TEST_F(NamingTest, ATaskKeepsANameWhoseFileIsItsOwn) {
    auto& res = name_reservations();
    touch("own.bin");
    EXPECT_EQ(res.reserve_name(dir, "own.bin", 501, true), "own.bin");
    // Task 502 also claims the file as its own, but 501 holds the name, so it gets the next one.
    EXPECT_EQ(res.reserve_name(dir, "own.bin", 502, true), "own (1).bin");
    res.release(501);
    // The reservation of 501 is gone, yet "own.bin" is still on disk and 503 does not claim it;
    // 502 holds number 1, which leaves 2.
    EXPECT_EQ(res.reserve_name(dir, "own.bin", 503, false), "own (2).bin");
    res.release(502);
    res.release(503);
}

TEST_F(NamingTest, ReservationsKeepTasksApart) {
    auto& res = name_reservations();
    EXPECT_TRUE(res.reserve(dir, "x.zip", 301));
    EXPECT_FALSE(res.reserve(dir, "x.zip", 302));
    // Reserving a name again for the task that already holds it succeeds.
    EXPECT_TRUE(res.reserve(dir, "x.zip", 301));
    // A new name drops the task's earlier one.
    EXPECT_TRUE(res.reserve(dir, "y.zip", 301));
    // This works only because 301 gave up "x.zip" by taking "y.zip".
    EXPECT_TRUE(res.reserve(dir, "x.zip", 302));
    EXPECT_TRUE(res.held_by_other(dir, "y.zip", 302));
    // One folder reached by two spellings is one folder.
    EXPECT_TRUE(res.held_by_other(dir / "." / ".." / "dl", "y.zip", 302));
    // Folders are compared by where they lead, so a symlink cannot give two tasks the same file.
    fs::create_symlink(dir, dir.parent_path() / "dl-link");
    EXPECT_TRUE(res.held_by_other(dir.parent_path() / "dl-link", "y.zip", 302));
    res.release(301);
    res.release(302);

    // Tasks choosing at the same moment each get their own name.
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves under them.
    std::vector<std::optional<std::string>> got(16);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = res.reserve_free(dir, "same.mp4", 400 + i); });
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (auto const& g : got) {
        ASSERT_TRUE(g.has_value());
        names.insert(*g);
    }
    // No files are created here, so the reservations alone keep the names apart. One task gets the
    // plain name and the other fifteen get 1 to 15, so finding number 15 shows that no number was
    // skipped.
    EXPECT_EQ(names.size(), got.size());
    EXPECT_TRUE(names.count("same.mp4"));
    EXPECT_TRUE(names.count("same (15).mp4"));
    for (std::size_t i = 0; i < got.size(); ++i) res.release(400 + i);
}

}  // namespace
}  // namespace vld::engine
