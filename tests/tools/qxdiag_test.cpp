#include "support/host_fixture.h"
#include "support/test_support.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

struct Run {
    int exitCode;
    std::string stderrText;
};

// Runs qxdiag with the arguments (no shell is involved in building them: each
// is quoted for /bin/sh only to collect standard error).
Run Qxdiag(const std::vector<std::string>& args, const qx::test::TempDir& dir, std::string* out = nullptr)
{
    std::string cmd = "'" + std::string(QX_BIN_DIR) + "/qxdiag'";
    for (const auto& a : args)
        cmd += " '" + a + "'";
    cmd += " 2>'" + dir / "stderr.txt" + "' >'" + dir / "stdout.txt" + "'";
    const int status = std::system(cmd.c_str());
    if (out)
        *out = qx::test::ReadFile(dir / "stdout.txt");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, qx::test::ReadFile(dir / "stderr.txt")};
}

std::string Vector(const std::string& name) { return qx::test::VectorsDir() + "/cipher/" + name; }

} // namespace

TEST(Qxdiag, DecryptAndEncryptWithTheDemoSettings)
{
    qx::test::TempDir dir;
    auto r = Qxdiag({"decrypt", Vector("enc-1000.bin"), dir / "plain"}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(qx::test::ReadFile(dir / "plain"), qx::test::ReadFile(Vector("plain-1000.bin")));
    r = Qxdiag({"--deployment", std::string(QX_BIN_DIR) + "/deployment.ini", "encrypt", Vector("plain-9.bin"),
                dir / "enc"},
               dir);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(qx::test::ReadFile(dir / "enc"), qx::test::ReadFile(Vector("enc-9.bin")));
}

TEST(Qxdiag, FailuresPrintTheMessageAndLeaveNoOutput)
{
    qx::test::TempDir dir;
    auto r = Qxdiag({"decrypt", Vector("bad-count-9.bin"), dir / "out"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stderrText, "Blowfish decryption error- Invalid file format\n");
    EXPECT_FALSE(qx::test::Exists(dir / "out"));
    qx::test::WriteFile(dir / "empty.ini", "[Deployment]\n");
    r = Qxdiag({"--deployment", dir / "empty.ini", "decrypt", Vector("enc-8.bin"), dir / "out"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("FileCipherKey"), std::string::npos);
    EXPECT_NE(r.stderrText.find(dir / "empty.ini"), std::string::npos);
    EXPECT_FALSE(qx::test::Exists(dir / "out"));
    EXPECT_EQ(Qxdiag({"bogus"}, dir).exitCode, 2);
}

class QxdiagHostTest : public qx::test::HostTest {
protected:
    // A deployment file for qxdiag that trusts the test host.
    std::string DeploymentFile()
    {
        std::string ini = "[Deployment]\n";
        for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                                "HostCodePage", "CABundle"})
            ini += std::string(key) + "=" + settings.Get(key) + "\n";
        qx::test::WriteFile(dir / "deployment.ini", ini);
        return dir / "deployment.ini";
    }
};

TEST_F(QxdiagHostTest, AuthinfoPrintsTheRecordWithSecretsHidden)
{
    StartHost("[User jdoe 9900]\nSerialNo=42\nAuthType=AAD\nAuthOrg=Klinik M\xfcller\nAuthOrgID=t1\nAuthAppID=a2\n"
              "AuthAppSecret=topsecret\nAuthUserSecret=x\nAuthDomain=dom\nAuthUserID=u\nAuthPreferredUsername=p\n");
    std::string out;
    auto r = Qxdiag({"--deployment", DeploymentFile(), "authinfo", host->BaseURL(), "jdoe", "9900", dir / "data"}, dir,
                    &out);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(out, "AuthType=AAD\nAuthOrg=Klinik M\xC3\xBCller\nAuthOrgID=t1\nAuthAppID=a2\nAuthAppSecret=(hidden)\n"
                   "AuthUserID=u\nAuthDomain=dom\nAuthPreferredUsername=p\nAuthUserSecret=(hidden)\nAuthTokenRefresh=1\n");
    EXPECT_TRUE(qx::test::Exists(dir / "data/autheninfo_42.ini"));
}

TEST_F(QxdiagHostTest, AuthinfoFailuresGoToStandardError)
{
    StartHost("[User jdoe 9900]\nSerialNo=42\n");
    std::string out;
    auto r = Qxdiag({"--deployment", DeploymentFile(), "authinfo", host->BaseURL(), "nobody", "9900", dir / "data"},
                    dir, &out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stderrText, "Unknown user or site code\n");
    EXPECT_EQ(out, "");
}
