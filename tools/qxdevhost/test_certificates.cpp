/*
 * Provides a throwaway certificate authority and a loopback server certificate signed by it, as
 * PEM files in one folder. MakeTestCertificates first asks Reusable whether the saved set will do;
 * if not, it builds both certificates in memory and writes them with WritePem. The authority's
 * private key is not saved, so a new server certificate comes with a new authority, and clients
 * must then load the new CA file.
 */
#include "test_certificates.h"

#include "platform/error.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::devhost {

namespace {

// The freeing function is a template argument, so the deleter holds no data and the smart pointer
// stays as small as a plain one.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void Check(bool ok, const char* what)
{
    if (!ok)
        throw Error(std::string("Unable to make the test certificates: ") + what, ErrorKind::Program);
}

Key NewKey()
{
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// The context names issuer and subject because "hash" and "keyid" are worked out from those
// certificates. The subject's public key must therefore be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, at the end for -1, so the extension made here is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with issuerKey.
Cert NewCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial)
{
    Cert cert(X509_new());
    Check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the name must be filled in
    // before this.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (!issuer) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients connecting to an IP address look for it among the IP entries here, so the common
        // name alone would not do.
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Written under a fresh name with `mode` and renamed into place, so a private
// key is never readable by others, not even for a moment.
void WritePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write)
{
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL guarantees a new file, so the mode applies from its creation; an existing file would
    // keep its old permissions.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    Check(fd >= 0, path.c_str());
    std::unique_ptr<FILE, int (*)(FILE*)> f(::fdopen(fd, "w"), std::fclose);
    // Once fdopen succeeds, the stream owns the descriptor; only after a failure must it be closed
    // by hand.
    if (!f)
        ::close(fd);
    // Flushing before the rename brings out write errors, such as a full disk, while the old file
    // is still in place.
    Check(f != nullptr && write(f.get()) == 1 && std::fflush(f.get()) == 0, path.c_str());
    f.reset();
    Check(::rename(temp.c_str(), path.c_str()) == 0, path.c_str());
}

// A saved set is reused only while its certificates hold for another day and
// the key is the owner's alone.
bool Reusable(const CertificateFiles& files)
{
    struct stat st {};
    // The mask 077 covers group and others: 0600 passes, while 0640 leaves 040 and is refused.
    if (::stat(files.keyFile.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        return false;
    for (const std::string& file : {files.caFile, files.certFile}) {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "r"), std::fclose);
        if (!f)
            return false;
        Cert cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
        if (!cert)
            return false;
        const time_t tomorrow = ::time(nullptr) + 24 * 3600;
        // Both comparisons return zero for a time that cannot be read, so such a certificate
        // counts as unusable too.
        if (X509_cmp_time(X509_get0_notAfter(cert.get()), const_cast<time_t*>(&tomorrow)) <= 0 ||
            X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0)
            return false;
    }
    return true;
}

} // namespace

CertificateFiles MakeTestCertificates(const std::string& folder)
{
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    ::mkdir(dir.c_str(), 0700);
    CertificateFiles files{dir + "ca.pem", dir + "server.pem", dir + "server.key"};
    if (Reusable(files))
        return files;
    Key caKey = NewKey();
    Cert ca = NewCert(caKey.get(), "qxdevhost test CA", nullptr, nullptr, 1);
    Key serverKey = NewKey();
    Cert server = NewCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2);
    // Mode 0600 is also what Reusable demands of the key on the next run.
    WritePem(files.keyFile, 0600,
             [&](FILE* f) { return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    WritePem(files.certFile, 0644, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    WritePem(files.caFile, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    return files;
}

} // namespace qx::devhost
