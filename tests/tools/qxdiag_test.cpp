/*
 * Starts the built qxdiag program as a child process and judges it from outside: by its exit code,
 * by the text on standard output and standard error, and by the files it leaves. Qxdiag() builds
 * the command line, catches both streams in files of the test's own folder and hands them back.
 * Some tests need only local files and known cipher vectors; the others start the test host and
 * write a deployment file whose CABundle decides whether that host is accepted. Exit code 0 means
 * success, 1 a failure with a message and 2 an unknown command.
 */
#include "support/host_fixture.h"
#include "support/test_support.h"
#include "test_certificates.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Both files are overwritten by each run and stay in dir, so a test that lists the folder has
    // to expect them. A caller that passes out gets standard output as well.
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
    // The first run names no deployment file and the second names the one beside the program.
    // Encryption is compared byte for byte, so its output has to be the same on every run.
    r = Qxdiag(
        {"--deployment", std::string(QX_BIN_DIR) + "/deployment.ini", "encrypt", Vector("plain-9.bin"), dir / "enc"},
        dir);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(qx::test::ReadFile(dir / "enc"), qx::test::ReadFile(Vector("enc-9.bin")));
}

TEST(Qxdiag, AReportThatCannotBeWrittenOutIsAFailure)
{
    qx::test::TempDir dir;
    std::filesystem::create_directories(dir / "site/COMMON");
    // Builds its own command because Qxdiag() sends standard output to a file. Every write to
    // /dev/full fails with a full-disk error, which with buffered output may come up only at the
    // final flush.
    const std::string cmd = "'" + std::string(QX_BIN_DIR) + "/qxdiag' status --root '" + dir / "site" + "' --common '" +
                            dir / "site/COMMON" + "' >/dev/full 2>'" + dir / "stderr.txt" + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(qx::test::ReadFile(dir / "stderr.txt").find("the output could not be written"), std::string::npos);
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

TEST(Qxdiag, AFailureTouchesNoFileButItsOwn)
{
    qx::test::TempDir dir;
    // Wildcards in OUTPUT name one file, and a failure leaves an existing OUTPUT as it was.
    for (const char* other : {"out1", "outx", "out*"})
        qx::test::WriteFile(dir / other, other);
    // The single quotes around each argument keep the shell from expanding out*, so the program
    // gets the asterisk itself. Each file holds its own name, which shows any overwrite or mix-up.
    // First the input is missing, then it exists but has a bad format.
    auto r = Qxdiag({"decrypt", dir / "missing.bin", dir / "out*"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("Unable to open"), std::string::npos) << r.stderrText;
    r = Qxdiag({"decrypt", Vector("bad-count-9.bin"), dir / "out*"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    for (const char* other : {"out1", "outx", "out*"})
        EXPECT_EQ(qx::test::ReadFile(dir / other), other);
    // The full listing shows that no temporary file stays behind; stderr.txt and stdout.txt come
    // from Qxdiag().
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out*", "out1", "outx", "stderr.txt", "stdout.txt"}));
    // Success replaces it.
    r = Qxdiag({"decrypt", Vector("enc-1000.bin"), dir / "out*"}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(qx::test::ReadFile(dir / "out*"), qx::test::ReadFile(Vector("plain-1000.bin")));
}

TEST(Qxdiag, AMissingDeploymentFileIsNamedAsUnreadable)
{
    qx::test::TempDir dir;
    const auto r = Qxdiag({"--deployment", dir / "none.ini", "decrypt", Vector("enc-8.bin"), dir / "out"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.stderrText,
              "Cannot read the deployment settings " + dir / "none.ini" + ": No such file or directory\n");
    EXPECT_FALSE(qx::test::Exists(dir / "out"));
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
    // The same, but CABundle names another throwaway CA: the host is not trusted.
    std::string DeploymentTrustingAnotherCA()
    {
        const std::string deployment = DeploymentFile();
        const auto other = qx::devhost::MakeTestCertificates(dir / "other-ca");
        std::string ini = qx::test::ReadFile(deployment);
        // Cuts from CABundle= to the end of the file, which works because DeploymentFile() writes
        // that setting last; a key added after it would be lost here.
        ini.replace(ini.find("CABundle="), std::string::npos, "CABundle=" + other.certFile + "\n");
        qx::test::WriteFile(deployment, ini);
        return deployment;
    }
};

TEST_F(QxdiagHostTest, AuthinfoPrintsTheRecordWithSecretsHidden)
{
    // The umlaut is the single byte \xfc on the host side and must come out as the UTF-8 pair C3
    // BC. Both secrets are printed as (hidden), and AuthTokenRefresh is printed though the
    // scenario does not set it.
    StartHost("[User jdoe 9900]\nSerialNo=42\nAuthType=AAD\nAuthOrg=Klinik M\xfcller\nAuthOrgID=t1\nAuthAppID=a2\n"
              "AuthAppSecret=topsecret\nAuthUserSecret=x\nAuthDomain=dom\nAuthUserID=u\nAuthPreferredUsername=p\n");
    std::string out;
    auto r = Qxdiag({"--deployment", DeploymentFile(), "authinfo", host->BaseURL(), "jdoe", "9900", dir / "data"}, dir,
                    &out);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(out,
              "AuthType=AAD\nAuthOrg=Klinik M\xC3\xBCller\nAuthOrgID=t1\nAuthAppID=a2\nAuthAppSecret=(hidden)\n"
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

namespace {
// Opens without O_CREAT and writes in one call, since the kernel takes a uid_map or gid_map in a
// single write only. A short write counts as failure.
bool WriteText(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}
} // namespace

TEST_F(QxdiagHostTest, TheCABundleIsTheOnlyTrustAnchor)
{
    // The system's certificate folder vouches for the host (in a private mount
    // namespace, so the machine's own folder is never touched), while CABundle
    // names another CA: the connection must fail.
    StartHost("[User jdoe 9900]\nSerialNo=42\n");
    const std::string deployment = DeploymentTrustingAnotherCA();
    const std::string systemFolder = dir / "system-certs";
    ::mkdir(systemFolder.c_str(), 0755);
    // OpenSSL finds a certificate in such a folder by a file name made from a hash of its subject,
    // so the copy must bear that name or it would not vouch for the host at all.
    const std::string hashed = qx::test::HashedCertificateName(host->CaFile());
    ASSERT_FALSE(hashed.empty());
    qx::test::WriteFile(systemFolder + "/" + hashed, qx::test::ReadFile(host->CaFile()));
    struct stat certs {};
    if (::stat("/etc/ssl/certs", &certs) != 0)
        GTEST_SKIP() << "no system certificate folder";

    const std::string qxdiag = std::string(QX_BIN_DIR) + "/qxdiag";
    const std::string url = host->BaseURL(), data = dir / "data";
    // Read before the fork, because in a new user namespace the ids show as unmapped until the
    // maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A plain mount namespace needs privileges. Without them a user namespace supplies them,
        // with one id mapped: for uid 1000 the map reads "0 1000 1", so 1000 outside is 0 inside.
        // setgroups must be denied before an unprivileged process may write gid_map.
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
                !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                ::_exit(77);
        }
        // Mounts are made private first, or the bind mount could spread back to the machine's own
        // namespace. Exit code 77 tells the parent that the set-up was not possible here.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(systemFolder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const char* argv[] = {qxdiag.c_str(), "--deployment", deployment.c_str(), "authinfo", url.c_str(),
                              "jdoe",         "9900",         data.c_str(),       nullptr};
        ::execv(qxdiag.c_str(), const_cast<char* const*>(argv));
        ::_exit(78);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Only 77 skips the test at this point. An exec that failed gives 78, which the check for 1
    // below then reports.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the host was trusted through the system's certificate folder";
    EXPECT_FALSE(qx::test::Exists(dir / "data/autheninfo_42.ini"));
}

TEST_F(QxdiagHostTest, AnUntrustedHostIsToldAsTheWindowTellsIt)
{
    StartHost("[User jdoe 9900]\nSerialNo=42\n");
    const std::string deployment = DeploymentTrustingAnotherCA();
    std::string out;
    const auto r =
        Qxdiag({"--deployment", deployment, "authinfo", host->BaseURL(), "jdoe", "9900", dir / "data"}, dir, &out);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(out, "");
    const auto lineEnd = r.stderrText.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << r.stderrText;
    const std::string human = r.stderrText.substr(0, lineEnd);
    EXPECT_EQ(human.rfind("The secure connection to ", 0), 0u) << r.stderrText;
    EXPECT_NE(human.find("127.0.0.1"), std::string::npos) << human;
    EXPECT_EQ(human.substr(human.find(" failed: ")),
              " failed: its certificate is not trusted here. Check the CABundle setting in deployment.ini.");
    const std::string technical = r.stderrText.substr(lineEnd + 1);
    EXPECT_GT(technical.size(), 1u) << "the technical text follows on its own line";
    EXPECT_EQ(technical.find('\r'), std::string::npos);
}

TEST(Qxdiag, DeploymentSlipsAreWarnedAbout)
{
    qx::test::TempDir dir;
    std::string ini = qx::test::ReadFile(std::string(QX_BIN_DIR) + "/deployment.ini");
    // The misspelled key is added to a complete file, so every needed setting is still there and
    // the slip costs a warning, not the run.
    qx::test::WriteFile(dir / "slip.ini", ini + "CABundel=/etc/ssl/ca.pem\n");
    auto r = Qxdiag({"--deployment", dir / "slip.ini", "decrypt", Vector("enc-1000.bin"), dir / "plain"}, dir);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stderrText, "qxdiag: warning: " + dir / "slip.ini" + ": CABundel: did you mean CABundle?\n");
    // Here the section name is misspelled, so FileCipherKey counts as missing although the line
    // stands in the file.
    qx::test::WriteFile(dir / "nosection.ini", "[Deploymnet]\nFileCipherKey=x\n");
    r = Qxdiag({"--deployment", dir / "nosection.ini", "decrypt", Vector("enc-1000.bin"), dir / "plain2"}, dir);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("The deployment setting FileCipherKey cannot be read from " + dir / "nosection.ini" +
                                ": it has no [Deployment] section ([Deploymnet] looks misspelled)."),
              std::string::npos)
        << r.stderrText;
}
