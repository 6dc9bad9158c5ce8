/*
 * Runs HTTP and HTTPS requests one at a time through libcurl, whose functions are looked up at run
 * time. `Perform` checks the address and the CA bundle, sets up the kept handle, drives the
 * transfer in short slices and turns its outcome into a `Reply` or a thrown `Error`. Meanwhile the
 * static callbacks fill `reply` from the header lines, pass the body to the sink and ask the
 * observer whether to stop. Since libcurl learns from them only that they refused, they leave the
 * reason in flags of `Impl`, which `Classify` reads afterwards.
 */
#include "net/transport.h"

#include "platform/deployment.h"
#include "platform/file_io.h"
#include "platform/loaded_library.h"

#include <cerrno>
#include <cstring>
// Turns off curl.h's compile-time checks of option values. `easy_setopt` is variadic, so each
// value must already have the type its option reads: a long is written 1L or cast, a large size is
// cast to curl_off_t.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <unistd.h>

namespace qx::net {

namespace {

// libcurl and its TLS libraries are loaded when the first transfer needs
// them, not at program start: the windows appear without waiting for them.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    std::string error; // why it could not be loaded

    CurlLibrary()
    {
        platform::LoadedLibrary curl("libcurl.so.4");
        curl.Bind(global_init, "curl_global_init");
        curl.Bind(easy_init, "curl_easy_init");
        curl.Bind(easy_cleanup, "curl_easy_cleanup");
        curl.Bind(easy_reset, "curl_easy_reset");
        curl.Bind(easy_setopt, "curl_easy_setopt");
        curl.Bind(easy_perform, "curl_easy_perform");
        curl.Bind(easy_getinfo, "curl_easy_getinfo");
        curl.Bind(easy_strerror, "curl_easy_strerror");
        curl.Bind(easy_escape, "curl_easy_escape");
        curl.Bind(free, "curl_free");
        curl.Bind(slist_append, "curl_slist_append");
        curl.Bind(slist_free_all, "curl_slist_free_all");
        curl.Bind(multi_init, "curl_multi_init");
        curl.Bind(multi_cleanup, "curl_multi_cleanup");
        curl.Bind(multi_add_handle, "curl_multi_add_handle");
        curl.Bind(multi_remove_handle, "curl_multi_remove_handle");
        curl.Bind(multi_perform, "curl_multi_perform");
        curl.Bind(multi_poll, "curl_multi_poll");
        curl.Bind(multi_info_read, "curl_multi_info_read");
        curl.Bind(easy_pause, "curl_easy_pause");
        if (!curl.Complete()) {
            error = curl.Why();
            // `Lib` judges the load by `global_init` alone, so the pointer is cleared even when
            // that one name was found; the reason stays in `error` for the message.
            global_init = nullptr;
            return;
        }
        global_init(CURL_GLOBAL_DEFAULT); // once, for the whole process; never unloaded
    }
};

const CurlLibrary& Lib()
{
    // Built by the first call, and C++ makes other threads wait until that is done. A load that
    // failed with `error` set is kept like a good one: it is not tried again, and each later call
    // throws the same message.
    static const CurlLibrary library;
    if (!library.global_init)
        throw Error("Unable to start the HTTPS client: " + library.error, ErrorKind::Program);
    return library;
}

struct CurlDeleter {
    // A handle exists only after `Lib` has succeeded once, so calling it from a deleter cannot
    // throw for a failed load.
    void operator()(CURL* c) const { Lib().easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { Lib().multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { Lib().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds a copy of `line` at the end of `list`. libcurl returns the head of the list, which is the
// old head unless the list was empty. Ownership is therefore released before `reset`; a plain
// `reset(next)` would free the very list it is given. On failure the old list is still owned and
// unchanged.
void Append(Slist& list, const std::string& line)
{
    curl_slist* next = Lib().slist_append(list.get(), line.c_str());
    if (!next)
        throw std::bad_alloc();
    list.release();
    list.reset(next);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Every byte up to 32 counts as blank, which takes the CR and LF off a header line along with
// spaces and tabs. A text of blanks alone gives "".
std::string Trim(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32)
        --e;
    return std::string(text.substr(b, e - b));
}

// Percent-encodes `text` so that a ":", "@" or "/" in a user or password cannot be taken for a
// part of the proxy address it is put into. libcurl allocates the result, so it is freed with
// libcurl's own `free`. A failed call gives "".
std::string Escaped(CURL* c, const std::string& text)
{
    std::unique_ptr<char, decltype(Lib().free)> e(Lib().easy_escape(c, text.data(), static_cast<int>(text.size())),
                                                  Lib().free);
    return e ? std::string(e.get()) : std::string();
}

// Turns each three bytes into four characters of six bits; one or two bytes left over are filled
// up with zero bits and "=". For "Ma" the bytes 77 and 97 are 01001101 01100001, read as 010011,
// 010110 and 000100, that is 19, 22 and 4, which gives "TWE=". An empty input gives "".
std::string Base64(const std::string& in)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Picks out the libcurl codes that `Classify` reports as ErrorKind::Tls, so that a certificate or
// handshake problem is told apart from a network failure. A code not listed here falls through to
// the later tests there.
bool IsTlsFailure(CURLcode rc)
{
    switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
    }
}

} // namespace

TlsPolicy TlsPolicy::FromDeployment()
{
    const auto& settings = platform::Deployment();
    TlsPolicy p;
    p.caBundle = settings.Get("CABundle");
    // Only "1", with or without blanks around it, allows plain http; "true", "yes" or a missing
    // value leaves it refused.
    p.allowPlainHttp = Trim(settings.Get("AllowPlainHttp")) == "1";
    p.settingsFile = settings.File();
    return p;
}

void CheckAddress(const std::string& url, const TlsPolicy& tls)
{
    if (StartsWithNoCase(url, "https://"))
        return;
    if (StartsWithNoCase(url, "http://")) {
        if (tls.allowPlainHttp)
            return;
        throw Error("Plain http:// addresses are refused (" + url + "): use https://, or set AllowPlainHttp=1 in " +
                        tls.settingsFile + ".",
                    ErrorKind::Refused);
    }
    throw Error("Unsupported address: " + url, ErrorKind::Refused);
}

std::string HostOf(const std::string& url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    const std::size_t at = url.rfind('@', end);
    if (at != std::string::npos && at >= start)
        start = at + 1; // never a user or password in a message
    return url.substr(0, scheme + 3) + url.substr(start, end - start);
}

bool StringSink::Write(const char* data, std::size_t size)
{
    body.append(data, size);
    return true;
}

bool FileSink::Write(const char* data, std::size_t size)
{
    // `head_` gathers the first four bytes of the file even when they arrive in pieces: after a
    // write of 3 bytes, the next one adds just 1. Later writes leave it alone.
    if (head_.size() < 4)
        head_.append(data, std::min<std::size_t>(size, 4 - head_.size()));
    if (!platform::WriteAll(fd_, data, size)) {
        error_ = errno;
        return false;
    }
    return true;
}

// Empties the file for a body that starts from its first byte. Both steps are needed: after
// `ftruncate` alone the offset would stay where it was, and the next write would leave a gap of
// zeros before it.
bool FileSink::Restart()
{
    head_.clear();
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        error_ = errno;
        return false;
    }
    return true;
}

// When no errno was recorded, for instance because an exception rather than a write ended the
// transfer, EIO stands in, so the error never reads "Success".
Error FileSink::Failure() const
{
    return Error(std::strerror(error_ ? error_ : EIO), ErrorKind::FileSystem, error_ ? error_ : EIO);
}

// What one `Transport` keeps between transfers, and the state of the one that is running. Members
// are destroyed in reverse order, so with `multi` declared before `curl` the easy handle is
// cleaned up before the multi handle. The callbacks get the address of this object, so it must
// stay in place, which the `unique_ptr` in `Transport` sees to.
struct Transport::Impl {
    // Holds the open connection between transfers; the easy handle is added
    // for one transfer at a time.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, CurlDeleter> curl;
    Slist proxyHeaders; // outlives every transfer of the handle
    char errorBuffer[CURL_ERROR_SIZE] = {};
    long connections = 0;

