#pragma once
// `SignInFlow`: one OpenID Connect sign-in of the component (authorization code with PKCE through
// the browser and a loopback redirect, then the complete ID token check). `Prepare` throws what
// can fail at once; `Run` never throws and reports through `SignInOutcome`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/sso/sign_in_settings.h"

namespace qx::sso {

class LoopbackReceiver;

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

} // namespace qx::sso
