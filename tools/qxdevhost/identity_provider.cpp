/*
 * Answers the OpenID Connect code flow over four routes, reading each application's settings from
 * the scenario text at request time. Discovery hands out the addresses, Authorize issues a code
 * and redirects, Token trades the code for a signed ID token, and Keys publishes the public half
 * of the signing key. The handlers share one Impl: its mutex guards the code map and the making of
 * the keys, while the scenario text and the base address function are only read. Register has to
 * run before requests arrive, because the handlers build the issuer and endpoint addresses from
 * the function it stores.
 */
#include "identity_provider.h"

#include "auth/sso/id_token.h"
#include "platform/error.h"
#include "platform/ini_file.h"

#include <chrono>
#include <ctime>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace qx::devhost {

namespace {

using nlohmann::json;
using sso::Base64UrlEncode;

// OpenSSL keys are reference counted and must go back through EVP_PKEY_free, not delete.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey NewKey()
{
    Pkey key(EVP_RSA_gen(2048));
    if (!key)
        throw Error("qxdevhost: no RSA key could be made for the identity provider", ErrorKind::Program);
    return key;
}

// Gives one integer of the key as big-endian bytes without leading zeros, the form a JWK needs
// before base64url. The exponent 65537 becomes the three bytes 01 00 01; the modulus of a 2048-bit
// key takes 256 bytes.
std::string BigNumber(const EVP_PKEY* key, const char* name)
{
    // Starting from null makes OpenSSL allocate the number, so it belongs to this function and is
    // freed below.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        throw Error("qxdevhost: unreadable RSA key", ErrorKind::Format);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
}

// Makes an RS256 signature: SHA-256 with the PKCS #1 v1.5 padding that OpenSSL uses for RSA keys
// unless told otherwise.
std::string Sign(EVP_PKEY* key, const std::string& input)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    // With a null buffer EVP_DigestSign signs nothing and only reports the largest size a
    // signature can take, 256 bytes for these keys.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) <= 0 ||
        EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) <=
            0)
        throw Error("qxdevhost: signing failed", ErrorKind::Program);
    std::string sig(size, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0)
        throw Error("qxdevhost: signing failed", ErrorKind::Program);
    // The second call stores the length really written in size, so surplus bytes are cut off here.
    sig.resize(size);
    return sig;
}

// The argument counts random bytes, not characters; the text is longer. The base64url alphabet has
// no plus or slash, so Authorize can put a code into the query without escaping it.
std::string Random(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    return Base64UrlEncode(raw);
}

// Returns the 32 raw digest bytes, not hex, because PKCE's S256 is defined over the raw digest.
std::string Sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), size);
}

// The loopback redirect addresses of native applications, any port.
bool LoopbackRedirect(const std::string& uri)
{
    // Each prefix ends in a colon or slash, so a host name that merely starts with localhost does
    // not match. An @ could turn the loopback part into user information before another host, and
    // a # would push the appended query into the fragment, so both are refused.
    for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/"})
        if (uri.rfind(prefix, 0) == 0)
            return uri.find_first_of("#@ ") == std::string::npos;
    return false;
}

// What Authorize was asked for, kept so that Token can insist on the same values. The steady clock
// keeps a change of the system time from altering a code's age.
struct IssuedCode {
    std::string tenant, client, redirect, challenge, nonce;
    std::chrono::steady_clock::time_point issued;
};

} // namespace

// Requests may run on several server threads at once, so anything changed after Register needs the
// mutex.
struct IdentityProvider::Impl {
    std::string scenario;
    std::function<std::string()> baseURL;
    std::mutex mutex;
    Pkey key, foreignKey; // made on first use; the foreign one is never published
    // Keyed by the code itself. An entry leaves as soon as Token finds it, whether or not the
    // exchange then succeeds.
    std::map<std::string, IssuedCode> codes;

    // A setting that is absent yields the fallback, so an application without Fault matches none
    // of the fault names and gets a correct answer.
    std::string Get(const std::string& section, const char* name, const std::string& fallback = "") const
    {
        return platform::FindProfileValue(scenario, section, name).value_or(fallback);
    }
    // Searches the text for the exact section header, so spacing and letter case must be as
    // written here: tenant, one space, application.
    bool Registered(const std::string& tenant, const std::string& client) const
    {
        return scenario.find("[SignOn " + tenant + " " + client + "]") != std::string::npos;
    }
    // The space after the tenant keeps a shorter name from matching a longer one: "ab" is not
    // found in "[SignOn abc app]".
    bool KnownTenant(const std::string& tenant) const
    {
        return scenario.find("[SignOn " + tenant + " ") != std::string::npos;
    }
    // Discovery and the iss claim both take the issuer from here, since a client compares the two
    // as exact text.
    std::string Issuer(const std::string& tenant) const { return baseURL() + "/sso/" + tenant + "/v2.0"; }