    // The running transfer.
    const Request* request = nullptr;
    Sink* sink = nullptr;
    TransferObserver* observer = nullptr;
    Reply reply;
    bool headDone = false;
    bool sinkFailed = false;
    bool stopped = false;
    bool timedOut = false;
    bool badRange = false;
    // -1 is a count that no transfer can have, so the first `OnProgress` reports even 0 bytes; the
    // same start value in `idleBytes` makes that call begin the idle time.
    std::int64_t reported = -1;
    std::int64_t idleBytes = -1;
    std::chrono::steady_clock::time_point lastActivity;
    // A fast host keeps libcurl reading within one turn of the transfer for
    // as long as bytes arrive; the body pauses when the turn has taken this
    // long, so that the observer (and the window it keeps alive) is asked often.
    static constexpr std::chrono::milliseconds kTurn{10};
    std::chrono::steady_clock::time_point turnStart;
    bool paused = false;

    Slist headers; // the running transfer's request headers

    // What a transfer came to, before it is told as a reply or an error.
    struct Outcome {
        CURLcode code = CURLE_OK;
        // Kept apart from `code`, because libcurl has already reported success when `Run` offers
        // the sink an empty body.
        bool emptyRefused = false; // the sink refused an empty body
        Reply reply;
    };

    // One transfer: the handle set up, the transfer run, its outcome classified.
    void Configure(const Request& transfer, Sink& body, TransferObserver& watcher, const TlsPolicy& tls,
                   const std::string& userAgent);
    void ConfigureProxies(const ProxySettings& s);
    Outcome Run(TransferObserver& watcher);
    Reply Classify(Outcome outcome, Sink& body, TransferObserver& watcher);

