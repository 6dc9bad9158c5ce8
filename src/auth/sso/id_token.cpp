/*
 * Decides whether an ID token from the identity provider proves who signed in. `ReadKeySet` turns
 * the provider's key set into RSA keys; `CheckIdToken` splits the token with `ReadIdToken`, picks
 * a key, verifies the signature and only then reads the claims. Issuer, audience, times and nonce
 * must all match the caller's expectations before an `Identity` is returned. Failure is always an
 * exception, so a returned value means that every check passed. Nothing is kept between calls.
 */
#include "auth/sso/id_token.h"

#include "platform/error.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace qx::sso {

namespace {

using nlohmann::json;

// The limits on token and key set are compared with the text as received, before any decoding or
// parsing, so oversized input costs little.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;
constexpr std::size_t kMaxKeySetBytes = 1 << 20;
constexpr std::size_t kMaxModulusBytes = 1024; // 8192 bits

// A character's position is its value, and `Sextet` must give the same numbers back: "A" is 0, "a"
// 26, "0" 52, "-" 62 and "_" 63.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    // "+", "/" and the padding "=" end here too, so ordinary base64 and padded text are refused.
    return -1;
}

// Never returns, and callers rely on that: they go on using the checked value without an else
// branch.
[[noreturn]] void Refuse(const std::string& why)
{
    throw Error("The identity provider's token was refused: " + why, ErrorKind::Refused);
}

json ParseObject(const std::string& text, const char* what)
{
    // With exceptions switched off, bad JSON comes back as a discarded value and is reported in
    // the program's own error type.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw Error(std::string("The identity provider sent an unreadable ") + what + ".", ErrorKind::Format);
    return doc;
}

// A missing member and one of another type both give an empty string, so a caller that requires a
// value needs to test only for empty.
std::string StringMember(const json& obj, const char* name)
{
    const auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A NumericDate: seconds since 1970, a number (fractions are cut).
bool TimeMember(const json& obj, const char* name, std::int64_t& out)
{
    const auto it = obj.find(name);
    // Absence is left to the caller, since "exp" is required and "nbf" is not. A member that is
    // present but unusable is refused here.
    if (it == obj.end())
        return false;
    constexpr std::int64_t kLimit = 1'000'000'000'000'000; // keeps the arithmetic below in range
    // Tested before the signed case because the library calls unsigned numbers integers too; a
    // value above the signed range would otherwise turn negative and pass as a different time.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kLimit))
            Refuse("its " + std::string(name) + " time is out of range");
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        if (out < -kLimit || out > kLimit)
            Refuse("its " + std::string(name) + " time is out of range");
        return true;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well. The range also has to hold before the cast, which is undefined for doubles that do
        // not fit. 1700000000.9 becomes 1700000000.
        if (!(v > -1.0e15 && v < 1.0e15))
            Refuse("its " + std::string(name) + " time is out of range");
        out = static_cast<std::int64_t>(v);
        return true;
    }
    Refuse("its " + std::string(name) + " time is not a number");
}

// These deleters let unique_ptr free OpenSSL's objects on every way out, including the exceptions
// thrown between the steps.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

std::unique_ptr<EVP_PKEY, PkeyDeleter> RsaPublicKey(const SigningKey& key)
{
    // Both numbers are big-endian bytes. The size fits an int because `ReadKeySet` caps the
    // lengths. `n` and `e` must live until the parameters are built, as the builder only refers to
    // them.
    std::unique_ptr<BIGNUM, BnDeleter> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.modulus.data()),
                                                   static_cast<int>(key.modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, BnDeleter> e(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.exponent.data()),
                                                   static_cast<int>(key.exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        throw Error("Out of memory while reading a signing key.", ErrorKind::Program);
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        Refuse("the provider's signing key is unusable");
    return std::unique_ptr<EVP_PKEY, PkeyDeleter>(raw);
}

bool VerifySignature(const SigningKey& key, const EVP_MD* digest, const std::string& input,
                     const std::string& signature)
{
    auto pkey = RsaPublicKey(key);
    // Counts the real bits of the modulus, so leading zero bytes do not make a short key look long
    // enough.
    if (EVP_PKEY_get_bits(pkey.get()) < 2048)
        Refuse("the provider's signing key is shorter than 2048 bits");
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, pkey.get()) <= 0)
        throw Error("Out of memory while checking a token's signature.", ErrorKind::Program);
    // Only 1 means a match; 0 and negative error codes both count as a failed signature.
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

} // namespace

