// The ID token and key set readers: input is a key set, a line "--", and a
// compact token; both parts come from the identity provider.
#include "auth/sso/id_token.h"
#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto mark = input.find("\n--\n");
    const std::string keySet = input.substr(0, mark);
    const std::string token = mark == std::string::npos ? input : input.substr(mark + 4);

    try {
        const std::string decoded = qx::sso::Base64UrlDecode(token);
        if (qx::sso::Base64UrlDecode(qx::sso::Base64UrlEncode(decoded)) != decoded)
            std::abort(); // the round trip must hold for whatever decodes
    } catch (const qx::Error&) {
    }
    std::vector<qx::sso::SigningKey> keys;
    try {
        keys = qx::sso::ReadKeySet(keySet);
    } catch (const qx::Error&) {
    }
    try {
        qx::sso::ReadIdToken(token);
    } catch (const qx::Error&) {
    }
    try {
        qx::sso::TokenExpectations expect{"https://idp.example/{tenantid}/v2.0", "app", "nonce-1", 1700000000, 120};
        qx::sso::CheckIdToken(token, keys, expect);
    } catch (const qx::Error&) {
    }
    return 0;
}