    // Making the keys under the lock keeps two simultaneous first requests from creating different
    // ones. The pointer stays good after the lock is released because a key, once made, is not
    // replaced while Impl lives.
    EVP_PKEY* Key(bool foreign)
    {
        std::lock_guard lock(mutex);
        if (!key)
            key = NewKey();
        if (foreign && !foreignKey)
            foreignKey = NewKey();
        return foreign ? foreignKey.get() : key.get();
    }

    // The no-store header matters most for the token answer, which must not stay in a cache.
    static void Json(httplib::Response& res, int status, const json& doc)
    {
        res.status = status;
        res.set_header("Cache-Control", "no-store");
        res.set_content(doc.dump(), "application/json");
    }

    void Discovery(const httplib::Request& req, httplib::Response& res)
    {
        const std::string tenant = req.matches[1];
        if (!KnownTenant(tenant)) {
            Json(res, 400, {{"error", "invalid_tenant"}, {"error_description", "Unknown tenant " + tenant}});
            return;
        }
        const std::string base = baseURL() + "/sso/" + tenant;
        Json(res, 200,
             {{"issuer", Issuer(tenant)},
              {"authorization_endpoint", base + "/oauth2/v2.0/authorize"},
              {"token_endpoint", base + "/oauth2/v2.0/token"},
              {"jwks_uri", base + "/discovery/v2.0/keys"},
              {"response_types_supported", {"code"}},
              {"subject_types_supported", {"pairwise"}},
              {"id_token_signing_alg_values_supported", {"RS256"}},
              {"code_challenge_methods_supported", {"S256"}},
              {"scopes_supported", {"openid", "profile"}}});
    }

    // Publishes the same key for whichever tenant is in the path. The kid must equal the one Token
    // writes into its header, or clients cannot find the key.
    void Keys(const httplib::Request&, httplib::Response& res)
    {
        EVP_PKEY* k = Key(false);
        // The additional pair of braces makes "keys" an array holding one object, as a JWK set
        // requires.
        Json(res, 200,
             {{"keys",
               {{{"kty", "RSA"},
                 {"use", "sig"},
                 {"alg", "RS256"},
                 {"kid", "qxdevhost-1"},
                 {"n", Base64UrlEncode(BigNumber(k, OSSL_PKEY_PARAM_RSA_N))},
                 {"e", Base64UrlEncode(BigNumber(k, OSSL_PKEY_PARAM_RSA_E))}}}}});
    }

