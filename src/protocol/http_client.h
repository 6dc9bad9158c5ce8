#pragma once
// `THTTPClient`: one exchange with the host over HTTPS, a fresh client for each, freed by its
// caller. Also the "GetMtsoBranding" exchange, `RedactForLog` (secrets out before a body is
// logged) and `CheckedDownloadName`, which keeps a host-supplied file name inside its folder.
#include "net/transport.h"
#include "platform/file_io.h"
#include "protocol/xml_messages.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qx {

// One exchange with the host over HTTPS: posts the request document, collects
// and checks the response, and downloads the files it lists. Every failure is
// raised as qx::Error with a ready-to-show message. TLS certificates and host
// names are always verified (system roots, or the CABundle setting); plain
// http:// is refused unless the AllowPlainHttp setting is 1.
class THTTPClient {
public:
    THTTPClient();
    ~THTTPClient();
    THTTPClient(const THTTPClient&) = delete;
    THTTPClient& operator=(const THTTPClient&) = delete;

    std::string DataIn;  // the last response body, in UTF-8
    std::string HostURL; // the service address, "<host>/ovwebsvc/"
    bool AllowCompression = false;

    bool FileTransfer() const { return fileTransfer_; }
    std::int64_t TotalBytes() const { return totalBytes_; }
    TXMLRequest& Request() { return *request_; }
    TXMLResponse& Response() { return *response_; }

    void SendRequest(int timeoutSeconds);
    void PostRequest(int timeoutSeconds);
    void ProcessResponse();
    void ParseResponse(std::string& message);
    void CheckError();
    // Downloads every file the last response lists into `folder`.
    void GetFiles(const std::string& folder, int timeoutSeconds);
    // Who sees the progress and may stop a transfer (also given the chance to
    // handle window events); none: nobody. Not owned.
    void SetObserver(net::TransferObserver* observer);

private:
    void Post(int timeoutSeconds);
    class PendingFiles;
    void FetchFiles(const std::string& folder, int timeoutSeconds, PendingFiles& pending);
    // False when the body was longer than announced (cut off).
    bool Download(const std::string& url, platform::UniqueFd& fd, int timeoutSeconds);
    net::Request MakeRequest(const std::string& url, int timeoutSeconds) const;
    net::TransferObserver& Observer();

    std::unique_ptr<TXMLRequest> request_;
    std::unique_ptr<TXMLResponse> response_;
    std::unique_ptr<net::Transport> transport_;
    net::TransferObserver* observer_ = nullptr;
    bool fileTransfer_ = false;
    std::int64_t totalBytes_ = 0;
};

// One "GetMtsoBranding" exchange and its downloads into `folder`.
void GetMtsoBranding(const std::string& serviceURL, const std::string& userID, const std::string& password,
                     const std::string& siteCode, const std::string& folder, net::TransferObserver* observer = nullptr);

// The copy of a response body that may be logged: the content of every
// "string2" and "password" element removed.
std::string RedactForLog(const std::string& body);

// Checks a host-supplied file name; throws qx::Error naming it when it could
// leave the folder or holds a wildcard. Returns it with "/" separators.
std::string CheckedDownloadName(const std::string& filename);

constexpr int kHostTimeoutSeconds = 120;

} // namespace qx
