#include "platform/error.h"
#include "protocol/base64.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;

TEST(Base64, MatchesTheVectors)
{
    int rows = 0;
    for (const auto& row : test::ReadTsv("base64.tsv")) {
        const std::string input = test::HexDecode(row[0]);
        EXPECT_EQ(StrToBase64(input), row.at(1)) << row[0];
        EXPECT_EQ(Base64ToStr(row.at(1)), input) << row[1];
        ++rows;
    }
    EXPECT_GE(rows, 7);
}

TEST(Base64, EdgeRules)
{
    EXPECT_EQ(StrToBase64("abc"), "YWJj");
    EXPECT_EQ(StrToBase64("a"), "YQ==");
    EXPECT_EQ(StrToBase64(""), "A===");
    EXPECT_EQ(Base64ToStr("YQ=="), "a");
    EXPECT_EQ(Base64ToStr("A==="), "");
    EXPECT_EQ(Base64ToStr("===="), "");
    for (const char* bad : {"YQ=", "", "abc", "YWJjZ"}) {
        try {
            Base64ToStr(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Base64ToStr: illegal input length!");
        }
    }
    // Stray characters count as the value 61 instead of failing.
    EXPECT_EQ(Base64ToStr("Y!!!").size(), 3u);
}
