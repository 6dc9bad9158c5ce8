#pragma once
// `IdentityProvider`: an OpenID Connect identity provider below /sso/ on the test host, for
// tests and the demo; each application's answer can be spoiled on purpose to prove the
// component's checks.
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace qx::devhost {

// An OpenID Connect identity provider for tests and the demo, below /sso/ on
// the test host: discovery, an authorize endpoint that approves the configured
// user at once (or denies), a token endpoint that checks the code, the PKCE
// verifier, the client and the redirect address, ID tokens signed with a
// throwaway RSA key, and the key set. Point AuthorityURL at <host>/sso/.
//
// scenario.ini, one section per registered application:
//   [SignOn <tenant> <application>]  User (preferred_username), Name, ObjectID,
//       Deny (1: the user declines), Fault (one of: signature, audience,
//       expired, notyet, nonce, state, issuer; the answer is spoiled that way)
class IdentityProvider {
public:
    explicit IdentityProvider(std::string scenarioText);
    ~IdentityProvider();
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    // Adds the routes; `baseURL` gives "https://127.0.0.1:<port>" once listening.
    void Register(httplib::Server& server, std::function<std::string()> baseURL);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qx::devhost
