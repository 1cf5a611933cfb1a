// Putting tool files in place from real archives made at test time.
#include "core/tools/tool_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "core/tools/tool_download.h"
#include "core/tools/tool_paths.h"
#include "core/tools/ytdlp_use.h"
#include "tests/support/sandbox.h"
#include "tests/support/tools_fixture.h"

namespace vld::tools {
namespace {

using test::Member;

// This fixture does not create the tools folder. Tests of extract_named_files and
// install_downloaded_file make it first, or write a file into it; install_tool_folder is also
// called where the test has not made it.
class ToolInstall : public test::SandboxTest {
protected:
    fs::path bin() const { return bin_dir(sandbox.data_dir()); }
    // Sources go to src, outside the tools folder, so listing() does not see them. Putting a name
    // a second time overwrites the file, which the tests with rows rely on.
    fs::path put(std::string const& name, std::string const& bytes) const {
        auto p = sandbox.root() / "src" / name;
        sandbox.write(p, bytes);
        return p;
    }
    // lstat looks at the entry itself, so a link would show its own mode and not that of its
    // target. The mask drops the file type bits.
    unsigned mode_of(fs::path const& p) const {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    // Every entry below the tools folder, relative, sorted.
    std::vector<std::string> listing() const {
        // A link gets an @ at the end, so a test can find one by its text. fs::relative resolves
        // links, so such an entry shows the path of its target instead of its own name.
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(bin()))
            out.push_back(fs::relative(e.path(), bin()).generic_string() + (e.is_symlink() ? "@" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    void install_old_ytdlp() const {
        sandbox.write(bin() / "yt-dlp" / "yt-dlp_linux", "old");
        // No archive in these tests holds this name: if it is still there after an install, the
        // new files were merged into the old folder instead of taking its place.
        sandbox.write(bin() / "yt-dlp" / "old-only.txt", "old");
    }
};

TEST_F(ToolInstall, FolderBuildReplacesTheOldFolderAndTheFlatFile) {
    install_old_ytdlp();
    sandbox.write(bin() / "yt-dlp_linux", "flat");
    // The program is packed without its execute bit and _internal/lib has no entry of its own, so
    // the installer has to set the first and create the second.
    auto zip = put("yt-dlp_linux.zip", test::make_zip({
                                           Member::f("yt-dlp_linux", "#!/bin/sh\necho new\n", 0644),
                                           Member::d("_internal/"),
                                           Member::f("_internal/lib/a.so", "so", 0755),
                                           Member::f("_internal/data.txt", "d"),
                                       }));
    auto st = install_tool_folder(zip, bin(), "yt-dlp", "yt-dlp_linux", true);
    ASSERT_TRUE(st.ok()) << st.error();
    // The listing is exact, so old-only.txt and the flat yt-dlp_linux must both be gone and no
    // work folder may be left.
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"yt-dlp", "yt-dlp/_internal", "yt-dlp/_internal/data.txt",
                                        "yt-dlp/_internal/lib", "yt-dlp/_internal/lib/a.so", "yt-dlp/yt-dlp_linux"}));
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(bin() / "yt-dlp" / "yt-dlp_linux"), 0755u)
        << "the program is executable whatever the archive says";
    EXPECT_EQ(mode_of(bin() / "yt-dlp" / "_internal" / "lib" / "a.so"), 0755u);
    EXPECT_EQ(mode_of(bin() / "yt-dlp" / "_internal" / "data.txt"), 0644u);
    EXPECT_TRUE(fs::exists(zip)) << "the source stays";
}

TEST_F(ToolInstall, SingleProgramFileIsAcceptedAsTheFolderBuild) {
    auto file = put("yt-dlp_linux", "#!/bin/sh\n");
    // The last argument says whether the source is an archive. With false, the file itself becomes
    // the program inside the yt-dlp folder.
    auto st = install_tool_folder(file, bin(), "yt-dlp", "yt-dlp_linux", false);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(bin() / "yt-dlp" / "yt-dlp_linux"), 0755u);
}

