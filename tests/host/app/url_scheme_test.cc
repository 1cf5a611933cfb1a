#include "host/app/shell/url_scheme.h"

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace vld::test {
namespace {

TEST(UrlScheme, EntryQuotesTheProgramAndTakesTheLink) {
    auto text = host::url_scheme_entry_text("/opt/my $app/velo\"dra%");
    EXPECT_NE(text.find("Exec=\"/opt/my \\\\$app/velo\\\\\"dra%%\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/velodra;\n"), std::string::npos);
}

TEST_F(SandboxTest, RegisteringWritesTheEntryAndMakesItTheDefault) {
    ASSERT_TRUE(host::register_url_scheme("\x89PNG-bytes").ok());
    auto data = sandbox.root() / "data";
    auto entry = sandbox.read(data / "applications" / "velodra.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/velodra;"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(data / "icons" / "hicolor" / "256x256" / "apps" / "velodra.png"));
    auto mimeapps = sandbox.read(sandbox.root() / "config" / "mimeapps.list");
    EXPECT_NE(mimeapps.find("x-scheme-handler/velodra=velodra.desktop"), std::string::npos) << mimeapps;
}

}  // namespace
}  // namespace vld::test
