#pragma once
// `FetchFromProvider`: the component's requests to the identity provider, through the program's
// one transport: verified TLS always, plain http only when allowed (`CheckProviderURL`), a
// deadline and cancellation, no redirects. Transport failures throw qx::Error; HTTP errors return.
#include <atomic>
#include <chrono>
#include <string>

namespace qx::sso {

// How the component reaches the identity provider: verified TLS always (the
// system's roots, or the CABundle file); plain http only when allowed.
struct ProviderConnection {
    std::string caBundle;
    bool allowPlainHttp = false;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* cancelled = nullptr;
};

struct ProviderReply {
    long status = 0;
    std::string body;
};

// One GET, or a POST of `form` (application/x-www-form-urlencoded) when not
// null. Redirects are not followed. Throws qx::Error on transport failures,
// time-out and cancellation; HTTP errors come back in `status`.
ProviderReply FetchFromProvider(const std::string& url, const std::string* form, const ProviderConnection& connection);

// Refuses addresses the connection would not use.
void CheckProviderURL(const std::string& url, const ProviderConnection& connection);

std::string FormEncode(const std::string& text);

} // namespace qx::sso