TEST_F(ToolInstall, UnsafeMembersAndLinksAreSkipped) {
    // Five ways to name a place outside the folder: a leading .., a .. that climbs out after a
    // sub-folder, an absolute path, a drive letter and a leading backslash. The install must still
    // succeed, since the last member is the program itself.
    auto zip = put("evil.zip", test::make_zip({
                                   Member::f("../escaped", "x"),
                                   Member::f("a/../../escaped2", "x"),
                                   Member::f("/abs-file", "x"),
                                   Member::f("C:/drive-file", "x"),
                                   Member::f("\\root-file", "x"),
                                   Member::link("link", "/etc/passwd"),
                                   Member::f("yt-dlp_linux", "prog", 0755),
                               }));
    // Hard links exist only in tar.
    auto tar = put("evil.tar.xz", test::make_tar_xz({
                                      Member::f("../escaped3", "x"),
                                      Member::link("dirlink", "/tmp"),
                                      Member::f("dirlink/through", "x"),
                                      Member::link("hard2", "/etc/passwd", true),
                                      Member::f("yt-dlp_linux", "prog", 0755),
                                  }));
    // In the tar, dirlink comes before dirlink/through: if the link were created, the file would
    // be written through it into /tmp. The second source installs over the folder left by the
    // first.
    for (auto const& src : {zip, tar}) {
        SCOPED_TRACE(src.filename().string());
        auto st = install_tool_folder(src, bin(), "yt-dlp", "yt-dlp_linux", true);
        ASSERT_TRUE(st.ok()) << st.error();
        auto all = listing();
        // "dirlink/through" may land as a plain folder; nothing may be a link or leave the folder.
        for (auto const& e : all) {
            EXPECT_EQ(e.find('@'), std::string::npos) << e;
            EXPECT_TRUE(e.starts_with("yt-dlp")) << e;
            // Skipped, not renamed: such a member must not turn up inside the folder under a
            // shortened path either.
            EXPECT_EQ(e.find("escaped"), std::string::npos) << e;
        }
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp" / "hard2"));
        EXPECT_FALSE(fs::exists(sandbox.root() / "escaped"));
        EXPECT_FALSE(fs::exists(bin() / "escaped"));
        EXPECT_FALSE(fs::exists("/abs-file"));
        EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "prog");
    }
}

TEST_F(ToolInstall, FailuresKeepTheInstalledFolder) {
    struct Row {
        std::string name;
        std::string bytes;
        bool archive;
        std::string error;
    };
    // The program has to sit at the top of the archive: sub/yt-dlp_linux does not count, whereas
    // extract_named_files does look into sub-folders.
    Row const rows[] = {
        {"nested.zip", test::make_zip({Member::f("sub/yt-dlp_linux", "x", 0755)}), true, "安装包里没找到 yt-dlp_linux"},
        {"empty.zip", test::make_zip({}), true, "安装包里没找到 yt-dlp_linux"},
        {"broken.zip", "this is not a zip archive at all", true, ""},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        install_old_ytdlp();
        auto st = install_tool_folder(put(r.name, r.bytes), bin(), "yt-dlp", "yt-dlp_linux", r.archive);
        ASSERT_FALSE(st.ok());
        if (!r.error.empty()) {
            EXPECT_EQ(st.error(), r.error);
        } else {
            EXPECT_FALSE(st.error().empty());
        }
        EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "old");
        EXPECT_TRUE(fs::exists(bin() / "yt-dlp" / "old-only.txt"));
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.new"));
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.old"));
    }
}

TEST_F(ToolInstall, ArchiveBombStopsAtTheCap) {
    constexpr std::uint64_t kCap = 1 << 20;
    // 1048576 / 4 + 1 = 262145 bytes. One such member is far below the cap, but four make 1048580,
    // which is 4 bytes over, so the limit has to apply to the running total and not to each
    // member.
    std::string const quarter(kCap / 4 + 1, '\0');
    struct Row {
        std::string name;
        std::vector<Member> members;
        bool fits;
    };
    Row const rows[] = {
        {"one member of 16 MiB", {Member::f("yt-dlp_linux", std::string(16 * kCap, '\0'), 0755)}, false},
        {"four just over a quarter each",
         {Member::f("yt-dlp_linux", quarter, 0755), Member::f("a", quarter), Member::f("b/c", quarter),
          Member::f("ffmpeg", quarter)},
         false},
        {"exactly the cap", {Member::f("yt-dlp_linux", std::string(kCap, '\0'), 0755)}, true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        auto bytes = test::make_zip(r.members);
        if (!r.fits) {
            // Zeros deflate at roughly 1000 to 1, so 16 MiB shrinks to some 16 KiB. The size of
            // the archive says nothing about what comes out of it, so the cap must count unpacked
            // bytes.
            EXPECT_LT(bytes.size(), 64u * 1024) << "a small archive";
        }
        auto zip = put("bomb.zip", bytes);

        install_old_ytdlp();
        auto st = install_tool_folder(zip, bin(), "yt-dlp", "yt-dlp_linux", true, kCap);
        if (r.fits) {
            EXPECT_TRUE(st.ok()) << st.error();
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "解压后的文件超过上限（1.0MB），已停止安装");
        EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "old");
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.new"));

        // Starts from an empty folder, so the sum below counts just what this extraction leaves
        // behind.
        fs::remove_all(bin());
        fs::create_directories(bin());
        // c is packed as b/c: names are matched on the last part of the path. In the first row the
        // archive lacks three of these four names, and the cap still has to be the error reported.
        std::string_view const names[] = {"yt-dlp_linux", "a", "c", "ffmpeg"};
        st = extract_named_files(zip, bin(), names, kCap);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "解压后的文件超过上限（1.0MB），已停止安装");
        std::uint64_t left = 0;
        for (auto const& e : fs::recursive_directory_iterator(bin()))
            if (e.is_regular_file()) left += e.file_size();
        EXPECT_LE(left, kCap) << "nothing is written past the cap, and no partial file stays";
        for (auto const& e : fs::directory_iterator(bin()))
            EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();
    }
    EXPECT_EQ(install_too_large_text(kMaxInstallBytes), "解压后的文件超过上限（1.0GB），已停止安装");
}

