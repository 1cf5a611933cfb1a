/*
 * Checks how read_json turns a whole text into either a value or an error, and how the two dump
 * functions print a value. Bad input is expected to come back as a result whose ok() is false,
 * with the reason in error().
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

namespace vld {

TEST(ReadJson, AcceptsOneValueAndReportsTopLevelDuplicates) {
    auto r = read_json(" {\"a\":1,\"b\":{\"a\":1,\"a\":2},\"a\":3} \n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->value["a"], 3);
    // The later "a" wins with 3, and the name is listed once. The pair inside "b" goes unreported
    // because it is not at the top level.
    EXPECT_EQ(r->duplicate_top_keys, std::vector<std::string>{"a"});
}

TEST(ReadJson, RefusesMalformedText) {
    char const* bad[] = {"", "{} {}", "{\"a\":1,}", "[1] x", "\"\xff\"", "{'a':1}"};
    for (auto text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_json(text).ok());
    }
}

TEST(ReadJson, TakesNulForAByteNotTheEnd) {
    using namespace std::string_literals;
    struct Row {
        std::string text;
        bool names_nul;  // the error is the NUL's, not an earlier one
    };
    // The s suffix keeps the bytes after \0; a plain literal would turn into a string that ends
    // there.
    Row const rows[] = {
        {"[1]\0junk"s, true}, {"[1]\0"s, true},   {"\0[1]"s, true},      {"{\"a\":\0}"s, true},
        {" [1] \0 "s, true},  {"[1,]\0"s, false}, {"[\"a\0\"]"s, false}, {"\"\\\"\0\""s, false},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.text));
        auto doc = read_json(r.text);
        ASSERT_FALSE(doc.ok());
        EXPECT_EQ(doc.error().find("NUL character outside a string") != std::string::npos, r.names_nul) << doc.error();
    }
    // An escaped NUL is a character of the string, not a byte of the text.
    auto doc = read_json(R"(["a\u0000b"])");
    ASSERT_TRUE(doc.ok()) << doc.error();
    EXPECT_EQ(doc->value[0].get<std::string>(), "a\0b"s);
}

TEST(ReadJson, CapsNestingDepth) {
    std::string ok(128, '['), deep(129, '[');
    ok += std::string(128, ']');
    deep += std::string(129, ']');
    EXPECT_TRUE(read_json(ok).ok());
    EXPECT_FALSE(read_json(deep).ok());
    // Far deeper than any stack would take.
    std::string huge(200000, '[');
    EXPECT_FALSE(read_json(huge).ok());
}

TEST(DumpPretty, MatchesTheFileForm) {
    auto v = json::parse(R"({"b":[],"a":{"x":{}},"c":[1]})");
    // Keys come out sorted although the text has b first, and empty containers stay on one line.
    EXPECT_EQ(dump_pretty(v), "{\n  \"a\": {\n    \"x\": {}\n  },\n  \"b\": [],\n  \"c\": [\n    1\n  ]\n}");
    EXPECT_EQ(dump_compact(v), R"({"a":{"x":{}},"b":[],"c":[1]})");
}

}  // namespace vld
