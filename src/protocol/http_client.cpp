#include "protocol/http_client.h"

#include "common/fileops.h"
#include "common/messages.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/clock.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "platform/win_error.h"
#include "protocol/file_cipher.h"
#include "protocol/host_text.h"
#include "protocol/service_credentials.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

const char* const kLogName = "httpclient";
const char* const kUserAgent = "Orvalis HTTP Client 5.60";
const char* const kIfModifiedSince = "If-Modified-Since: Sat, 29 Oct 1994 12:00:00 GMT";
// Response documents are a few kilobytes; a host that sends more is cut off
// rather than allowed to fill the memory.
constexpr std::size_t kMaxResponseBytes = 16u << 20;

void Log(const std::string& text)
{
    if (DebugLogEnabled())
        DebugLog(kLogName, text);
}

// Inside libcurl's callbacks nothing may throw through its C frames: a
// diagnostic line that cannot be written is dropped there.
void LogInCallback(const std::string& text) noexcept
{
    try {
        Log(text);
    } catch (...) {
    }
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

void EnsureCurl()
{
    static CurlGlobal global;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist MakeHeaders(std::initializer_list<const char*> lines)
{
    curl_slist* list = nullptr;
    for (const char* line : lines) {
        curl_slist* next = curl_slist_append(list, line);
        if (!next) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = next;
    }
    return Slist(list);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return FindNoCase(text, prefix) == 0;
}

// Plain http is refused unless the deployment allows it: passwords and
// programs must not travel unprotected.
void CheckUrlAllowed(const std::string& url)
{
    if (StartsWithNoCase(url, "https://"))
        return;
    const auto& settings = platform::Deployment();
    if (StartsWithNoCase(url, "http://")) {
        if (TrimText(settings.Get("AllowPlainHttp")) == "1")
            return;
        throw Error("Plain http:// addresses are refused (" + url + "): use https://, or set AllowPlainHttp=1 in " +
                    settings.File() + ".");
    }
    throw Error("Unsupported address: " + url);
}

bool ExistsNoFollow(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes a partial file, retrying while something still holds it.
bool ErasePartial(const std::string& path)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::unlink(path.c_str()) == 0 || !ExistsNoFollow(path))
            return true;
        UI().ProcessEvents();
        platform::Clock().SleepMs(100);
    }
    return !ExistsNoFollow(path);
}

std::string RemoveElementContent(std::string text, const std::string& element)
{
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = FindNoCase(text, open, pos);
        if (start == std::string::npos)
            break;
        const std::size_t contentStart = start + open.size();
        const std::size_t end = FindNoCase(text, close, contentStart);
        if (end == std::string::npos) {
            text.erase(contentStart); // an unclosed element: drop everything after it
            break;
        }
        text.erase(contentStart, end - contentStart);
        pos = contentStart + close.size();
    }
    return text;
}

} // namespace

std::string RedactForLog(const std::string& body)
{
    return RemoveElementContent(RemoveElementContent(body, "string2"), "password");
}

namespace {
[[noreturn]] void RefuseName(const std::string& filename)
{
    throw Error("GetFiles: Refused the file name \"" + filename +
                "\" from the host: it must name a file inside the download folder.");
}
} // namespace

std::string CheckedDownloadName(const std::string& filename)
{
    if (TrimText(filename).empty())
        throw Error("GetFiles: The host listed a file without a name.");
    const std::string name = ToNativeSeparators(filename);
    auto refuse = [&] { RefuseName(filename); };
    if (name.front() == '/' || name.back() == '/' || name.find_first_of("*?") != std::string::npos)
        refuse();
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        refuse(); // a drive
    for (unsigned char c : name)
        if (c < 32)
            refuse();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = name.find('/', pos);
        const std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part == ".." || part.empty())
            refuse();
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return name;
}

struct THTTPClient::Transfer {
    struct CurlDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURL, CurlDeleter> curl;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    THTTPClient* owner = nullptr;
    int timeoutSeconds = 0;
    // Download state.
    int fd = -1;
    std::int64_t received = 0;
    std::int64_t limit = 0; // 0: no announced size
    bool oversize = false;
    std::string writeError;
    bool started = false;
    // Idle time-out, watched in the progress callback.
    std::int64_t lastBytes = -1;
    std::chrono::steady_clock::time_point lastActivity;
    bool timedOut = false;

