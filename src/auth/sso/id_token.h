#pragma once
// Reading and checking OpenID Connect ID tokens (compact JWS) against the provider's published
// key set: `ReadKeySet`, `ReadIdToken`, and `CheckIdToken`, which passes a token only when its
// signature, issuer, audience, expiry, not-before and nonce all do. Everything here reads outside
// input: every failure throws qx::Error with a ready-to-show reason.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sso {

std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no stray bits.
std::string Base64UrlDecode(std::string_view text);

// One RSA signing key of a JWKS document (modulus and exponent as big-endian bytes).
struct SigningKey {
    std::string kid, alg, use;
    std::string modulus, exponent;
};

// The RSA keys of a JWKS document; other key types are left out.
std::vector<SigningKey> ReadKeySet(const std::string& json);

// The parts of a compact token, decoded but not yet trusted.
struct IdTokenParts {
    std::string alg, kid;
    std::string headerJson, claimsJson;
    std::string signingInput; // header "." payload, as received
    std::string signature;
};
IdTokenParts ReadIdToken(const std::string& compact);

// What the token must say to answer this sign-in.
struct TokenExpectations {
    std::string issuer;   // may hold "{tenantid}", replaced by the token's tid
    std::string audience; // the application
    std::string nonce;
    std::int64_t now = 0;         // seconds since 1970
    std::int64_t allowance = 120; // clock difference allowed, seconds
};

// The claims the program reports.
struct Identity {
    std::string userName; // preferred_username, else name
    std::string userId;   // oid, else sub
    std::string tenant;   // tid (empty when absent)
    std::int64_t expires = 0;
};

// Checks signature (RS256/RS384/RS512 against the key named by kid, at least
// 2048 bits), issuer, audience, expiry, not-before and nonce.
Identity CheckIdToken(const std::string& compact, const std::vector<SigningKey>& keys, const TokenExpectations& expect);

} // namespace qx::sso
