#pragma once
// `MakeTestCertificates`: a throwaway CA and a server certificate for 127.0.0.1, so the test host
// speaks TLS that clients verify, without touching the system's trust store.
#include <string>

namespace qx::devhost {

struct CertificateFiles {
    std::string caFile, certFile, keyFile;
};

// A throwaway CA and a server certificate for 127.0.0.1 and localhost, signed
// by it, written as PEM files into `folder` (reused when already there).
CertificateFiles MakeTestCertificates(const std::string& folder);

} // namespace qx::devhost