TEST_F(ToolInstall, SwapIsRefusedWhileYtdlpRuns) {
    install_old_ytdlp();
    auto zip = put("y.zip", test::make_zip({Member::f("yt-dlp_linux", "new", 0755)}));
    {
        // The guard counts as a running yt-dlp for as long as it lives. Its block ends before the
        // second try, which then has to go through.
        YtdlpUseGuard running;
        auto st = install_tool_folder(zip, bin(), "yt-dlp", "yt-dlp_linux", true);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "解析组件正在使用中，请先暂停所有视频下载后再试");
        EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "old");
        EXPECT_FALSE(fs::exists(bin() / "yt-dlp.new"));
    }
    // The count does not belong to one object, so a guard still held elsewhere in the process
    // would show up here.
    EXPECT_EQ(YtdlpUse::active(), 0u);
    auto st = install_tool_folder(zip, bin(), "yt-dlp", "yt-dlp_linux", true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "new");
}

TEST_F(ToolInstall, NamedFilesFromTarXzAndZip) {
    std::string const top = "ffmpeg-master-latest-linux64-gpl/";
    // The wanted files sit in bin/ below a top folder. doc/ffmpeg.html must not match, as the
    // whole file name counts, and ffplay is not among the wanted names.
    auto tar = put("ff.tar.xz", test::make_tar_xz({
                                    Member::d(top),
                                    Member::d(top + "bin/"),
                                    Member::f(top + "bin/ffmpeg", "FF", 0755),
                                    Member::f(top + "bin/ffprobe", "FP", 0644),
                                    Member::f(top + "doc/ffmpeg.html", "doc"),
                                    Member::link(top + "bin/ffplay", "ffmpeg"),
                                }));
    fs::create_directories(bin());
    auto st = extract_named_files(tar, bin(), kFfmpeg.files);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), "FF");
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), "FP");
    EXPECT_EQ(mode_of(bin() / "ffmpeg"), 0755u);
    EXPECT_EQ(mode_of(bin() / "ffprobe"), 0755u);
    EXPECT_EQ(listing(), (std::vector<std::string>{"ffmpeg", "ffprobe"})) << "no .new file stays behind";

    // In sub-folders and in another letter case: found, and stored under the wanted names.
    auto zip = put("ff.zip", test::make_zip({Member::f("x/y/FFmpeg", "FF2", 0644), Member::f("x/FFPROBE", "FP2")}));
    // The files from the first archive are still in place, so this call also has to replace them.
    st = extract_named_files(zip, bin(), kFfmpeg.files);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), "FF2");
    EXPECT_EQ(sandbox.read(bin() / "ffprobe"), "FP2");
}