    static CURLcode RunTransfer(Impl& t);

    // Swallows what the observer throws, because the callers are C callbacks through which no
    // exception may pass, and a failed log line should not end a transfer. `observer` must be set:
    // a null pointer is not caught here.
    void Trace(const std::string& line) noexcept
    {
        try {
            observer->Trace(line);
        } catch (...) {
        }
    }

    // Called by libcurl for each header line. Returning less than `n` would abort the transfer, so
    // a line without a colon, and even an exception while a line is read, still returns `n`; that
    // field is then simply not filled in.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* t = static_cast<Impl*>(self);
        const size_t n = size * count;
        try {
            const std::string line = Trim(std::string_view(data, n));
            if (line.rfind("HTTP/", 0) == 0) {
                // A new response (after a 100 Continue, say): forget the old one's fields.
                t->reply.head = ResponseHead{};
                // For "HTTP/1.1 200 OK" the blank is at 8: `atol` reads 200 and stops at the next
                // blank, and the version is the 3 characters from 5. A line without a blank gives
                // status 0.
                const auto sp = line.find(' ');
                t->reply.head.status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
                // "HTTP/1.1 200 OK" -> "Status: 200 OK HttpVersion: 1.1"
                t->Trace("Status: " + (sp == std::string::npos ? std::string() : line.substr(sp + 1)) +
                         " HttpVersion: " + line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5));
                return n;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                return n;
            const std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
            ResponseHead& h = t->reply.head;
            // The length test turns the prefix test into equality, so "etag-x" is not taken for
            // "etag". For a range, "bytes 100-199/200" is read from its seventh character and
            // `atoll` stops at the "-", which gives 100.
            if (StartsWithNoCase(name, "etag") && name.size() == 4)
                h.etag = value;
            else if (StartsWithNoCase(name, "last-modified") && name.size() == 13)
                h.lastModified = value;
            else if (StartsWithNoCase(name, "accept-ranges") && name.size() == 13)
                h.acceptsRanges = StartsWithNoCase(value, "bytes");
            else if (StartsWithNoCase(name, "content-length") && name.size() == 14)
                h.contentLength = std::atoll(value.c_str());
            else if (StartsWithNoCase(name, "content-range") && name.size() == 13 && StartsWithNoCase(value, "bytes "))
                h.rangeStart = std::atoll(value.c_str() + 6);
        } catch (...) {
        }
        return n;
    }