    static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* t = static_cast<Transfer*>(self);
        try {
            return t->Receive(data, size * count);
        } catch (const std::exception& e) {
            t->writeError = e.what();
            return 0; // ends the transfer with a write error
        }
    }

    size_t Receive(char* data, size_t n)
    {
        if (!started) {
            started = true;
            LogInCallback("StartTransfer: Direction: 1");
        }
        if (!owner->fileTransfer_) {
            if (owner->DataIn.size() + n > kMaxResponseBytes) {
                writeError = "the response is larger than " + std::to_string(kMaxResponseBytes >> 20) + " MiB";
                return 0;
            }
            owner->DataIn += HostCodePage().ToUtf8(std::string_view(data, n));
            LogInCallback("Transfer event: Direction: 1");
            return n;
        }
        received += static_cast<std::int64_t>(n);
        if (limit > 0 && received > limit) {
            oversize = true; // more than announced: stop instead of filling the disk
            return 0;
        }
        if (!platform::WriteAll(fd, data, n)) {
            writeError = std::strerror(errno);
            return 0;
        }
        return n;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void*) noexcept
    {
        const size_t n = size * count;
        if (DebugLogEnabled() && n > 5 && std::strncmp(data, "HTTP/", 5) == 0) {
            // "HTTP/1.1 200 OK" -> "Status: 200 OK HttpVersion: 1.1"
            std::string line = TrimText(std::string_view(data, n));
            const auto sp = line.find(' ');
            const std::string version = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
            LogInCallback("Status: " + (sp == std::string::npos ? std::string() : line.substr(sp + 1)) +
                " HttpVersion: " + version);
        }
        return n;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept
    {
        auto* t = static_cast<Transfer*>(self);
        // Keeps the windows alive during the transfer; the user may interrupt it.
        try {
            UI().ProcessEvents();
            if (UI().InterruptRequested())
                return 1;
        } catch (...) {
            return 1;
        }
        // The time-out counts from the last byte that moved, so a stalled host
        // is cut off while a long download that keeps moving is not.
        const auto now = std::chrono::steady_clock::now();
        const std::int64_t bytes = static_cast<std::int64_t>(dlnow + ulnow);
        if (bytes != t->lastBytes) {
            t->lastBytes = bytes;
            t->lastActivity = now;
        } else if (now - t->lastActivity >= std::chrono::seconds(t->timeoutSeconds)) {
            t->timedOut = true;
            return 1;
        }
        return 0;
    }

    // libcurl passes the host's address and port first, then the local ones.
    static int OnConnected(void*, char* ip, char*, int port, int) noexcept
    {
        LogInCallback("Connected");
        LogInCallback("ConnectionEvent: Connected ConnectionStatus: 0 " + std::string(ip ? ip : "") + ":" +
            std::to_string(port));
        return CURL_PREREQFUNC_OK;
    }

    static int OnCloseSocket(void*, curl_socket_t socket) noexcept
    {
        LogInCallback("Disconnected");
        return ::close(socket);
    }

    void Open()
    {
        EnsureCurl();
        curl.reset(curl_easy_init());
        if (!curl)
            throw Error("Unable to start the HTTPS client.");
    }

    // Every option again after a reset; the connection itself stays open.
    void Configure(const std::string& url, int timeout, curl_slist* headers)
    {
        CURL* c = curl.get();
        curl_easy_reset(c);
        errorBuffer[0] = 0;
        started = false;
        timeoutSeconds = timeout;
        const auto& settings = platform::Deployment();
        const auto& credentials = GetServiceCredentials();
        const bool plainAllowed = TrimText(settings.Get("AllowPlainHttp")) == "1";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plainAllowed ? "http,https" : "https");
        curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, credentials.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, credentials.password.c_str());
        curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // A configured bundle is the only trust anchor: the built-in certificate
        // folder would otherwise still vouch for the system's roots.
        const std::string bundle = settings.Get("CABundle");
        if (!bundle.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout));
        lastBytes = -1;
        lastActivity = std::chrono::steady_clock::now();
        timedOut = false;
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024); // fewer, larger writes for big downloads
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }

    void Perform()
    {
        const CURLcode rc = curl_easy_perform(curl.get());
        if (rc == CURLE_OK) {
            Log("EndTransfer: Direction: 1");
            return;
        }
        std::string message = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && timedOut))
            message = "Timed out: no answer from the host for " + std::to_string(timeoutSeconds) + " seconds";
        else if (rc == CURLE_COULDNT_CONNECT) {
            long osErrno = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &osErrno);
            if (osErrno != 0)
                message += " (" + std::string(std::strerror(static_cast<int>(osErrno))) + ")";
        } else if (rc == CURLE_ABORTED_BY_CALLBACK)
            message = "The transfer was interrupted by the user";
        else if (rc == CURLE_WRITE_ERROR && !writeError.empty())
            message = owner->fileTransfer_ ? "Unable to write the downloaded file: " + writeError
                                           : "The host's answer was refused: " + writeError;
        Log("Error: " + std::to_string(static_cast<int>(rc)) + " " + message);
        throw Error(message);
    }
};

