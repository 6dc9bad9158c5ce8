/*
 * Signs a user in with OpenID Connect's authorization code flow through the system's browser.
 * `Prepare` must come first: it checks the names, makes the random values and opens the loopback
 * receiver. `Run` then reads the provider's configuration, sends the browser to it, waits for the
 * redirect, trades the code for an ID token and has that token checked against the provider's
 * keys. State, nonce and verifier tie these steps together, and one deadline covers them all. Each
 * failure is thrown inside `RunOrThrow`, and `Run` turns it into an outcome with a message.
 */
#include "auth/sso/sign_in_flow.h"

#include "auth/sso/browser.h"
#include "auth/sso/hand_off_page.h"
#include "auth/sso/id_token.h"
#include "auth/sso/loopback_receiver.h"
#include "auth/sso/provider_client.h"
#include "platform/error.h"
#include "platform/ini_file.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qx::sso {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sets how soon the wait for the browser notices cancellation, the deadline or a browser that has
// ended.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kRequestTimeout = std::chrono::seconds(60);

// Base64url carries 6 bits per character, so 24 bytes become 32 characters, all usable in a URL as
// they stand. Failure throws, so a predictable value is never returned.
std::string RandomText(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw Error("No random numbers are available for the sign-in.", ErrorKind::Program);
    return Base64UrlEncode(raw);
}

// Gives the 32 raw digest bytes, not hex: the S256 challenge is the base64url form of exactly
// these bytes.
std::string Sha256(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw Error("The sign-in's code challenge could not be computed.", ErrorKind::Program);
    return std::string(reinterpret_cast<char*>(digest), size);
}

// Outside text for a label: no control characters, at most `limit` bytes, cut
// between characters.
std::string Shown(const std::string& text, std::size_t limit = 300)
{
    std::string out;
    for (char c : text)
        out += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
    if (out.size() > limit) {
        std::size_t cut = limit;
        // Bytes of the form 10xxxxxx continue a UTF-8 character. With a limit of 80 and a two-byte
        // character at 79 and 80, `out[80]` is such a byte, so the cut moves back to 79 and drops
        // the whole character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out = out.substr(0, cut) + "...";
    }
    return out;
}

// Dots are allowed for names such as `example.org`, but `.` and `..` alone are path steps in a URL
// and are refused. So are slashes, `?`, `#` and `%`.
bool PlainName(const std::string& text)
{
    if (text.empty() || text.size() > 256)
        return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return text != "." && text != "..";
}