std::string Base64UrlEncode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts keep bytes above 127 from being sign-extended and spilling into their
        // neighbours' bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left gives two characters and two give three, with no padding: "a" (0x61) splits
    // into 24 and 16, which is "YQ".
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2)
            out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string Base64UrlDecode(std::string_view text)
{
    // One character beyond a group of four carries six bits, too few for a byte, so no encoder
    // produces that length.
    if (text.size() % 4 == 1)
        throw Error("Invalid base64url text.", ErrorKind::Format);
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = Sextet(c);
        if (v < 0)
            throw Error("Invalid base64url text.", ErrorKind::Format);
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // At most 12 bits are pending at once, so older bits that shift out of `acc` have already
        // been written.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Unused bits must be zero, so each byte string has just one accepted spelling: "YQ" decodes
    // to "a", while "YR" leaves 0001 over and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        throw Error("Invalid base64url text.", ErrorKind::Format);
    return out;
}

std::vector<SigningKey> ReadKeySet(const std::string& text)
{
    if (text.size() > kMaxKeySetBytes)
        throw Error("The identity provider's key set is too large.", ErrorKind::Refused);
    const json doc = ParseObject(text, "key set");
    const auto keys = doc.find("keys");
    if (keys == doc.end() || !keys->is_array())
        throw Error("The identity provider's key set lists no keys.", ErrorKind::Format);
    std::vector<SigningKey> out;
    for (const auto& k : *keys) {
        // Entries of other kinds are skipped and not treated as errors, so one unsuitable key does
        // not block sign-ins that use another.
        if (!k.is_object() || StringMember(k, "kty") != "RSA")
            continue;
        SigningKey key;
        key.kid = StringMember(k, "kid");
        key.alg = StringMember(k, "alg");
        key.use = StringMember(k, "use");
        try {
            key.modulus = Base64UrlDecode(StringMember(k, "n"));
            key.exponent = Base64UrlDecode(StringMember(k, "e"));
        } catch (const Error&) {
            continue; // a damaged entry cannot sign anything
        }
        // A missing "n" or "e" decodes to nothing and is dropped here. Eight bytes are ample for
        // an exponent; the common 65537 takes three.
        if (key.modulus.empty() || key.exponent.empty() || key.modulus.size() > kMaxModulusBytes ||
            key.exponent.size() > 8)
            continue;
        out.push_back(std::move(key));
    }
    if (out.empty())
        throw Error("The identity provider's key set holds no usable RSA key.", ErrorKind::Format);
    return out;
}

IdTokenParts ReadIdToken(const std::string& compact)
{
    if (compact.empty())
        Refuse("the provider sent no ID token");
    if (compact.size() > kMaxTokenBytes)
        Refuse("it is too large");
    const auto dot1 = compact.find('.');
    // When there is no first dot, "not found" is carried over, so one test covers both. Exactly
    // two dots are required: "a.b" and "a.b.c.d" are refused.
    const auto dot2 = dot1 == std::string::npos ? dot1 : compact.find('.', dot1 + 1);
    if (dot2 == std::string::npos || compact.find('.', dot2 + 1) != std::string::npos)
        Refuse("it is not a signed token");
    IdTokenParts parts;
    try {
        parts.headerJson = Base64UrlDecode(std::string_view(compact).substr(0, dot1));
        parts.claimsJson = Base64UrlDecode(std::string_view(compact).substr(dot1 + 1, dot2 - dot1 - 1));
        parts.signature = Base64UrlDecode(std::string_view(compact).substr(dot2 + 1));
    } catch (const Error&) {
        Refuse("it is not valid base64url");
    }
    const json header = json::parse(parts.headerJson, nullptr, false);
    if (header.is_discarded() || !header.is_object())
        Refuse("its header is unreadable");
    parts.alg = StringMember(header, "alg");
    parts.kid = StringMember(header, "kid");
    // "crit" lists extensions a reader must understand; none are supported here, so its mere
    // presence refuses the token.
    if (header.contains("crit"))
        Refuse("its header names extensions this program does not know");
    // The signature covers the encoded characters as sent, so they are kept as they came:
    // "aa.bb.cc" is checked over "aa.bb". Encoding the JSON again could give other bytes.
    parts.signingInput = compact.substr(0, dot2);
    return parts;
}