    // Once per response, before its first body byte.
    bool BeginBody()
    {
        // Set before anything can fail, so that neither `OnBody` nor `Run` begins the same
        // response twice.
        headDone = true;
        Trace("StartTransfer: Direction: 1");
        // A 206 must start exactly where the request asked; otherwise its bytes would be joined to
        // the kept part at the wrong place. With any other status the sink is emptied before
        // `Begin`, and `resumed` stays false, so that counting starts from 0 again.
        if (request->resumeFrom > 0) {
            if (reply.head.status == 206) {
                if (reply.head.rangeStart != request->resumeFrom) {
                    badRange = true;
                    return false;
                }
                reply.resumed = true;
            } else if (!sink->Restart()) {
                sinkFailed = true; // the whole body comes: what was there goes
                return false;
            }
        }
        if (!sink->Begin(reply.head)) {
            sinkFailed = true;
            return false;
        }
        return true;
    }

    // Called by libcurl for each piece of the body. Any result other than `n` ends the transfer
    // with CURLE_WRITE_ERROR, except the pause value. The pause is decided before anything is
    // counted or written, because the same bytes come again later and would otherwise be stored
    // twice.
    static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* t = static_cast<Impl*>(self);
        const size_t n = size * count;
        if (std::chrono::steady_clock::now() - t->turnStart >= kTurn) {
            t->paused = true; // libcurl keeps these bytes and passes them again once resumed
            return CURL_WRITEFUNC_PAUSE;
        }
        try {
            if (!t->headDone && !t->BeginBody())
                return 0;
            const Request& r = *t->request;
            // The limit applies to the whole file, not to this transfer. Resumed at 600 with a
            // limit of 1000, and with 300 bytes received, a piece of 200 would make 1100 and is
            // refused unwritten, while one of 100 reaches exactly 1000 and passes. A negative
            // limit switches the test off.
            const std::int64_t before = t->reply.resumed ? r.resumeFrom : 0; // what the file holds already
            if (r.limit >= 0 && before + t->reply.received + static_cast<std::int64_t>(n) > r.limit) {
                t->reply.oversize = true; // more than announced: stop instead of filling memory or disk
                return 0;
            }
            if (!t->sink->Write(data, n)) {
                t->sinkFailed = true;
                return 0;
            }
            t->reply.received += static_cast<std::int64_t>(n);
            t->Trace("Transfer event: Direction: 1");
            return n;
        } catch (...) {
            t->sinkFailed = true;
            return 0;
        }
    }

    // Reports progress and decides whether to go on; a result other than 0 aborts the transfer. It
    // is called both by libcurl and by `RunTransfer`, so the count is reported only when it has
    // changed. An exception from the observer counts as a wish to stop.
    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept
    {
        auto* t = static_cast<Impl*>(self);
        try {
            const std::int64_t shown = t->reply.received + (t->reply.resumed ? t->request->resumeFrom : 0);
            if (shown != t->reported) {
                t->reported = shown;
                t->observer->Progress(shown, t->request->expected);
            }
            if (t->observer->StopRequested()) {
                t->stopped = true;
                return 1;
            }
        } catch (...) {
            t->stopped = true;
            return 1;
        }
        // The idle time-out counts from the last byte that moved, so a stalled
        // host is cut off while a long download that keeps moving is not.
        const auto now = std::chrono::steady_clock::now();
        const std::int64_t bytes = static_cast<std::int64_t>(dlnow + ulnow);
        if (bytes != t->idleBytes) {
            t->idleBytes = bytes;
            t->lastActivity = now;
        } else if (now - t->lastActivity >= std::chrono::seconds(t->request->idleTimeoutSeconds)) {
            t->timedOut = true;
            return 1;
        }
        return 0;
    }

    // libcurl passes the host's address and port first, then the local ones.
    static int OnConnected(void* self, char* ip, char*, int port, int) noexcept
    {
        auto* t = static_cast<Impl*>(self);
        t->Trace("Connected");
        t->Trace("ConnectionEvent: Connected ConnectionStatus: 0 " + std::string(ip ? ip : "") + ":" +
                 std::to_string(port));
        return CURL_PREREQFUNC_OK;
    }

    // Replaces libcurl's own closing of a socket, so the descriptor must be closed here. A kept
    // connection can also be closed between transfers or while the handles are cleaned up, when
    // `Run` has already cleared `observer`; hence the test.
    static int OnCloseSocket(void* self, curl_socket_t socket) noexcept
    {
        auto* t = static_cast<Impl*>(self);
        if (t->observer)
            t->Trace("Disconnected");
        return ::close(socket);
    }
};