// A missing member and one that is not a string both give an empty string, so callers need only
// one test. `doc` must be an object, which `ReadJson` ensures.
std::string Member(const json& doc, const char* name)
{
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json ReadJson(const ProviderReply& reply, const std::string& what)
{
    // The `false` turns parse exceptions off; bad input gives a discarded value instead, reported
    // below with the HTTP status.
    json doc = json::parse(reply.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw Error("The identity provider's " + what + " could not be read (HTTP " + std::to_string(reply.status) +
                        ").",
                    ErrorKind::Host);
    return doc;
}

ProviderConnection Connection(const SignInSettings& settings, Clock::time_point deadline,
                              const std::atomic<bool>& cancelled)
{
    ProviderConnection c;
    c.caBundle = settings.caBundle;
    c.allowPlainHttp = settings.allowPlainHttp;
    // Each request gets 60 seconds or what is left of the whole sign-in, whichever is less: with
    // 20 seconds left it gets 20.
    c.deadline = std::min(deadline, Clock::now() + kRequestTimeout);
    c.cancelled = &cancelled;
    return c;
}

// 300 gives "5 minutes", 60 gives "1 minute" and 90, not a whole number of minutes, gives "90
// seconds".
std::string TimeLimitText(int seconds)
{
    if (seconds % 60 == 0)
        return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

} // namespace

SignInFlow::SignInFlow(SignInSettings settings, std::string tenant, std::string application)
    : settings_(std::move(settings)), tenant_(std::move(tenant)), application_(std::move(application))
{}

SignInFlow::~SignInFlow() = default;

// Throws on bad settings before any port is opened. `state_` must be filled before the receiver is
// made, because the receiver compares incoming requests with the copy it gets here.
void SignInFlow::Prepare()
{
    // The tenant becomes part of the provider's address: nothing in it may
    // lead the request elsewhere.
    if (!PlainName(tenant_))
        throw Error("The tenant identifier \"" + Shown(tenant_, 80) + "\" is missing or not valid.",
                    ErrorKind::Refused);
    if (!PlainName(application_))
        throw Error("The application identifier \"" + Shown(application_, 80) + "\" is missing or not valid.",
                    ErrorKind::Refused);
    ProviderConnection check;
    check.allowPlainHttp = settings_.allowPlainHttp;
    CheckProviderURL(DiscoveryURL(settings_.authority, tenant_), check);
    state_ = RandomText(24);
    nonce_ = RandomText(24);
    verifier_ = RandomText(32); // 43 characters, as RFC 7636 asks at least
    receiver_ = std::make_unique<LoopbackReceiver>(state_);
}

// Turns a std::exception into an outcome that carries its text and the names the caller asked for.
// `authorised` is set only at the end of `RunOrThrow`, after every check has passed.
SignInOutcome SignInFlow::Run(const std::atomic<bool>& cancelled)
{
    try {
        return RunOrThrow(cancelled);
    } catch (const std::exception& e) {
        SignInOutcome failed;
        failed.message = e.what();
        failed.tenant = tenant_;
        failed.client = application_;
        return failed;
    }
}

SignInOutcome SignInFlow::RunOrThrow(const std::atomic<bool>& cancelled)
{
    if (!receiver_)
        throw Error("The sign-in was not prepared.", ErrorKind::Program);
    // Counted on the steady clock, so a change of the system time neither shortens nor extends the
    // sign-in.
    const auto deadline = Clock::now() + std::chrono::seconds(settings_.timeoutSeconds);
    const std::string timedOut = "The sign-in was not finished within " + TimeLimitText(settings_.timeoutSeconds) + ".";

    // Discovery.
    const std::string discoveryURL = DiscoveryURL(settings_.authority, tenant_);
    const ProviderReply discoveryReply =
        FetchFromProvider(discoveryURL, nullptr, Connection(settings_, deadline, cancelled));
    if (discoveryReply.status != 200)
        throw Error("The identity provider's configuration could not be read (HTTP " +
                        std::to_string(discoveryReply.status) + " from " + Shown(discoveryURL, 200) + ").",
                    ErrorKind::Host);
    const json discovery = ReadJson(discoveryReply, "configuration");
    const std::string issuer = Member(discovery, "issuer");
    const std::string authorizeEndpoint = Member(discovery, "authorization_endpoint");
    const std::string tokenEndpoint = Member(discovery, "token_endpoint");
    const std::string keysURL = Member(discovery, "jwks_uri");
    if (issuer.empty() || authorizeEndpoint.empty() || tokenEndpoint.empty() || keysURL.empty())
        throw Error("The identity provider's configuration lacks an issuer or an endpoint.", ErrorKind::Format);
    ProviderConnection rules;
    rules.allowPlainHttp = settings_.allowPlainHttp;
    // These addresses come from the provider's reply, not from the settings, so they must meet the
    // same rule before the browser or a request uses one.
    for (const auto* url : {&authorizeEndpoint, &tokenEndpoint, &keysURL})
        CheckProviderURL(*url, rules);
    // A provider that does not publish this list is accepted; only a list without S256 ends the
    // sign-in.
    if (const auto methods = discovery.find("code_challenge_methods_supported");
        methods != discovery.end() && methods->is_array()) {
        bool s256 = false;
        for (const auto& m : *methods)
            s256 = s256 || (m.is_string() && m.get<std::string>() == "S256");
        if (!s256)
            throw Error("The identity provider does not offer the S256 code challenge this sign-in needs.",
                        ErrorKind::Host);
    }

    // The browser part.
    const std::string redirect = receiver_->RedirectURI();
    // An endpoint that already has a query is continued with `&`. The browser sees only the hash
    // of `verifier_`; the verifier itself goes out later, in the token request.
    const std::string url =
        authorizeEndpoint + (authorizeEndpoint.find('?') == std::string::npos ? "?" : "&") +
        "client_id=" + FormEncode(application_) + "&response_type=code" + "&redirect_uri=" + FormEncode(redirect) +
        "&response_mode=query" + "&scope=" + FormEncode("openid profile") + "&state=" + FormEncode(state_) +
        "&nonce=" + FormEncode(nonce_) + "&code_challenge=" + FormEncode(Base64UrlEncode(Sha256(verifier_))) +
        "&code_challenge_method=S256";
    // The address goes to the browser in a private file, never on its command line.
    const HandOffPage page(HandOffBase(IsConfinedBrowser(BrowserProgram())), url);
    // Declared after `page`, so it is destroyed before it.
    BrowserProcess browser(page.FileURL());
    std::optional<RedirectAnswer> answer;
    for (;;) {
        // The answer is looked at first, so one that arrives in the same slice as a cancellation
        // or the deadline still counts.
        answer = receiver_->Wait(kPollSlice);
        if (answer)
            break;
        if (cancelled.load())
            throw Error("The sign-in was cancelled.", ErrorKind::Cancelled);
        if (Clock::now() >= deadline)
            throw Error(timedOut, ErrorKind::TimedOut);
        const int status = browser.Status();
        // Only a positive status ends the wait. On 0 the loop goes on, as a launcher may exit
        // normally after passing the address to a browser that is already running.
        if (status > 0)
            throw Error("The web browser (" + Shown(browser.Program(), 100) + ") ended with exit status " +
                            std::to_string(status) +
                            " before the sign-in was finished. A browser that refuses to run as root, or that finds no "
                            "display, commonly ends like this. Choose another browser with the BROWSER environment "
                            "variable (for example BROWSER=firefox) and try again.",
                        ErrorKind::Program);
    }
    // A refusal, too, is believed only when it answers this sign-in.
    if (answer->state != state_)
        throw Error("The answer from the browser does not belong to this sign-in (state mismatch).",
                    ErrorKind::Refused);
    // Tested before the code, so an answer that carries both counts as a refusal.
    if (!answer->error.empty()) {
        const std::string description = Shown(answer->errorDescription);
        if (answer->error == "access_denied")
            throw Error("The sign-in was denied" + (description.empty() ? "." : ": " + description), ErrorKind::Host);
        throw Error("The identity provider reported an error (" + Shown(answer->error, 80) + ")" +
                        (description.empty() ? "." : ": " + description),
                    ErrorKind::Host);
    }
    if (answer->code.empty())
        throw Error("The identity provider sent no authorization code.", ErrorKind::Host);

    // The code for the token, with the verifier only this program knows.
    const std::string form = "grant_type=authorization_code&client_id=" + FormEncode(application_) +
                             "&code=" + FormEncode(answer->code) + "&redirect_uri=" + FormEncode(redirect) +
                             "&code_verifier=" + FormEncode(verifier_) + "&scope=" + FormEncode("openid profile");
    const ProviderReply tokenReply =
        FetchFromProvider(tokenEndpoint, &form, Connection(settings_, deadline, cancelled));
    // Read before the status is tested, because OAuth errors arrive as JSON with `error` and
    // `error_description`. An error page that is not JSON already ends in `ReadJson`, which names
    // the HTTP status.
    const json tokenDoc = ReadJson(tokenReply, "token answer");
    if (tokenReply.status != 200) {
        const std::string error = Shown(Member(tokenDoc, "error"), 80);
        const std::string description = Shown(Member(tokenDoc, "error_description"));
        throw Error("The identity provider refused the sign-in code (" +
                        (error.empty() ? "HTTP " + std::to_string(tokenReply.status) : error) + ")" +
                        (description.empty() ? "." : ": " + description),
                    ErrorKind::Host);
    }
    const std::string idToken = Member(tokenDoc, "id_token");

    // Fetched anew for each sign-in, so there is no stored key set that could miss a newly
    // published key.
    const ProviderReply keysReply = FetchFromProvider(keysURL, nullptr, Connection(settings_, deadline, cancelled));
    if (keysReply.status != 200)
        throw Error("The identity provider's signing keys could not be read (HTTP " + std::to_string(keysReply.status) +
                        ").",
                    ErrorKind::Host);
    const auto keys = ReadKeySet(keysReply.body);

    TokenExpectations expect;
    expect.issuer = issuer;
    expect.audience = application_;
    expect.nonce = nonce_;
    // Wall-clock time, unlike the deadlines above, because token times are seconds since 1970.
    // `allowance` keeps its default of 120 seconds.
    expect.now = static_cast<std::int64_t>(std::time(nullptr));
    // Throws when a check fails, so the outcome below is built only from claims that passed.
    const Identity id = CheckIdToken(idToken, keys, expect);

    SignInOutcome ok;
    ok.authorised = true;
    ok.message = "Authorised";
    ok.userName = id.userName;
    ok.userId = id.userId;
    // Without a `tid` claim, the tenant the caller asked for is reported.
    ok.tenant = id.tenant.empty() ? tenant_ : id.tenant;
    ok.client = application_;
    ok.expiry = DateTimeText(id.expires);
    return ok;
}

} // namespace qx::sso
