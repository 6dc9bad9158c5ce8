/*
 * Checks text scrambling and hex encoding against a vector table and demo settings. The key comes
 * from DemoValue and is either passed directly or installed as a deployment setting, and
 * scrambling twice with one key restores the input.
 */
#include "common/password.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;
using qx::test::HexDecode;

namespace {
// Throws when the name is missing, so a gap in the table fails the test by name instead of
// yielding an empty key.
std::string DemoValue(const std::string& name)
{
    for (const auto& row : test::ReadTsv("demo-deployment.tsv"))
        if (row[0] == name)
            return row[1];
    throw std::runtime_error("no " + name);
}
} // namespace

TEST(ScrambleText, MatchesTheVectors)
{
    const std::string key = DemoValue("ScrambleKey");
    ASSERT_EQ(key.size(), 63u);
    int rows = 0;
    for (const auto& row : test::ReadTsv("scramble.tsv")) {
        const std::string input = HexDecode(row.size() > 0 ? row[0] : "");
        // An absent second or third column is read as empty text.
        const std::string scrambled = HexDecode(row.size() > 1 ? row[1] : "");
        const std::string hex = row.size() > 2 ? row[2] : "";
        EXPECT_EQ(ScrambleText(input, key), scrambled) << row[0];
        EXPECT_EQ(HexEncode(ScrambleText(input, key)), hex);
        EXPECT_EQ(ScrambleText(scrambled, key), input); // its own inverse
        ++rows;
    }
    // Keeps an empty or shortened table from passing unnoticed.
    EXPECT_GT(rows, 5);
}

TEST(ScrambleText, UsesTheDeploymentKey)
{
    platform::DeploymentSettings s;
    s.Set("ScrambleKey", DemoValue("ScrambleKey"));
    platform::SetDeployment(s);
    EXPECT_EQ(HexEncode(ScrambleText("secret")), "FEECFDE1F3F8");
    s.Set("ScrambleKey", "short");
    // The changed settings are installed again before the check. Both a key of the wrong length
    // and a missing key make the one-argument form throw.
    platform::SetDeployment(s);
    EXPECT_THROW(ScrambleText("secret"), Error);
    platform::SetDeployment(platform::DeploymentSettings());
    EXPECT_THROW(ScrambleText("secret"), Error);
}

TEST(HexEncode, UpperCaseTwoDigits)
{
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(HexEncode(std::string("\x00\xAB\xFF", 3)), "00ABFF");
    EXPECT_EQ(HexEncode(""), "");
}