THTTPClient::THTTPClient()
    : request_(std::make_unique<TXMLRequest>()), response_(std::make_unique<TXMLResponse>()),
      transfer_(std::make_unique<Transfer>())
{
    transfer_->owner = this;
    transfer_->Open();
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::ResetConnection()
{
    // A fresh handle closes whatever connection the failed one kept.
    try {
        transfer_->Open();
    } catch (const Error&) {
    }
}

void THTTPClient::SendRequest(int timeoutSeconds)
{
    Post(timeoutSeconds);
    ProcessResponse();
}

void THTTPClient::PostRequest(int timeoutSeconds) { Post(timeoutSeconds); }

void THTTPClient::Post(int timeoutSeconds)
{
    DataIn.clear();
    fileTransfer_ = false;
    transfer_->writeError.clear();
    const std::string url = AddSlash(TrimRightText(HostURL)) + "qxwebsvr.dll/request";
    request_->hosturl = HostURL;
    try {
        Log("SendRequest: URL: " + url);
        Log("SendRequest: Request: " + request_->request);
        CheckUrlAllowed(url);
        if (!transfer_->curl)
            transfer_->Open();
        const std::string body = HostCodePage().FromUtf8(request_->AsXML());
        // No content type, and no waiting for "100 Continue".
        Slist headers = MakeHeaders({"Content-Type:", "Expect:"});
        transfer_->Configure(url, timeoutSeconds, headers.get());
        CURL* c = transfer_->curl.get();
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        transfer_->Perform();
    } catch (const Error& e) {
        ResetConnection();
        Log(std::string("SendRequest: Exception: ") + e.what());
        throw Error(std::string("SendRequest Failed. Error=") + e.what() + " (Host URL=" + HostURL + ")");
    }
}

void THTTPClient::ProcessResponse()
{
    Log("ProcessResponse: Start");
    Log("ProcessResponse: DataIn=" + RedactForLog(DataIn));
    if (DataIn.empty())
        throw Error("No response received in ProcessResponse");
    if (!response_->ParseXML(DataIn))
        throw Error(response_->ParseError);
    if (response_->error)
        throw Error(response_->errormsg);
}

void THTTPClient::ParseResponse(std::string& message)
{
    message.clear();
    Log("ParseResponse: Start");
    Log("ParseResponse: DataIn=" + RedactForLog(DataIn));
    if (DataIn.empty())
        throw Error("No response received in ParseResponse");
    if (!response_->ParseXML(DataIn))
        throw Error(response_->ParseError);
    message = response_->errormsg;
}

void THTTPClient::CheckError()
{
    if (response_->error)
        throw Error(response_->errormsg);
}

void THTTPClient::Download(const std::string& url, platform::UniqueFd& fd, int timeoutSeconds)
{
    CheckUrlAllowed(url);
    if (!transfer_->curl)
        transfer_->Open();
    Slist headers = MakeHeaders({kIfModifiedSince});
    transfer_->Configure(url, timeoutSeconds, headers.get());
    CURL* c = transfer_->curl.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (AllowCompression)
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    transfer_->fd = fd.Get();
    transfer_->received = 0;
    transfer_->limit = totalBytes_ > 0 ? totalBytes_ : 0;
    transfer_->oversize = false;
    transfer_->writeError.clear();
    try {
        transfer_->Perform();
    } catch (const Error&) {
        transfer_->fd = -1;
        if (transfer_->oversize)
            return; // reported as a size mismatch by the caller
        throw;
    }
    transfer_->fd = -1;
}

namespace {

// Creates the subfolders of a checked host file name inside `folder`, level by
// level; an existing level must lead to a folder inside `base` (a link could
// lead anywhere).
void MakeSubfolders(const std::string& folder, const std::string& base, const std::string& name,
                    const std::string& hostName)
{
    std::size_t slash = name.find('/');
    while (slash != std::string::npos) {
        const std::string level = platform::ResolvePath(folder + name.substr(0, slash));
        struct stat st {};
        if (::lstat(level.c_str(), &st) != 0) {
            if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
                throw Error("Unable to create directory: " + folder + name.substr(0, slash + 1));
        }
        char real[PATH_MAX];
        if (!::realpath(level.c_str(), real) || (std::string(real) + "/").rfind(base, 0) != 0)
            RefuseName(hostName);
        if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Error("Unable to create directory: " + folder + name.substr(0, slash + 1));
        slash = name.find('/', slash + 1);
    }
}

} // namespace

void THTTPClient::GetFiles(const std::string& folderText, int timeoutSeconds)
{
    const std::string folder = AddBackslash(folderText);
    MakeFolderOrFail(folder);
    const std::string realFolder = platform::ResolvePath(folder);
    char realBase[PATH_MAX];
    const std::string base = ::realpath(realFolder.c_str(), realBase) ? std::string(realBase) + "/" : realFolder;
    for (int i = 1; i <= response_->numfiles && i <= kMaxResponseFiles; ++i) {
        const TXMLFileEntry& entry = response_->File(i);
        const std::string name = CheckedDownloadName(entry.filename);
        const std::string target = folder + name;
        MakeSubfolders(folder, base, name, entry.filename);
        EraseFiles(target);
        // Resolved after erasing, so the new file keeps the host's spelling.
        const std::string realTarget = platform::ResolvePath(target);
        totalBytes_ = entry.size;
        fileTransfer_ = true;
        Log(" Limit: 0");
        Log("GetFiles: Size: " + std::to_string(entry.size) + " Get URL: " + entry.url);
        // The body goes to a fresh temporary file, created exclusively without
        // following links: a partial or failed file never stands under the
        // entry's name, and nothing planted beside it is written through.
        std::string temp;
        platform::UniqueFd fd;
        try {
            fd = platform::CreateSiblingTemp(realTarget, 0666, temp);
            if (!fd)
                throw Error("Unable to create " + target + " (Error=" +
                            std::to_string(platform::LastWinError(realTarget)) + ")");
            Download(entry.url + "?", fd, timeoutSeconds);
            Log("GetFiles: Received file: " + target);
            fileTransfer_ = false;
        } catch (const Error& e) {
            Log(std::string("GetFiles: Exception: ") + e.what());
            fd.Reset();
            std::string message = std::string(e.what()) + " " + Parenthesize(entry.url, true);
            if (!temp.empty() && !ErasePartial(temp))
                message += " (Could not erase local file: " + target + ")";
            fileTransfer_ = false;
            throw Error(message);
        }
        auto discard = [&] {
            fd.Reset();
            ErasePartial(temp);
        };
        if (!ExistsNoFollow(temp)) {
            fd.Reset();
            throw Error("GetFiles: Downloaded file not found: " + target + "\rURL: " + entry.url);
        }
        if (transfer_->oversize || (totalBytes_ > 0 && FileSizeOf(temp) != totalBytes_)) {
            discard();
            throw Error("GetFiles: Filesize mismatch on file: " + target);
        }
        if (entry.encrypted) {
            // Deciphered into a fresh file of its own that replaces the target
            // in one rename.
            if (!fd.Close()) {
                const std::string reason = std::strerror(errno);
                discard();
                throw Error("Unable to write the downloaded file: " + reason);
            }
            try {
                DecryptFile(temp, realTarget);
            } catch (...) {
                discard();
                throw;
            }
            discard();
        } else if (!platform::CommitTemp(fd, temp, realTarget)) {
            const std::string reason = std::strerror(errno);
            throw Error("Unable to write the downloaded file: " + reason + " (" + target + ")");
        }
    }
}

void GetMtsoBranding(const std::string& serviceURL, const std::string& userID, const std::string& password,
                     const std::string& siteCode, const std::string& folder)
{
    THTTPClient client;
    client.HostURL = serviceURL;
    client.Response().Clear();
    client.Request().Clear();
    client.Request().scribe = userID;
    client.Request().sitecodeforusers = siteCode;
    client.Request().password = RequestPasswordForm(password);
    client.Request().request = "GetMtsoBranding";
    client.SendRequest(kHostTimeoutSeconds);
    client.GetFiles(folder, kHostTimeoutSeconds);
}

} // namespace qx