// ffmpeg and ffprobe come together or not at all: whatever stops the unpacking leaves both as they were.
TEST_F(ToolInstall, NamedFilesAllOrNone) {
    // The fixed seed gives the same bytes on each run, so the cut below falls in the same place.
    std::mt19937 gen(11);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(gen());
        return s;
    };
    // Incompressible, so that cutting the archive at 60 % lands inside ffprobe.
    std::string whole = test::make_tar_xz(
        {Member::f("t/bin/ffmpeg", noise(20 << 10), 0755), Member::f("t/bin/ffprobe", noise(200 << 10), 0755)});
    struct Row {
        std::string name;
        std::string archive;
        std::string error_start;
    };
    // 60 % of about 220 KiB is about 132 KiB, past the 20 KiB of ffmpeg and inside the 200 KiB of
    // ffprobe. By then ffmpeg can be unpacked in full and still must not be put in place. In the
    // third row ffmpeg is a link to the file packed beside it, and a link does not count as found.
    Row const rows[] = {
        {"cut inside ffprobe", whole.substr(0, whole.size() * 6 / 10), "安装包已损坏，无法解压："},
        {"no ffprobe", test::make_tar_xz({Member::f("t/bin/ffmpeg", "new", 0755)}), "压缩包里没找到 ffprobe"},
        {"ffmpeg only as a link",
         test::make_tar_xz({Member::link("t/bin/ffmpeg", "ffprobe"), Member::f("t/bin/ffprobe", "new", 0755)}),
         "压缩包里没找到 ffmpeg"},
        {"no archive at all", "plain bytes", "安装包已损坏，无法解压："},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(bin());
        sandbox.write(bin() / "ffmpeg", "old");
        sandbox.write(bin() / "ffprobe", "old probe");
        auto st = extract_named_files(put("ff.tar.xz", r.archive), bin(), kFfmpeg.files);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().starts_with(r.error_start)) << st.error();
        // Compared inside EXPECT_TRUE, so a failure does not print kilobytes of binary.
        EXPECT_TRUE(sandbox.read(bin() / "ffmpeg") == "old") << "ffmpeg replaced";
        EXPECT_TRUE(sandbox.read(bin() / "ffprobe") == "old probe") << "ffprobe replaced";
        EXPECT_EQ(listing(), (std::vector<std::string>{"ffmpeg", "ffprobe"})) << "no .new file stays behind";
    }
}

TEST_F(ToolInstall, NamedFilesMissingOrOnlyAsLinks) {
    fs::create_directories(bin());
    sandbox.write(bin() / "ffmpeg", "old");
    // Both entries called ffmpeg are unusable: one is a folder, the other a link. Neither counts,
    // so the error names both wanted files, joined by a slash.
    auto zip =
        put("none.zip",
            test::make_zip({Member::f("README", "r"), Member::d("ffmpeg/"), Member::link("bin/ffmpeg", "/bin/sh")}));
    auto st = extract_named_files(zip, bin(), kFfmpeg.files);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "压缩包里没找到 ffmpeg / ffprobe");
    EXPECT_EQ(sandbox.read(bin() / "ffmpeg"), "old");
    EXPECT_FALSE(fs::is_symlink(bin() / "ffmpeg"));
}

TEST_F(ToolInstall, OfflineWaysKeepTheSource) {
    fs::create_directories(bin());
    auto plain = put("deno", "#!/bin/sh\n");
    // The component decides the layout and the last argument says whether the file is an archive.
    // Either way deno lands directly in the tools folder, while yt-dlp further down gets a folder
    // of its own.
    auto st = install_downloaded_file(plain, bin(), kDeno, false);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "deno"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(bin() / "deno"), 0755u);
    EXPECT_TRUE(fs::exists(plain));

    auto zip = put("deno.zip", test::make_zip({Member::f("deno", "zipped", 0755)}));
    st = install_downloaded_file(zip, bin(), kDeno, true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "deno"), "zipped");
    EXPECT_TRUE(fs::exists(zip));

    auto yzip = put("yt-dlp_linux.zip", test::make_zip({Member::f("yt-dlp_linux", "y", 0755)}));
    st = install_downloaded_file(yzip, bin(), kYtdlp, true);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(sandbox.read(bin() / "yt-dlp" / "yt-dlp_linux"), "y");
}

TEST_F(ToolInstall, Sha256OfAFile) {
    // 3 MiB + 17 = 3145745 bytes, not a multiple of any even block size, so a reader that works in
    // such blocks has to handle a short last one.
    std::string big(3 * 1024 * 1024 + 17, 'q');
    auto p = put("big", big);
    auto sum = sha256_file(p);
    ASSERT_TRUE(sum.ok()) << sum.error();
    EXPECT_EQ(*sum, test::sha256_of(big));
    // A missing file has to give an error, not the digest of no data.
    EXPECT_FALSE(sha256_file(sandbox.root() / "missing").ok());
}

}  // namespace
}  // namespace vld::tools
