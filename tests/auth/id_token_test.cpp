// The ID token and key set readers on their own: what a provider over the
// network does not easily produce.
#include "auth/sso/id_token.h"
#include "auth/sso/sign_in_flow.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qx::test {
namespace {

using sso::Base64UrlDecode;
using sso::Base64UrlEncode;

TEST(Base64Url, RoundTripsAndRefusesWhatIsNotStrictlyEncoded)
{
    // The last sample contains a zero byte, so its length is given explicitly; a plain literal
    // would end there.
    for (const std::string& s :
         std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01", 4)})
        EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(s)), s);
    // The bits of FB FF split into 62, 63 and, filled up with two zero bits, 60: "-", "_" and "8".
    // The standard alphabet would give "+/8=".
    EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
    // "a" carries six bits, too few for a byte. "Zh" decodes to "f" but leaves the bits 0001 over,
    // where the proper form "Zg" leaves zeros.
    for (const char* bad : {"a", "ab+c", "ab/c", "ab==", "Zm9=", "Zh"}) // padding, other alphabet, stray bits
        EXPECT_NE(ErrorOf([&] { Base64UrlDecode(bad); }), "(no error)") << bad;
}

TEST(KeySet, KeepsUsableRsaKeysOnly)
{
    // The elliptic curve key and the RSA key with an undecodable modulus are passed over without
    // failing the whole set. "AQID" is the bytes 1, 2, 3.
    const auto keys = sso::ReadKeySet(R"({"keys":[
        {"kty":"EC","kid":"ec","crv":"P-256","x":"AA","y":"AA"},
        {"kty":"RSA","kid":"bad","n":"not base64!","e":"AQAB"},
        {"kty":"RSA","kid":"good","use":"sig","alg":"RS256","n":"AQID","e":"AQAB"}]})");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].kid, "good");
    EXPECT_EQ(keys[0].modulus, std::string("\x01\x02\x03"));
    // A set without a single usable key is an error, not an empty result, as the lone EC key
    // shows.
    for (const char* bad : {"", "[]", "{}", R"({"keys":{}})", R"({"keys":[{"kty":"EC"}]})"})
        EXPECT_NE(ErrorOf([&] { sso::ReadKeySet(bad); }), "(no error)") << bad;
}

TEST(IdToken, RefusesUnsignedAndSymmetricTokensBeforeLookingAtClaims)
{
    const std::vector<sso::SigningKey> keys{{"k1", "", "sig", std::string(256, '\x7f'), "\x01\x00\x01"}};
    // The claims below agree with these values and expire later than 1700000000, so each refusal
    // has to come from the token's shape or header.
    sso::TokenExpectations expect{"iss", "app", "nonce", 1700000000, 120};
    const std::string claims =
        Base64UrlEncode(R"({"iss":"iss","aud":"app","exp":1800000000,"nonce":"nonce","sub":"x"})");
    // The HS256 case names the known key k1 and is still refused for its algorithm. With RS256, k2
    // fails at the key lookup, and k1 gets past it to fail on "crit".
    const struct {
        std::string token, why;
    } cases[] = {
        {Base64UrlEncode(R"({"alg":"none"})") + "." + claims + ".", "algorithm \"none\" is not accepted"},
        {Base64UrlEncode(R"({"alg":"HS256","kid":"k1"})") + "." + claims + ".AAAA",
         "algorithm \"HS256\" is not accepted"},
        {Base64UrlEncode(R"({"alg":"RS256","kid":"k2"})") + "." + claims + ".AAAA",
         "signing key the provider does not publish"},
        {Base64UrlEncode(R"({"alg":"RS256","kid":"k1","crit":["x"]})") + "." + claims + ".AAAA", "extensions"},
        {"only.two", "not a signed token"},
        {"a.b.c.d", "not a signed token"},
        {"", "no ID token"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(ErrorOf([&] { sso::CheckIdToken(c.token, keys, expect); }), ::testing::HasSubstr(c.why)) << c.token;
}

TEST(SignInSettings, DiscoveryAddressFromTheAuthority)
{
    // A trailing slash on the authority makes no difference: one slash stands before the tenant
    // either way.
    EXPECT_EQ(sso::DiscoveryURL("https://login.microsoftonline.com/", "contoso"),
              "https://login.microsoftonline.com/contoso/v2.0/.well-known/openid-configuration");
    EXPECT_EQ(sso::DiscoveryURL("https://idp.example", "t1"),
              "https://idp.example/t1/v2.0/.well-known/openid-configuration");
    // An authority that already is a full discovery address only has {tenant} filled in; no v2.0
    // path is appended.
    EXPECT_EQ(sso::DiscoveryURL("https://idp.example/realms/{tenant}/.well-known/openid-configuration", "t1"),
              "https://idp.example/realms/t1/.well-known/openid-configuration");
}

TEST(SignInSettings, ExpiryIsTheProgramsDateTimeText)
{
    // The expected texts are UTC times, so the zone is fixed for this scope.
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(sso::DateTimeText(1700000000), "11/14/2023 22:13:20");
    // This is 80000 seconds before the time above, exactly its 22:13:20.
    EXPECT_EQ(sso::DateTimeText(1699920000), "11/14/2023"); // midnight: the date alone
}

} // namespace
} // namespace qx::test