    // Problems with the application or redirect address are answered on the page itself; later
    // ones travel back to the redirect address as an error in the query.
    void Authorize(const httplib::Request& req, httplib::Response& res)
    {
        const std::string tenant = req.matches[1];
        const std::string client = req.get_param_value("client_id");
        const std::string redirect = req.get_param_value("redirect_uri");
        // Without a registered application and a loopback address there is
        // nowhere safe to send an answer: the page says so and stops.
        if (!Registered(tenant, client) || !LoopbackRedirect(redirect)) {
            res.status = 400;
            res.set_content("The application or its redirect address is not registered.", "text/plain");
            return;
        }
        const std::string section = "SignOn " + tenant + " " + client;
        const std::string fault = Get(section, "Fault");
        std::string state = req.get_param_value("state");
        // A state of "abc" comes back as "forged-abc", so the client's comparison must fail. This
        // also applies when the answer is an error.
        if (fault == "state")
            state = "forged-" + state;
        // Each branch below leaves something in the query, which is why the state can be appended
        // with an ampersand. Malformed requests are reported before Deny is considered.
        std::string query;
        if (req.get_param_value("response_type") != "code")
            query = "error=unsupported_response_type";
        else if (req.get_param_value("code_challenge").empty() ||
                 req.get_param_value("code_challenge_method") != "S256")
            query = "error=invalid_request&error_description=" +
                    httplib::detail::encode_query_param("PKCE with S256 is required");
        else if (platform::ParseProfileInt(Get(section, "Deny"), 0) != 0)
            query = "error=access_denied&error_description=" +
                    httplib::detail::encode_query_param("The user declined to sign in.");
        else {
            // The lock is held just for the map insertion; the random code is made before it.
            const std::string code = Random(32);
            {
                std::lock_guard lock(mutex);
                codes[code] = IssuedCode{tenant,
                                         client,
                                         redirect,
                                         req.get_param_value("code_challenge"),
                                         req.get_param_value("nonce"),
                                         std::chrono::steady_clock::now()};
            }
            query = "code=" + code;
        }
        query += "&state=" + httplib::detail::encode_query_param(state);
        res.status = 302;
        // A redirect address may bring its own query: one ending in "?x=1" continues with
        // "&code=", one without a question mark gets "?code=".
        res.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + query);
        res.set_header("Cache-Control", "no-store");
    }

    // Takes the code out of the map first, then checks it against the request, and only then
    // builds the token with the configured fault.
    void Token(const httplib::Request& req, httplib::Response& res)
    {
        const std::string tenant = req.matches[1];
        auto refuse = [&](const char* error, const std::string& description) {
            Json(res, 400, {{"error", error}, {"error_description", description}});
        };
        if (req.get_param_value("grant_type") != "authorization_code")
            return refuse("unsupported_grant_type", "Only authorization codes are exchanged here.");
        // Copying and erasing under one lock means that two requests with the same code cannot
        // both succeed. As the erase comes before the checks, a failed exchange uses up the code
        // too.
        IssuedCode issued;
        {
            std::lock_guard lock(mutex);
            const auto it = codes.find(req.get_param_value("code"));
            if (it == codes.end())
                return refuse("invalid_grant", "The code is unknown or was used already.");
            issued = it->second;
            codes.erase(it); // one use only
        }
        // A code presented under another tenant gets the same answer as one older than ten
        // minutes.
        if (issued.tenant != tenant || std::chrono::steady_clock::now() - issued.issued > std::chrono::minutes(10))
            return refuse("invalid_grant", "The code has expired.");
        if (req.get_param_value("client_id") != issued.client)
            return refuse("invalid_client", "The code was issued to another application.");
        if (req.get_param_value("redirect_uri") != issued.redirect)
            return refuse("invalid_grant", "The redirect address differs from the authorization request.");
        // Repeats the client's S256 calculation: the verifier is hashed and encoded, and the text
        // must equal the challenge stored by Authorize.
        if (Base64UrlEncode(Sha256(req.get_param_value("code_verifier"))) != issued.challenge)
            return refuse("invalid_grant", "The code verifier does not match the code challenge.");

        const std::string section = "SignOn " + tenant + " " + issued.client;
        const std::string fault = Get(section, "Fault");
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // A normal token lasts one hour. With now at 10000, "expired" gives iat and nbf 2800 and
        // exp 6400, while "notyet" keeps iat at 10000 and gives nbf 13600 and exp 17200.
        std::int64_t iat = now, nbf = now, exp = now + 3600;
        if (fault == "expired") {
            iat = nbf = now - 7200;
            exp = now - 3600;
        } else if (fault == "notyet") {
            nbf = now + 3600;
            exp = now + 7200;
        }
        // The issuer, audience and nonce faults each replace just their own claim, so a client
        // that refuses the token does so for that claim alone.
        json claims = {{"ver", "2.0"},
                       {"iss", fault == "issuer" ? baseURL() + "/sso/another-tenant/v2.0" : Issuer(tenant)},
                       {"aud", fault == "audience" ? "00000000-aaaa-bbbb-cccc-000000000000" : issued.client},
                       {"iat", iat},
                       {"nbf", nbf},
                       {"exp", exp},
                       {"nonce", fault == "nonce" ? "forged-nonce" : issued.nonce},
                       {"tid", tenant}};
        const std::string user = Get(section, "User"), name = Get(section, "Name"), oid = Get(section, "ObjectID");
        // Hashing tenant and user gives a subject that stays the same from run to run and needs no
        // storage.
        claims["sub"] = Base64UrlEncode(Sha256(tenant + "/" + user));
        // Settings that are not given leave their claim out instead of sending it empty.
        if (!user.empty())
            claims["preferred_username"] = user;
        if (!name.empty())
            claims["name"] = name;
        if (!oid.empty())
            claims["oid"] = oid;
        // The header names the published key even when the foreign one signs, so for the signature
        // fault the client finds a key and the verification itself fails.
        const json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"kid", "qxdevhost-1"}};
        // The signature covers this exact text, so the same string goes into the token and the
        // JSON must not be dumped a second time.
        const std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
        const std::string token = input + "." + Base64UrlEncode(Sign(Key(fault == "signature"), input));
        // The access token is random text that is not stored; the ID token is what carries the
        // sign-in.
        Json(res, 200,
             {{"token_type", "Bearer"},
              {"scope", "openid profile"},
              {"expires_in", 3600},
              {"access_token", Random(32)},
              {"id_token", token}});
    }
};

IdentityProvider::IdentityProvider(std::string scenarioText) : impl_(std::make_unique<Impl>())
{
    impl_->scenario = std::move(scenarioText);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
IdentityProvider::~IdentityProvider() = default;

// The handlers keep a plain pointer to Impl, so this object must outlive the server's request
// handling. The group in each pattern takes one path segment, which the handlers read as the
// tenant.
void IdentityProvider::Register(httplib::Server& server, std::function<std::string()> baseURL)
{
    auto* d = impl_.get();
    d->baseURL = std::move(baseURL);
    server.Get(R"(/sso/([^/]+)/v2\.0/\.well-known/openid-configuration)",
               [d](const httplib::Request& req, httplib::Response& res) { d->Discovery(req, res); });
    server.Get(R"(/sso/([^/]+)/discovery/v2\.0/keys)",
               [d](const httplib::Request& req, httplib::Response& res) { d->Keys(req, res); });
    server.Get(R"(/sso/([^/]+)/oauth2/v2\.0/authorize)",
               [d](const httplib::Request& req, httplib::Response& res) { d->Authorize(req, res); });
    server.Post(R"(/sso/([^/]+)/oauth2/v2\.0/token)",
                [d](const httplib::Request& req, httplib::Response& res) { d->Token(req, res); });
}

} // namespace qx::devhost
