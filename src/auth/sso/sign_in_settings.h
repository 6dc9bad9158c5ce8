#pragma once
// `SignInSettings`: the component's settings, read by `ReadSignInSettings` from deployment.ini
// beside the library, defaults for whatever is missing or out of range; plus the discovery
// address and the date text in which the component reports the token expiry.
#include <cstdint>
#include <string>

namespace qx::sso {

// The component's settings, from deployment.ini beside the library.
struct SignInSettings {
    std::string authority = "https://login.microsoftonline.com/"; // AuthorityURL; may hold "{tenant}"
    std::string caBundle;                                         // CABundle
    bool allowPlainHttp = false;                                  // AllowPlainHttp=1
    int timeoutSeconds = 300;                                     // SignInTimeout
};

SignInSettings ReadSignInSettings(const std::string& deploymentFile);

// The discovery document's address for a tenant.
std::string DiscoveryURL(const std::string& authority, const std::string& tenant);

// "MM/dd/yyyy hh:mm:ss" in local time; the time left out at midnight.
std::string DateTimeText(std::int64_t unixSeconds);

} // namespace qx::sso
