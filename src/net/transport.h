#pragma once
// `Transport`: every transfer of the program (host requests, update downloads, the identity
// provider) goes through here, so trust (`TlsPolicy`: certificates and host names always
// verified), proxies, time-outs and size limits hold in one place. Failures raise qx::Error with
// a kind for decisions; a `TransferObserver` sees progress and may stop the transfer.
#include "platform/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::net {

// What one transfer reports while it runs. Called on the thread that runs the
// transfer, from inside it: Started, any number of Progress, then Ended (also
// when the transfer fails). StopRequested is polled often during the
// transfer; the implementation may process pending window events there, so
// handlers run in the middle of a transfer.
class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    virtual void Started() {}
    // Bytes received so far; expected 0 when no size is known.
    virtual void Progress(std::int64_t received, std::int64_t expected) = 0;
    virtual void Ended() {}
    // True when the user asked to stop the running transfer.
    virtual bool StopRequested() = 0;
    // One line of the exchange's diagnostic trace (connection, status line).
    virtual void Trace(const std::string&) {}
};

// An observer for transfers nobody watches or stops.
class QuietObserver : public TransferObserver {
public:
    void Progress(std::int64_t, std::int64_t) override {}
    bool StopRequested() override { return false; }
};

// Whom the connection trusts. Certificates and host names are always
// verified; `caBundle`, when set, is the only trust anchor (the system's store
// is then never consulted).
struct TlsPolicy {
    std::string caBundle;
    bool allowPlainHttp = false;
    std::string settingsFile; // where the two come from, for messages

    // CABundle and AllowPlainHttp of the deployment settings.
    static TlsPolicy FromDeployment();
};

// Proxies from a site's bin/ads.ini. Nothing set: the environment's proxies
// (https_proxy, no_proxy, as libcurl reads them) are used.
struct ProxySettings {
    std::string authScheme; // upper-cased: "BASIC", "DIGEST" or anything else
    std::string firewallHost, firewallUser, firewallPassword;
    int firewallPort = 0;
    std::string proxyHost, proxyUser, proxyPassword;
    int proxyPort = 0;
};

struct Request {
    std::string url;
    const std::string* postBody = nullptr; // POST of these bytes when set, else GET
    std::vector<std::string> headers;      // "Name: value"; "Name:" removes a default header
    bool basicAuth = false;
    std::string user, password;
    // The transfer ends when nothing moved for this long (also the connect time-out).
    int idleTimeoutSeconds = 60;
    // When set, the whole transfer ends at this moment.
    std::chrono::steady_clock::time_point deadline{};
    std::int64_t expected = 0;  // for progress reports; 0: no size known
    std::int64_t limit = -1;    // a body beyond this size cuts the transfer (Reply::oversize); a resumed
                                // body counts from the start of the file
    bool httpErrorsFail = true; // a status of 400 or more raises ErrorKind::Http
    bool compression = false;
    // Asks for the body from this offset ("Range"), on the condition that the
    // resource still matches `ifRange` (an ETag or Last-Modified value).
    std::int64_t resumeFrom = 0;
    std::string ifRange;
};

// What the response said about itself, known before the first body byte.
struct ResponseHead {
    long status = 0;
    std::string etag, lastModified;
    bool acceptsRanges = false;
    std::int64_t rangeStart = -1; // from Content-Range, -1 without
    std::int64_t contentLength = -1;
};

// Where a body goes.
class Sink {
public:
    virtual ~Sink() = default;
    // Before the first byte. False refuses the body (the transfer then fails
    // with the kind and text of Failure()).
    virtual bool Begin(const ResponseHead&) { return true; }
    // False when the bytes cannot be kept (Failure() says why).
    virtual bool Write(const char* data, std::size_t size) = 0;
    // Throws away what was written so far (the server sent the whole body
    // where a part was asked for).
    virtual bool Restart() { return false; }
    virtual Error Failure() const { return Error("The data could not be kept.", ErrorKind::FileSystem); }
};

class StringSink : public Sink {
public:
    bool Write(const char* data, std::size_t size) override;
    bool Restart() override
    {
        body.clear();
        return true;
    }
    std::string body;
};

// Writes to an open file from its current position on; remembers the first bytes.
class FileSink : public Sink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    bool Write(const char* data, std::size_t size) override;
    bool Restart() override; // truncates the file to 0 and writes from its start
    Error Failure() const override;
    const std::string& Head() const { return head_; }

private:
    int fd_;
    int error_ = 0;
    std::string head_;
};

struct Reply {
    ResponseHead head;
    std::int64_t received = 0; // body bytes handed to the sink in this transfer
    bool oversize = false;     // the body grew beyond Request::limit: the transfer was cut there
    bool resumed = false;      // the body continues at Request::resumeFrom (status 206)
};

// One HTTPS connection, kept open across the transfers of one user. Every
// transfer of the program goes through here: the trust policy, proxies, the
// user agent, time-outs and limits are applied in one place. Not thread-safe.
class Transport {
public:
    Transport(std::string userAgent, TlsPolicy tls, ProxySettings proxy = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // One transfer. Raises qx::Error with a kind: Cancelled, TimedOut, Tls,
    // Http (Code: the status), Network, FileSystem (from the sink), Refused
    // (an address the policy does not allow). The text is the technical
    // reason; callers put it into their own messages.
    Reply Perform(const Request& request, Sink& sink, TransferObserver& observer);
    // Closes the kept connection.
    void Disconnect();
    // Connections opened so far.
    long ConnectionsOpened() const;
    const TlsPolicy& Tls() const { return tls_; }
    // The policy for the transfers that follow (the settings may change between them).
    void SetTls(TlsPolicy tls) { tls_ = std::move(tls); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string userAgent_;
    TlsPolicy tls_;
    ProxySettings proxy_;
};

// Refuses an address the policy does not allow: plain http:// without
// AllowPlainHttp, anything but http(s). ErrorKind::Refused.
void CheckAddress(const std::string& url, const TlsPolicy& tls);

// "scheme://host[:port]" of a URL, without user, path or query; the URL
// itself when it has no "://".
std::string HostOf(const std::string& url);

} // namespace qx::net
