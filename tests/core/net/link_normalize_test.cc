#include "core/net/link_normalize.h"

#include <gtest/gtest.h>

#include "tests/support/wide_text.h"

namespace vld::net {
namespace {

TEST(NormalizeLink, Table) {
    struct Row {
        std::string in;
        std::optional<std::string> want;
    };
    Row const rows[] = {
        // What must be encoded is; what is encoded stays.
        {"http://127.0.0.1:8080/docs/报告 2024.pdf", "http://127.0.0.1:8080/docs/%E6%8A%A5%E5%91%8A%202024.pdf"},
        {"http://h/a%20b c%2Fd%zz%", "http://h/a%20b%20c%2Fd%zz%"},
        {"https://h/\"<>`{}^|", "https://h/%22%3C%3E%60%7B%7D%5E|"},
        {"https://h/p?q=a b&c=\"'<>#frag ment`", "https://h/p?q=a%20b&c=%22%27%3C%3E#frag%20ment%60"},
        {"https://h/p?", "https://h/p?"},
        {"https://h/p?x#", "https://h/p?x#"},
        {"https://h/?查询=值", "https://h/?%E6%9F%A5%E8%AF%A2=%E5%80%BC"},
        // Scheme, host and port in their canonical form; the path starts with "/".
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"http://example.com:0080/x", "http://example.com/x"},
        {"http://example.com:/x", "http://example.com/x"},
        {"http://example.com:8443/x", "http://example.com:8443/x"},
        {"http://0x7f.1/x", "http://127.0.0.1/x"},
        {"http://[0:0:0:0:0:0:0:1]:9/x", "http://[::1]:9/x"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://例子.测试/文件.zip", "http://xn--fsqu00a.xn--0zwm56d/%E6%96%87%E4%BB%B6.zip"},
        {"http://ＥＸＡＭＰＬＥ。com/", "http://example.com/"},
        // Backslashes separate the path as slashes do, so nothing after one is authority.
        {"http://huggingface.co\\@127.0.0.1:9/w.bin", "http://huggingface.co/@127.0.0.1:9/w.bin"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:h/x", "http://h/x"},
        // Dot segments are resolved.
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/b/.", "http://h/b/"},
        {"http://h/../../x", "http://h/x"},
        // Credentials are encoded; empty ones are dropped.
        {"http://us er:p@ss:w/rd@h/", std::nullopt},  // the host is "ss", with the port "w"
        {"http://us er:p@ss:w@h/", "http://us%20er:p%40ss%3Aw@h/"},
        {"http://@h/", "http://h/"},
        {"http://:@h/", "http://h/"},
        // White space at the ends and tabs or line breaks anywhere go.
        {" \t http://h/a\tb\nc\r \n", "http://h/abc"},
        // No http or https link: none.
        {"magnet:?xt=urn:btih:abc&dn=a b", std::nullopt},
        {"ftp://h/x", std::nullopt},
        {"example.com/x", std::nullopt},
        {"http://", std::nullopt},
        {"http://exa mple.com/", std::nullopt},
        {"http://h:65536/", std::nullopt},
        {"http://h:8a/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[1:2:3]/", std::nullopt},
        {"http://u@/x", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        auto got = normalize_link(r.in);
        EXPECT_EQ(got, r.want);
        // A normal form is its own normal form, and its host is what every check reads.
        if (got) {
            EXPECT_EQ(normalize_link(*got), got);
            EXPECT_EQ(link_host(*got), link_host(r.in));
        }
    }
}

TEST(LinkHost, OneReadingForEveryCheck) {
    struct Row {
        std::string in;
        std::optional<std::string> want;
    };
    Row const rows[] = {
        {"https://user:pw@WWW.Example.com:8443/x", "www.example.com"},
        {"http://huggingface.co\\@127.0.0.1:9/w.bin", "huggingface.co"},
        {"http://127.0.0.1:9\\@huggingface.co/w.bin", "127.0.0.1"},
        {"http://a@b@c/", "c"},
        {"mailto:someone@example.com", ""},
        {"file:///etc/passwd", ""},
        {"foo://Opaque.Host/x", "opaque.host"},
        {"no scheme", std::nullopt},
        {"http://exa mple.com", std::nullopt},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(link_host(r.in), r.want);
    }
    EXPECT_TRUE(host_is_or_under("huggingface.co", "huggingface.co"));
    EXPECT_TRUE(host_is_or_under("cdn.hf.co", "hf.co"));
    EXPECT_FALSE(host_is_or_under("nothf.co", "hf.co"));
    EXPECT_FALSE(host_is_or_under("hf.co.evil.org", "hf.co"));
}

TEST(LinkHost, NamesLongerThanDnsAllowsDoNotParse) {
    std::string const l63(63, 'a');
    std::string const name253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    struct Row {
        std::string name, host;
        std::optional<std::string> want;
    };
    Row const rows[] = {
        {"label of 63", l63 + ".test", l63 + ".test"},
        {"label of 64", l63 + "a.test", std::nullopt},
        {"name of 253", name253, name253},
        {"name of 253 and the final dot", name253 + ".", name253 + "."},
        {"name of 254", name253 + "b", std::nullopt},
        // Counted in the encoded form: this label is 63 bytes as "xn--" + 55 letters + "-8yf".
        {"encoded label of 63", std::string(55, 'a') + "\u00FC.test", "xn--" + std::string(55, 'a') + "-8yf.test"},
        {"encoded label of 64", std::string(56, 'a') + "\u00FC.test", std::nullopt},
        {"escaped label of 64", test::percent_encode_all(l63 + "a") + ".test", std::nullopt},
        // An address is not a name, however long its written form.
        {"address with 300 leading zeros", std::string(300, '0') + "1", "0.0.0.1"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(link_host("https://" + r.host + "/x"), r.want);
        EXPECT_EQ(normalize_link("https://" + r.host + "/x").has_value(), r.want.has_value());
    }
}

TEST(LinkHost, AHostOfManyDistinctLettersTakesLinearTime) {
    // One label of 80,000 distinct letters, and the same letters in labels of 15 that each fit DNS.
    std::string const letters = test::distinct_wide_letters(80000);
    std::string dotted;
    for (std::size_t i = 0; i < letters.size(); i += 4 * 15) dotted += letters.substr(i, 4 * 15) + ".";
    for (std::string const& host : {letters, dotted}) {
        std::string const link = "https://" + host + "example.com/a.zip";
        auto ms = test::elapsed_ms([&] {
            EXPECT_EQ(link_host(link), std::nullopt);
            EXPECT_EQ(normalize_link(link), std::nullopt);
            EXPECT_FALSE(parse_link(link));
        });
        EXPECT_LT(ms, test::kLinearBoundMs) << link.size() << " bytes";
    }
}

}  // namespace
}  // namespace vld::net