Identity CheckIdToken(const std::string& compact, const std::vector<SigningKey>& keys, const TokenExpectations& expect)
{
    const IdTokenParts parts = ReadIdToken(compact);
    // The token names its own algorithm, so only these three RSA ones are accepted; "none" or a
    // shared-secret algorithm finds no digest and is refused.
    const EVP_MD* digest = parts.alg == "RS256"   ? EVP_sha256()
                           : parts.alg == "RS384" ? EVP_sha384()
                           : parts.alg == "RS512" ? EVP_sha512()
                                                  : nullptr;
    if (!digest)
        Refuse("its signature algorithm \"" + parts.alg.substr(0, 20) + "\" is not accepted");
    const SigningKey* key = nullptr;
    for (const auto& k : keys) {
        if (!k.use.empty() && k.use != "sig")
            continue;
        if (!k.alg.empty() && k.alg != parts.alg)
            continue;
        // A token without a key id is accepted only when the list holds a single key; with two it
        // would be a guess, so none is chosen. The first match wins.
        if (parts.kid.empty() ? keys.size() == 1 : k.kid == parts.kid) {
            key = &k;
            break;
        }
    }
    if (!key)
        Refuse("it names a signing key the provider does not publish");
    if (!VerifySignature(*key, digest, parts.signingInput, parts.signature))
        Refuse("its signature does not match the provider's key");

    const json claims = json::parse(parts.claimsJson, nullptr, false);
    if (claims.is_discarded() || !claims.is_object())
        Refuse("its claims are unreadable");
    Identity id;
    id.tenant = StringMember(claims, "tid");
    std::string issuer = expect.issuer;
    // 10 is the length of "{tenantid}". An expected "idp/{tenantid}/v2" and the token's tenant
    // "42" give "idp/42/v2", which "iss" must then equal exactly.
    if (const auto mark = issuer.find("{tenantid}"); mark != std::string::npos) {
        if (id.tenant.empty())
            Refuse("it names no tenant for the provider's common issuer");
        issuer.replace(mark, 10, id.tenant);
    }
    // An empty expectation is refused first: a token without "iss" also reads as empty and would
    // otherwise match. The audience and nonce checks guard against the same case.
    if (issuer.empty() || StringMember(claims, "iss") != issuer)
        Refuse("it was issued by another authority");

    bool audienceFound = false;
    const auto aud = claims.find("aud");
    if (aud != claims.end() && aud->is_string())
        audienceFound = aud->get<std::string>() == expect.audience;
    else if (aud != claims.end() && aud->is_array()) {
        for (const auto& a : *aud)
            audienceFound = audienceFound || (a.is_string() && a.get<std::string>() == expect.audience);
        // Several audiences: the token must have been given to this application.
        if (audienceFound && aud->size() > 1 && StringMember(claims, "azp") != expect.audience)
            audienceFound = false;
    }
    if (!audienceFound || expect.audience.empty())
        Refuse("it was issued for another application");

    std::int64_t exp = 0, nbf = 0;
    if (!TimeMember(claims, "exp", exp))
        Refuse("it carries no expiry time");
    // The allowance for clock differences widens both ends. With now 1000 and allowance 60, an
    // expiry of 941 still passes and 940 does not; a start of 1060 passes and 1061 does not.
    if (exp + expect.allowance <= expect.now)
        Refuse("it has expired");
    if (TimeMember(claims, "nbf", nbf) && nbf - expect.allowance > expect.now)
        Refuse("it is not valid yet");
    if (expect.nonce.empty() || StringMember(claims, "nonce") != expect.nonce)
        Refuse("it does not answer this sign-in (nonce mismatch)");

    // The name is for display and may stay empty after both attempts. The user id may not: "oid"
    // is preferred, "sub" is the fallback, and having neither refuses the token.
    id.userName = StringMember(claims, "preferred_username");
    if (id.userName.empty())
        id.userName = StringMember(claims, "name");
    id.userId = StringMember(claims, "oid");
    if (id.userId.empty())
        id.userId = StringMember(claims, "sub");
    if (id.userId.empty())
        Refuse("it names no user");
    // The token's own expiry, without the allowance.
    id.expires = exp;
    return id;
}

} // namespace qx::sso
