/*
 * Checks when MakeTestCertificates keeps its files and when it makes new ones, and that qxdevhost
 * rejects a bad port. The first test calls it again and again on one folder, spoiling a file in
 * between, and tells reuse from renewal by whether the CA file's content changed. One helper
 * compares a certificate's end date with the clock, the other puts an expired certificate in place
 * of a good one.
 */
#include "support/test_support.h"
#include "test_certificates.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// notAfter of the certificate in `file`, compared with now plus `seconds`: >0 later.
int ExpiresAfter(const std::string& file, long seconds)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), std::fclose);
    // 0 for a file that cannot be opened or parsed fails the checks for later and for earlier
    // alike.
    if (!f)
        return 0;
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert)
        return 0;
    time_t when = ::time(nullptr) + seconds;
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &when) > 0 ? 1 : -1;
}

// Overwrites `file` with a self-signed certificate that expired an hour ago.
void WriteExpiredCertificate(const std::string& file)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);
    ASSERT_TRUE(key && cert);
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    // Offsets in seconds from now: valid from two hours ago until one hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -7200);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key, makes it self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "w"), std::fclose);
    ASSERT_TRUE(f && PEM_write_X509(f.get(), cert.get()) == 1);
}

} // namespace

TEST(TestCertificates, TheKeyIsPrivateAndExpiredSetsAreMadeAnew)
{
    qx::test::TempDir dir;
    const auto files = qx::devhost::MakeTestCertificates(dir / "certs");
    struct stat st {};
    ASSERT_EQ(::stat(files.keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A fresh certificate must last at least another day.
    EXPECT_GT(ExpiresAfter(files.certFile, 24 * 3600), 0);
    const std::string ca = qx::test::ReadFile(files.caFile);
    EXPECT_EQ(qx::test::ReadFile(qx::devhost::MakeTestCertificates(dir / "certs").caFile), ca); // reused

    WriteExpiredCertificate(files.certFile);
    // A failed assertion inside the helper only leaves the helper, so this makes sure that the
    // expired certificate is really in place.
    ASSERT_LT(ExpiresAfter(files.certFile, 0), 0);
    qx::devhost::MakeTestCertificates(dir / "certs");
    EXPECT_GT(ExpiresAfter(files.certFile, 24 * 3600), 0);
    EXPECT_NE(qx::test::ReadFile(files.caFile), ca);

    // A key that others can read is not used again either.
    const std::string ca2 = qx::test::ReadFile(files.caFile);
    ::chmod(files.keyFile.c_str(), 0644);
    qx::devhost::MakeTestCertificates(dir / "certs");
    EXPECT_NE(qx::test::ReadFile(files.caFile), ca2);
    ASSERT_EQ(::stat(files.keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Qxdevhost, ABadPortIsAUsageError)
{
    qx::test::TempDir dir;
    // Not a number, above 65535, negative, and too large for 32 bits.
    for (const char* port : {"abc", "70000", "-1", "99999999999"}) {
        const std::string cmd = "'" + std::string(QX_BIN_DIR) + "/qxdevhost' --scenario '" + dir.Path() + "' --port '" +
                                port + "' 2>'" + dir / "err.txt" + "'";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << port;
        EXPECT_EQ(WEXITSTATUS(status), 2) << port;
        EXPECT_NE(qx::test::ReadFile(dir / "err.txt").find("--port needs a number"), std::string::npos) << port;
    }
}
