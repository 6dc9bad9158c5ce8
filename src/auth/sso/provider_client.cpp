#include "auth/sso/provider_client.h"

#include "platform/error.h"

#include <curl/curl.h>
#include <memory>

namespace qx::sso {

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

struct Transfer {
    std::string body;
    bool tooLarge = false;
    const ProviderConnection* connection = nullptr;
    bool cancelled = false;

    static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        if (t->body.size() + n > kMaxReplyBytes) {
            t->tooLarge = true;
            return 0;
        }
        try {
            t->body.append(data, n);
        } catch (...) {
            return 0;
        }
        return n;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
    {
        auto* t = static_cast<Transfer*>(self);
        if (t->connection->cancelled && t->connection->cancelled->load()) {
            t->cancelled = true;
            return 1;
        }
        return 0;
    }
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || (text[i] | 0x20) != prefix[i])
            return false;
    return true;
}

} // namespace

void CheckProviderURL(const std::string& url, const ProviderConnection& connection)
{
    if (StartsWithNoCase(url, "https://"))
        return;
    if (StartsWithNoCase(url, "http://") && connection.allowPlainHttp)
        return;
    throw Error("The identity provider's address is refused (" + url.substr(0, 200) +
                "): only https:// addresses are used.");
}

std::string FormEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ProviderReply FetchFromProvider(const std::string& url, const std::string* form, const ProviderConnection& connection)
{
    CheckProviderURL(url, connection);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0)
        throw Error("The identity provider did not answer in time.");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw Error("Unable to start the HTTPS client for the sign-in.");
    CURL* c = curl.get();
    Transfer t;
    t.connection = &connection;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, connection.allowPlainHttp ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Orvalis Authentication 5.60");
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!connection.caBundle.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, connection.caBundle.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_slist* raw = curl_slist_append(nullptr, "Accept: application/json");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (form) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        if (t.cancelled)
            throw Error("The sign-in was cancelled.");
        if (t.tooLarge)
            throw Error("The identity provider's answer is too large.");
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw Error("The identity provider did not answer in time.");
        throw Error("The identity provider could not be reached: " +
                    std::string(errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
    }
    ProviderReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    return reply;
}

} // namespace qx::sso