Transport::Transport(std::string userAgent, TlsPolicy tls, ProxySettings proxy)
    : impl_(std::make_unique<Impl>()), userAgent_(std::move(userAgent)), tls_(std::move(tls)), proxy_(std::move(proxy))
{
    // Loads libcurl now, so that a missing library is reported when the transport is made and not
    // at its first transfer.
    Lib();
    if (!proxy_.proxyHost.empty() && !proxy_.firewallHost.empty() && !proxy_.firewallUser.empty() &&
        !proxy_.proxyUser.empty() && proxy_.authScheme == "DIGEST")
        // libcurl (7.88) would present the firewall's user to the proxy too;
        // Basic is therefore sent by hand, Digest cannot be.
        throw Error("Digest authentication at the proxy cannot be combined with a firewall user "
                    "(bin/ads.ini): use AuthScheme=Basic, or a firewall without a user.",
                    ErrorKind::Setting);
    impl_->curl.reset(Lib().easy_init());
    if (!impl_->curl)
        throw Error("Unable to start the HTTPS client.", ErrorKind::Program);
}

Transport::~Transport() = default;

long Transport::ConnectionsOpened() const { return impl_->connections; }

// The multi handle owns the open connections, so it is replaced as well as the easy handle. A new
// handle is made before the old one is given up; if that fails, the old one stays in use. As the
// constructor makes no multi handle, `Perform` also relies on this method to create the first one.
void Transport::Disconnect()
{
    // A fresh handle closes whatever connection the old one kept.
    CURL* fresh = Lib().easy_init();
    if (fresh)
        impl_->curl.reset(fresh);
    CURLM* multi = Lib().multi_init();
    if (multi)
        impl_->multi.reset(multi);
}

