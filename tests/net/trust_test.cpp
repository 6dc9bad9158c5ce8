// The CABundle setting is the only trust anchor of every kind of transfer:
// host exchanges, update downloads and the identity provider's calls.
#include "auth/sso/provider_client.h"
#include "common/fileops.h"
#include "protocol/http_client.h"
#include "support/host_fixture.h"
#include "test_certificates.h"
#include "update/fetch/downloader.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx {
namespace {

class TrustTest : public test::HostTest {
protected:
    void SetUp() override
    {
        StartHost("[User jdoe 9900]\nPassword=secret\nSerialNo=1234\nAuthOrg=Demo\n");
        MakeFolder(dir / "scenario/updates/1/2/");
        test::WriteFile(dir / "scenario/updates/1/2/a.dat", "update body");
        MakeFolder(dir / "out/");
        // Another throwaway set; its server certificate stands for another CA
        // (a subject other than the host CA's, so that the store looks further).
        other = devhost::MakeTestCertificates(dir / "other-ca");
    }

    // The kind of failure of each of the three transfers; General when it worked.
    std::vector<ErrorKind> TryAll()
    {
        std::vector<ErrorKind> kinds;
        auto attempt = [&](const std::function<void()>& f) {
            try {
                f();
                kinds.push_back(ErrorKind::General);
            } catch (const Error& e) {
                kinds.push_back(e.Kind());
            }
        };
        attempt([&] {
            THTTPClient c;
            c.HostURL = ServiceURL();
            c.Request().request = "GetAuthenInfo";
            c.Request().loginid = "jdoe";
            c.Request().sitecodeforusers = "9900";
            c.SendRequest(kHostTimeoutSeconds);
        });
        attempt([&] {
            update::Downloader d(update::ConnectionSettings{}, host->BaseURL() + "/updates/1/2/", dir / "out/");
            net::QuietObserver observer;
            update::Downloader::Discard(d.Fetch("a.dat", 0, -1, observer));
        });
        attempt([&] {
            sso::ProviderConnection connection;
            connection.caBundle = platform::Deployment().Get("CABundle");
            connection.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            sso::FetchFromProvider(host->BaseURL() + "/.well-known/openid-configuration", nullptr, connection);
        });
        return kinds;
    }

    void UseBundle(const std::string& file)
    {
        settings.Set("CABundle", file);
        platform::SetDeployment(settings);
    }

    devhost::CertificateFiles other;
};

const std::vector<ErrorKind> kAllWorked(3, ErrorKind::General);
const std::vector<ErrorKind> kAllRefused(3, ErrorKind::Tls);

TEST_F(TrustTest, TheHostsCAInTheBundleIsTrustedByAll) { EXPECT_EQ(TryAll(), kAllWorked); }

TEST_F(TrustTest, AnotherCAInTheBundleIsRefusedByAll)
{
    UseBundle(other.certFile);
    EXPECT_EQ(TryAll(), kAllRefused);
}

TEST_F(TrustTest, OpenSSLsEnvironmentDoesNotAddAnchors)
{
    UseBundle(other.certFile);
    const std::string folder = dir / "env-certs";
    ::mkdir(folder.c_str(), 0755);
    test::WriteFile(folder + "/" + test::HashedCertificateName(host->CaFile()), test::ReadFile(host->CaFile()));
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
    ::setenv("SSL_CERT_FILE", host->CaFile().c_str(), 1);
    const auto kinds = TryAll();
    ::unsetenv("SSL_CERT_DIR");
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(kinds, kAllRefused);
}

TEST_F(TrustTest, TheSystemStoreIsNotConsultedWhenABundleIsSet)
{
    // The system's certificate folder vouches for the host, in a private mount
    // namespace of a child (the machine's own folder is never touched), while
    // CABundle names another CA: every transfer must refuse.
    UseBundle(other.certFile);
    struct stat certs {};
    if (::stat("/etc/ssl/certs", &certs) != 0)
        GTEST_SKIP() << "no system certificate folder";
    const std::string folder = dir / "system-certs";
    ::mkdir(folder.c_str(), 0755);
    const std::string hashed = test::HashedCertificateName(host->CaFile());
    ASSERT_FALSE(hashed.empty());
    test::WriteFile(folder + "/" + hashed, test::ReadFile(host->CaFile()));
    test::WriteFile(folder + "/ca-certificates.crt", test::ReadFile(host->CaFile()));
    // A child forked while one of the host's threads holds an allocator lock
    // can block for ever (the sanitizer build shows it); such a child is ended
    // and the fork made again.
    int status = 0;
    bool ended = false;
    for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(77);
            // Bit i: transfer i was not refused for its certificate.
            int trusted = 0;
            const auto kinds = TryAll();
            for (std::size_t i = 0; i < kinds.size(); ++i)
                if (kinds[i] != ErrorKind::Tls)
                    trusted |= 1 << i;
            // And with no bundle, the system folder of the namespace is what vouches.
            UseBundle("");
            if (TryAll() != kAllWorked)
                trusted |= 8;
            ::_exit(trusted);
        }
        for (int waited = 0; waited < 300 && !ended; ++waited) { // half a minute, where it takes one second
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            ASSERT_GE(done, 0);
            if (done == child)
                ended = true;
            else
                ::usleep(100 * 1000);
        }
        if (!ended) {
            ::kill(child, SIGKILL); // our own child, stuck
            ::waitpid(child, nullptr, 0);
        }
    }
    ASSERT_TRUE(ended) << "the child never finished";
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the host exchange trusted the system store";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the update download trusted the system store";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the identity provider call trusted the system store";
    EXPECT_EQ(WEXITSTATUS(status) & 8, 0)
        << "without a bundle, the system store was not used (the test proves nothing)";
}

} // namespace
} // namespace qx
