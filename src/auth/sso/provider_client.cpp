/*
 * Sends one HTTP request to the identity provider and returns its status and body.
 * `FetchFromProvider` first puts the address through `CheckProviderURL`, then carries the
 * connection's deadline, cancel flag and TLS settings over to the transport and rewords its errors
 * for the user. `FormEncode` prepares values that callers place in queries and form bodies.
 */
#include "auth/sso/provider_client.h"

#include "platform/error.h"

#include "net/transport.h"

#include <algorithm>

namespace qx::sso {

namespace {

constexpr std::size_t kMaxReplyBytes = 1 << 20;

// "Stop now?" from the flow's cancel flag.
class CancelObserver : public net::TransferObserver {
public:
    explicit CancelObserver(const std::atomic<bool>* cancelled) : cancelled_(cancelled) {}
    void Progress(std::int64_t, std::int64_t) override {}
    // A null flag means the request cannot be cancelled. Otherwise the flag must outlive the
    // transfer, as only its address is held.
    bool StopRequested() override { return cancelled_ && cancelled_->load(); }

private:
    const std::atomic<bool>* cancelled_;
};

// `prefix` must be in lower case: OR with 0x20 turns `H` (0x48) into `h` (0x68), while `:` and `/`
// already have that bit set.
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || (text[i] | 0x20) != prefix[i])
            return false;
    return true;
}

} // namespace

// Judges the scheme only, not the host. The message quotes at most 200 bytes, since the address
// may come from the provider's own reply.
void CheckProviderURL(const std::string& url, const ProviderConnection& connection)
{
    if (StartsWithNoCase(url, "https://"))
        return;
    if (StartsWithNoCase(url, "http://") && connection.allowPlainHttp)
        return;
    throw Error("The identity provider's address is refused (" + url.substr(0, 200) +
                    "): only https:// addresses are used.",
                ErrorKind::Refused);
}

std::string FormEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that `c >> 4` stays within 0 to 15 for bytes above 127. `/` is 0x2F and becomes
    // `%2F` through hex[2] and hex[15].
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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(connection.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        throw Error("The identity provider did not answer in time.", ErrorKind::TimedOut);
    net::TlsPolicy tls;
    tls.caBundle = connection.caBundle;
    tls.allowPlainHttp = connection.allowPlainHttp;
    net::Transport transport("Orvalis Authentication 5.60", tls);
    net::Request request;
    request.url = url;
    request.postBody = form;
    request.headers = {"Accept: application/json"};
    request.deadline = connection.deadline;
    // Whole seconds just above the time left: 400 ms gives 1 and 2500 ms gives 3, so a short
    // remainder never becomes 0.
    request.idleTimeoutSeconds = static_cast<int>(std::max<long long>(1, left.count() / 1000 + 1));
    request.limit = kMaxReplyBytes;
    request.httpErrorsFail = false; // HTTP errors come back in the status
    net::StringSink sink;
    CancelObserver observer(connection.cancelled);
    net::Reply reply;
    try {
        reply = transport.Perform(request, sink, observer);
    } catch (const Error& e) {
        switch (e.Kind()) {
        case ErrorKind::Cancelled: throw e.WithMessage("The sign-in was cancelled.");
        case ErrorKind::TimedOut: throw e.WithMessage("The identity provider did not answer in time.");
        default: throw e.WithMessage("The identity provider could not be reached: " + std::string(e.what()));
        }
    }
    // Refused here so that callers do not parse an incomplete document.
    if (reply.oversize)
        throw Error("The identity provider's answer is too large.", ErrorKind::Refused);
    ProviderReply result;
    result.status = reply.head.status;
    result.body = std::move(sink.body);
    return result;
}

} // namespace qx::sso
