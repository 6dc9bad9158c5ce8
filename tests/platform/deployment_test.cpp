#include "platform/deployment.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx::platform;

TEST(Deployment, ReadsKeysAndNamesAMissingOne)
{
    qx::test::TempDir dir;
    const std::string f = dir / "deployment.ini";
    qx::test::WriteFile(f, "[Deployment]\nApplicationToken=Qx7-DemoToken-16\nhostcodepage=WINDOWS-1252\n");
    const auto s = DeploymentSettings::Load(f);
    EXPECT_EQ(s.Get("ApplicationToken"), "Qx7-DemoToken-16");
    EXPECT_EQ(s.Require("HostCodePage"), "WINDOWS-1252");
    try {
        s.Require("FileCipherKey");
        FAIL();
    } catch (const qx::Error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("FileCipherKey"), std::string::npos);
        EXPECT_NE(msg.find(f), std::string::npos);
    }
}

TEST(Deployment, AMissingFileGivesEmptySettings)
{
    const auto s = DeploymentSettings::Load("/nonexistent/deployment.ini");
    EXPECT_EQ(s.Get("ScrambleKey"), "");
    EXPECT_THROW(s.Require("ScrambleKey"), qx::Error);
}