// The transfer, driven in short slices instead of curl_easy_perform: libcurl
// asks the observer only about once a second while it waits for a host, and a
// window that pumps its events from the observer would stall that long.
CURLcode Transport::Impl::RunTransfer(Impl& t)
{
    CURLM* m = t.multi.get();
    CURL* c = t.curl.get();
    if (Lib().multi_add_handle(m, c) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        // Each turn gets its own 10 ms. Without this line, `OnBody` would measure from an earlier
        // turn and pause at every piece once that time had passed.
        t.turnStart = std::chrono::steady_clock::now();
        if (Lib().multi_perform(m, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        // Messages must be read until there are none left. The result arrives here and not from
        // `multi_perform`, whose code tells only whether the multi handle itself works.
        int left = 0;
        while (CURLMsg* msg = Lib().multi_info_read(m, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        // Waits until a socket is ready, but for 16 ms at most, so that the observer is asked
        // again soon even when the host is silent. After a pause there are bytes waiting already,
        // so no time is spent here.
        if (!t.paused)
            Lib().multi_poll(m, nullptr, 0, 16, nullptr);
        // The byte counts are fetched and passed on by hand, since libcurl's own progress calls
        // come too rarely while it waits. An abort found this way never passes through libcurl, so
        // `rc` is set to the code libcurl would have given.
        curl_off_t down = 0, up = 0;
        Lib().easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
        Lib().easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
        if (OnProgress(&t, 0, down, 0, up) != 0) {
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (t.paused) {
            // Resuming may pass the kept bytes at once, within this turn.
            t.paused = false;
            t.turnStart = std::chrono::steady_clock::now();
            if (Lib().easy_pause(c, CURLPAUSE_CONT) != CURLE_OK) {
                rc = CURLE_RECV_ERROR;
                break;
            }
        }
    }
    // Every way out of the loop comes through here: the easy handle must leave the multi handle
    // before it can be added for the next transfer. The open connection stays with the multi
    // handle, ready for reuse.
    Lib().multi_remove_handle(m, c);
    return rc;
}

Reply Transport::Perform(const Request& request, Sink& sink, TransferObserver& observer)
{
    CheckAddress(request.url, tls_);
    // A bundle this user may not read would otherwise be told as a host that is not trusted.
    if (!tls_.caBundle.empty() && ::access(tls_.caBundle.c_str(), R_OK) != 0) {
        const int err = errno;
        throw Error("The CABundle file " + tls_.caBundle + " cannot be read (" + std::strerror(err) +
                        "). Check the CABundle setting in deployment.ini.",
                    ErrorKind::Setting, err);
    }
    // True on the first transfer, for want of a multi handle, and again if an earlier attempt to
    // make one failed; the second test then finds out whether it worked this time.
    if (!impl_->curl || !impl_->multi)
        Disconnect();
    if (!impl_->curl || !impl_->multi)
        throw Error("Unable to start the HTTPS client.", ErrorKind::Program);
    Impl& t = *impl_;
    t.Configure(request, sink, observer, tls_, userAgent_);
    t.ConfigureProxies(proxy_);
    return t.Classify(t.Run(observer), sink, observer);
}

// Every option again after a reset; the connection itself stays open.
void Transport::Impl::Configure(const Request& transfer, Sink& body, TransferObserver& watcher, const TlsPolicy& tls,
                                const std::string& userAgent)
{
    CURL* c = curl.get();
    // Clears the options of the previous request, so that its password, body or range cannot slip
    // into this one. What follows must therefore set everything a transfer depends on.
    Lib().easy_reset(c);
    errorBuffer[0] = 0;
    // Only the addresses are kept, so request, sink and observer must live until the transfer has
    // ended; `Perform` holds references to all three for that time.
    request = &transfer;
    sink = &body;
    observer = &watcher;
    reply = Reply{};
    headDone = sinkFailed = stopped = timedOut = badRange = paused = false;
    reported = idleBytes = -1;
    lastActivity = std::chrono::steady_clock::now();

    // libcurl copies the strings it is given as options, which is why temporaries can be passed
    // here and in `ConfigureProxies`. The exceptions are the body for POSTFIELDS and the header
    // lists.
    Lib().easy_setopt(c, CURLOPT_URL, transfer.url.c_str());
    // Limits libcurl itself to the same schemes that `CheckAddress` lets through.
    Lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, tls.allowPlainHttp ? "http,https" : "https");
    Lib().easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    Lib().easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    Lib().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    Lib().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls.caBundle.empty()) {
        // The bundle is the only anchor: libcurl's built-in certificate folder
        // (the system's roots) is cleared, and no native store is asked.
        Lib().easy_setopt(c, CURLOPT_CAINFO, tls.caBundle.c_str());
        Lib().easy_setopt(c, CURLOPT_CAPATH, nullptr);
        Lib().easy_setopt(c, CURLOPT_PROXY_CAINFO, tls.caBundle.c_str());
        Lib().easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
        Lib().easy_setopt(c, CURLOPT_SSL_OPTIONS, 0L);
        Lib().easy_setopt(c, CURLOPT_PROXY_SSL_OPTIONS, 0L);
    }
    // With this set, a status of 400 or more ends as CURLE_HTTP_RETURNED_ERROR and is thrown as
    // ErrorKind::Http; without it, a 404 comes back as an ordinary reply with its body.
    Lib().easy_setopt(c, CURLOPT_FAILONERROR, transfer.httpErrorsFail ? 1L : 0L);
    Lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    Lib().easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    Lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(transfer.idleTimeoutSeconds));
    // A default time point means no deadline. The time left is cut to whole milliseconds, so 0.4
    // ms becomes 0, and libcurl takes 0 as no limit at all; that is why 0 is refused together with
    // negative values.
    if (transfer.deadline != std::chrono::steady_clock::time_point{}) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw Error("Timed out before the transfer started", ErrorKind::TimedOut);
        Lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    Lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    Lib().easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024); // fewer, larger writes for big downloads
    Lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    Lib().easy_setopt(c, CURLOPT_WRITEDATA, this);
    Lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    Lib().easy_setopt(c, CURLOPT_HEADERDATA, this);
    // Keeps a proxy's answer to CONNECT away from `OnHeader`, which would otherwise take its
    // status line and fields for those of the host.
    Lib().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    Lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    Lib().easy_setopt(c, CURLOPT_XFERINFODATA, this);
    Lib().easy_setopt(c, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    Lib().easy_setopt(c, CURLOPT_PREREQDATA, this);
    Lib().easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    Lib().easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
    if (transfer.compression)
        Lib().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (transfer.basicAuth) {
        Lib().easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        Lib().easy_setopt(c, CURLOPT_USERNAME, transfer.user.c_str());
        Lib().easy_setopt(c, CURLOPT_PASSWORD, transfer.password.c_str());
    }
    // The body is not copied: libcurl reads it from `postBody` while sending, so it must not
    // change or go away before the transfer ends. The size is given explicitly, so a zero byte
    // does not end it.
    if (transfer.postBody) {
        Lib().easy_setopt(c, CURLOPT_POST, 1L);
        Lib().easy_setopt(c, CURLOPT_POSTFIELDS, transfer.postBody->data());
        Lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.postBody->size()));
    } else {
        Lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    // libcurl keeps just the pointer to this list, so it is a member and not a local. The previous
    // transfer's list is freed here, after `easy_reset` has dropped the handle's pointer to it.
    headers.reset();
    for (const auto& line : transfer.headers)
        Append(headers, line);
    // With `resumeFrom` 600 the header is "Range: bytes=600-", everything from the 601st byte on.
    // If-Range makes a host whose file no longer matches send the whole file with status 200
    // instead of a part of the new one, and `BeginBody` then empties the sink.
    if (transfer.resumeFrom > 0) {
        Append(headers, "Range: bytes=" + std::to_string(transfer.resumeFrom) + "-");
        if (!transfer.ifRange.empty())
            Append(headers, "If-Range: " + transfer.ifRange);
    }
    Lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
}

// Proxies: those of ads.ini; without any, the environment's.
void Transport::Impl::ConfigureProxies(const ProxySettings& s)
{
    CURL* c = curl.get();
    // Exactly "DIGEST" chooses Digest; any other value, lower case included, means Basic.
    const long auth = s.authScheme == "DIGEST" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
    if (!s.proxyHost.empty()) {
        Lib().easy_setopt(c, CURLOPT_PROXY, ("http://" + s.proxyHost).c_str());
        if (s.proxyPort > 0)
            Lib().easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(s.proxyPort));
        if (!s.proxyUser.empty()) {
            Lib().easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxyUser.c_str());
            Lib().easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
            Lib().easy_setopt(c, CURLOPT_PROXYAUTH, auth);
        }
        if (!s.firewallHost.empty()) {
            // The firewall is a SOCKS5 proxy that the way to the HTTP proxy passes first.
            std::string pre = "socks5h://";
            // User and password become part of an address here, hence `Escaped`; the options for
            // the proxy's own user above take them as they are.
            if (!s.firewallUser.empty()) {
                pre += Escaped(c, s.firewallUser) + ":" + Escaped(c, s.firewallPassword) + "@";
                if (!s.proxyUser.empty()) {
                    // Built by the first transfer and then kept: libcurl stores only the pointer,
                    // and later calls with other settings would still send this line. It is
                    // completed in `line` first, so a failed `Append` leaves `proxyHeaders` empty
                    // and not half made.
                    if (!proxyHeaders) {
                        Slist line;
                        Append(line, "Proxy-Authorization: Basic " + Base64(s.proxyUser + ":" + s.proxyPassword));
                        proxyHeaders = std::move(line);
                    }
                    Lib().easy_setopt(c, CURLOPT_PROXYHEADER, proxyHeaders.get());
                    // Separate lists keep the proxy's credentials out of the request that travels
                    // through the tunnel to the host.
                    Lib().easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
                }
            }
            pre += s.firewallHost;
            if (s.firewallPort > 0)
                pre += ":" + std::to_string(s.firewallPort);
            Lib().easy_setopt(c, CURLOPT_PRE_PROXY, pre.c_str());
        }
    } else if (!s.firewallHost.empty()) {
        // With no HTTP proxy behind it, the firewall is the main proxy and its user goes into the
        // ordinary proxy options. The "h" in socks5h leaves looking up the host's name to the
        // firewall.
        Lib().easy_setopt(c, CURLOPT_PROXY, ("socks5h://" + s.firewallHost).c_str());
        if (s.firewallPort > 0)
            Lib().easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(s.firewallPort));
        if (!s.firewallUser.empty()) {
            Lib().easy_setopt(c, CURLOPT_PROXYUSERNAME, s.firewallUser.c_str());
            Lib().easy_setopt(c, CURLOPT_PROXYPASSWORD, s.firewallPassword.c_str());
        }
    }
}

