#pragma once
// `ServiceCredentials`: the HTTP Basic credentials every request and download carries. The
// deployment settings keep them hidden (Base64 of the scrambled form); they are made plain once,
// on first use, and never logged or shown. `HideText` makes the hidden form for administrators.
#include <string>

namespace qx {

struct ServiceCredentials {
    std::string user, password;
};

const ServiceCredentials& GetServiceCredentials();
// Makes them plain now (program start), so that a bad setting shows at once.
void PrepareServiceCredentials();
// Hidden form -> plain text.
std::string RevealHidden(const std::string& hidden);
// Plain text -> hidden form (for administrators writing a deployment file).
std::string HideText(const std::string& plain);

} // namespace qx
