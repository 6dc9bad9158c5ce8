#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qx::sso {

class LoopbackReceiver;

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

struct SignInOutcome {
    bool authorised = false;
    std::string message, userName, userId, tenant, client, expiry;
};

// One OpenID Connect sign-in: authorization code with PKCE (S256) through the
// user's browser and a loopback redirect, then the complete ID token check.
// Prepare() does what can fail at once (arguments, settings, the local port);
// Run() does the rest on the caller's thread and never throws.
class SignInFlow {
public:
    SignInFlow(SignInSettings settings, std::string tenant, std::string application);
    ~SignInFlow();
    SignInFlow(const SignInFlow&) = delete;
    SignInFlow& operator=(const SignInFlow&) = delete;

    void Prepare(); // throws qx::Error
    SignInOutcome Run(const std::atomic<bool>& cancelled);

private:
    SignInOutcome RunOrThrow(const std::atomic<bool>& cancelled);

    SignInSettings settings_;
    std::string tenant_, application_;
    std::string state_, nonce_, verifier_;
    std::unique_ptr<LoopbackReceiver> receiver_;
};

// "MM/dd/yyyy hh:mm:ss" in local time; the time left out at midnight.
std::string DateTimeText(std::int64_t unixSeconds);

} // namespace qx::sso