Transport::Impl::Outcome Transport::Impl::Run(TransferObserver& watcher)
{
    // An exception from the observer's `Started` or `Ended` is dropped, so it can neither prevent
    // the transfer nor hide its result.
    try {
        watcher.Started();
    } catch (...) {
    }
    CURL* c = curl.get();
    const CURLcode rc = RunTransfer(*this);
    long opened = 0;
    // Counts the connections this transfer had to open; it adds 0 when a kept one was used again.
    Lib().easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    long status = 0;
    Lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Done before `BeginBody` is called for an empty body, because that decides by the status. A
    // status of 0 means that no response came, and then what `OnHeader` read is left as it is.
    if (status != 0)
        reply.head.status = status;
    // An empty body still has its beginning.
    const bool emptyRefused = rc == CURLE_OK && !headDone && !BeginBody();
    try {
        watcher.Ended();
    } catch (...) {
    }
    // The caller's objects may be gone once `Perform` returns, while `OnCloseSocket` can still be
    // called later; with `observer` cleared it closes the socket without a trace.
    observer = nullptr;
    request = nullptr;
    sink = nullptr;
    return {rc, emptyRefused, std::move(reply)};
}

// The reply, or the failure as an error of its kind.
Reply Transport::Impl::Classify(Outcome outcome, Sink& body, TransferObserver& watcher)
{
    // Must come before the test for CURLE_OK, since the code is CURLE_OK in this case and the
    // refusal would be returned as a success.
    if (outcome.emptyRefused) {
        if (badRange)
            throw Error("The host sent another part of the file than the one asked for", ErrorKind::Format);
        throw body.Failure();
    }
    if (outcome.code == CURLE_OK) {
        watcher.Trace("EndTransfer: Direction: 1");
        return std::move(outcome.reply);
    }
    // A body over the limit is not an error here: the reply is returned with `oversize` set, and
    // the caller has to look at that flag before using what the sink holds.
    if (outcome.code == CURLE_WRITE_ERROR && outcome.reply.oversize)
        return std::move(outcome.reply);
    // The buffer is empty when libcurl had no details to give or when `RunTransfer` ended the
    // transfer itself; the general text for the code serves then.
    std::string message = errorBuffer[0] ? errorBuffer : Lib().easy_strerror(outcome.code);
    ErrorKind kind = ErrorKind::Network;
    int code = 0;
    // The order of these tests matters. An abort by the observer and one by the idle time-out
    // share a code, as do a wrong range and a failed sink, so the flags decide before the plain
    // codes are looked at. What matches nothing stays ErrorKind::Network with code 0.
    if (stopped) {
        kind = ErrorKind::Cancelled;
        message = "The transfer was interrupted by the user";
    } else if (outcome.code == CURLE_OPERATION_TIMEDOUT || (outcome.code == CURLE_ABORTED_BY_CALLBACK && timedOut)) {
        kind = ErrorKind::TimedOut;
    } else if (outcome.code == CURLE_WRITE_ERROR && badRange) {
        kind = ErrorKind::Format;
        message = "The host sent another part of the file than the one asked for";
    } else if (outcome.code == CURLE_WRITE_ERROR && sinkFailed) {
        // The sink knows why it refused, so its kind, code and text replace libcurl's general
        // write error; a full disk is then reported as such.
        const Error failure = body.Failure();
        kind = failure.Kind();
        code = failure.Code();
        message = failure.what();
    } else if (outcome.code == CURLE_HTTP_RETURNED_ERROR) {
        kind = ErrorKind::Http;
        code = static_cast<int>(outcome.reply.head.status);
    } else if (IsTlsFailure(outcome.code)) {
        kind = ErrorKind::Tls;
    } else if (outcome.code == CURLE_COULDNT_CONNECT) {
        // Adds the system's reason, such as a refused connection, to libcurl's text; the handle
        // still holds it, as `easy_reset` runs only before the next transfer.
        long osErrno = 0;
        Lib().easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0)
            message += " (" + std::string(std::strerror(static_cast<int>(osErrno))) + ")";
    } else if (outcome.code == CURLE_URL_MALFORMAT || outcome.code == CURLE_UNSUPPORTED_PROTOCOL) {
        kind = ErrorKind::Refused;
    }
    watcher.Trace("Error: " + std::to_string(static_cast<int>(outcome.code)) + " " + message);
    throw Error(message, kind, code);
}

} // namespace qx::net
