/*
 * Posts a request document to the host, parses the answer and downloads the files it lists.
 * SendRequest posts and then raises host errors itself, while PostRequest leaves that to
 * ParseResponse and CheckError. GetFiles works from the response parsed last, so one of these must
 * come first. Each listed file is checked by name, fetched into a temporary file and measured;
 * plain files wait in PendingFiles for a joint flush and rename, encrypted ones are deciphered
 * straight into place. The members fileTransfer_ and totalBytes_ carry the state of the current
 * transfer to the trace filter, the size limit and the accessors.
 */
#include "protocol/http_client.h"

#include "common/fileops.h"
#include "common/messages.h"
#include "common/text.h"
#include "platform/clock.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "platform/win_error.h"
#include "protocol/file_cipher.h"
#include "protocol/host_text.h"
#include "protocol/service_credentials.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

const char* const kLogName = "httpclient";
const char* const kUserAgent = "Orvalis HTTP Client 5.60";
// A fixed date far in the past: a server whose copy is newer answers with the whole file, not with
// a bodiless 304.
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

// The exchange's trace under the log name; the client's own observer sees
// progress and "stop now?".
class TracingObserver : public net::TransferObserver {
public:
    TracingObserver(net::TransferObserver& inner, const bool& fileTransfer) : inner_(inner), fileTransfer_(fileTransfer)
    {}
    void Started() override { inner_.Started(); }
    void Progress(std::int64_t received, std::int64_t expected) override { inner_.Progress(received, expected); }
    void Ended() override { inner_.Ended(); }
    bool StopRequested() override { return inner_.StopRequested(); }
    void Trace(const std::string& line) override
    {
        // Pieces of a downloaded file are not logged, only those of an answer.
        if (fileTransfer_ && line.rfind("Transfer event", 0) == 0)
            return;
        LogInCallback(line);
    }

private:
    // Both members are references: the flag is read afresh for each trace line, and the observer
    // and the client must outlive this object.
    net::TransferObserver& inner_;
    const bool& fileTransfer_;
};

// Looks at the entry itself, so a link counts as existing even when its destination is gone.
bool ExistsNoFollow(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Removes a partial file, retrying while something still holds it.
bool ErasePartial(const std::string& path, net::TransferObserver& observer)
{
    // Up to 50 tries with pauses of 100 ms, so a file that stays held costs about 5 seconds. A
    // file that has already vanished counts as erased.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::unlink(path.c_str()) == 0 || !ExistsNoFollow(path))
            return true;
        // The answer is ignored on purpose: a stop request must not end the cleanup early.
        static_cast<void>(observer.StopRequested()); // lets the windows handle their events meanwhile
        platform::Clock().SleepMs(100);
    }
    // One last look after the final pause, in case the file went away during it.
    return !ExistsNoFollow(path);
}

// Empties each matching element but keeps its tags, ignoring letter case. For
// "<password>ab</password>" the content starts at 10 and the closing tag at 12, so two characters
// go and the search resumes at 10 + 11 = 21, just past the closing tag.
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

// Runs two passes, one for each element name, on a copy; the body that gets parsed stays
// untouched.
std::string RedactForLog(const std::string& body)
{
    return RemoveElementContent(RemoveElementContent(body, "string2"), "password");
}

namespace {
[[noreturn]] void RefuseName(const std::string& filename)
{
    throw Error("GetFiles: Refused the file name \"" + filename +
                    "\" from the host: it must name a file inside the download folder.",
                ErrorKind::Refused);
}
} // namespace

// Works on the text alone and touches no disk; links among the folders are the business of
// MakeSubfolders. Subfolders are allowed, so "a\b.txt" comes back as "a/b.txt", while "a\..\b.txt"
// is refused at its second part.
std::string CheckedDownloadName(const std::string& filename)
{
    if (TrimText(filename).empty())
        throw Error("GetFiles: The host listed a file without a name.", ErrorKind::Format);
    const std::string name = ToNativeSeparators(filename);
    auto refuse = [&] { RefuseName(filename); };
    // Refuses absolute names, names that end as a folder, and wildcards. The blank check above
    // comes first because front() and back() need a character to read.
    if (name.front() == '/' || name.back() == '/' || name.find_first_of("*?") != std::string::npos)
        refuse();
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        refuse(); // a drive
    // Control characters are refused too; a zero byte, for one, would end the path early once it
    // is passed on as a C string.
    for (unsigned char c : name)
        if (c < 32)
            refuse();
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = name.find('/', pos);
        const std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        // An empty part means a doubled separator, as in "a//b". Only a whole part of two dots is
        // refused, so "a..b" passes.
        if (part == ".." || part.empty())
            refuse();
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return name;
}

namespace {

// The technical reason of a failed transfer, in the words of the host exchange.
std::string Reason(const Error& e, int timeoutSeconds, bool fileTransfer)
{
    // A timeout is worded with the caller's limit, so 120 gives "no answer from the host for 120
    // seconds". The other kinds keep their own text, with a prefix for file errors during a
    // download.
    switch (e.Kind()) {
    case ErrorKind::TimedOut:
        return "Timed out: no answer from the host for " + std::to_string(timeoutSeconds) + " seconds";
    case ErrorKind::FileSystem:
        return fileTransfer ? "Unable to write the downloaded file: " + std::string(e.what()) : e.what();
    default: return e.what();
    }
}

} // namespace

// The TLS policy read here is only the starting one: Post and Download read the setting again
// before each exchange.
THTTPClient::THTTPClient()
    : request_(std::make_unique<TXMLRequest>()), response_(std::make_unique<TXMLResponse>()),
      transport_(std::make_unique<net::Transport>(kUserAgent, net::TlsPolicy::FromDeployment()))
{}

THTTPClient::~THTTPClient() = default;

void THTTPClient::SetObserver(net::TransferObserver* observer) { observer_ = observer; }

// Falls back to a shared observer that does nothing, so the callers need no null check.
net::TransferObserver& THTTPClient::Observer()
{
    static net::QuietObserver quiet;
    return observer_ ? *observer_ : quiet;
}

// Both the post and the downloads start from this request, so the service credentials go with each
// of them. The timeout limits idle time, not the length of the whole transfer.
net::Request THTTPClient::MakeRequest(const std::string& url, int timeoutSeconds) const
{
    const auto& credentials = GetServiceCredentials();
    net::Request rq;
    rq.url = url;
    rq.basicAuth = true;
    rq.user = credentials.user;
    rq.password = credentials.password;
    rq.idleTimeoutSeconds = timeoutSeconds;
    return rq;
}

void THTTPClient::SendRequest(int timeoutSeconds)
{
    Post(timeoutSeconds);
    ProcessResponse();
}

void THTTPClient::PostRequest(int timeoutSeconds) { Post(timeoutSeconds); }

// Leaves the answer in DataIn without parsing it. After a failure DataIn holds whatever part of
// the body had arrived, possibly nothing.
void THTTPClient::Post(int timeoutSeconds)
{
    DataIn.clear();
    fileTransfer_ = false;
    const std::string url = AddSlash(TrimRightText(HostURL)) + "qxwebsvr.dll/request";
    request_->hosturl = HostURL;
    // Declared outside the try block so that the handler can still read the partial body.
    net::StringSink sink;
    try {
        Log("SendRequest: URL: " + url);
        Log("SendRequest: Request: " + request_->request);
        transport_->SetTls(net::TlsPolicy::FromDeployment());
        // The address is checked before MakeRequest attaches the credentials, so nothing is sent
        // to one that is refused.
        net::CheckAddress(url, transport_->Tls());
        const std::string body = HostCodePage().FromUtf8(request_->AsXML());
        net::Request rq = MakeRequest(url, timeoutSeconds);
        // The request only points at the body, which therefore has to stay alive until Perform
        // returns.
        rq.postBody = &body;
        // No content type, and no waiting for "100 Continue".
        rq.headers = {"Content-Type:", "Expect:"};
        // Response documents are a few kilobytes; a host that sends more is
        // cut off rather than allowed to fill the memory.
        rq.limit = static_cast<std::int64_t>(kMaxResponseBytes);
        TracingObserver observer(Observer(), fileTransfer_);
        const net::Reply reply = transport_->Perform(rq, sink, observer);
        // Thrown inside the try block, so this refusal also passes through the handler below: it
        // disconnects and gets the "SendRequest Failed" wording. The shift turns 16777216 bytes
        // back into 16 for the message.
        if (reply.oversize)
            throw Error("The host's answer was refused: the response is larger than " +
                            std::to_string(kMaxResponseBytes >> 20) + " MiB",
                        ErrorKind::Refused);
        DataIn = HostCodePage().ToUtf8(sink.body);
    } catch (const Error& e) {
        DataIn = HostCodePage().ToUtf8(sink.body);
        transport_->Disconnect();
        const std::string reason = Reason(e, timeoutSeconds, false);
        Log("SendRequest: Exception: " + reason);
        throw e.WithMessage("SendRequest Failed. Error=" + reason + " (Host URL=" + HostURL + ")");
    }
}

// An empty or unparsable answer raises kind Format, an error reported by the host raises kind
// Host. The response is filled before the host check, so its fields can still be read after a Host
// error.
void THTTPClient::ProcessResponse()
{
    Log("ProcessResponse: Start");
    Log("ProcessResponse: DataIn=" + RedactForLog(DataIn));
    if (DataIn.empty())
        throw Error("No response received in ProcessResponse", ErrorKind::Format);
    if (!response_->ParseXML(DataIn))
        throw Error(response_->ParseError, ErrorKind::Format);
    if (response_->error)
        throw Error(response_->errormsg, ErrorKind::Host);
}

// Unlike ProcessResponse, hands the host's message back instead of raising it. This lets a caller
// tell apart answers such as a due password change; CheckError raises the error afterwards if
// wanted.
void THTTPClient::ParseResponse(std::string& message)
{
    message.clear();
    Log("ParseResponse: Start");
    Log("ParseResponse: DataIn=" + RedactForLog(DataIn));
    if (DataIn.empty())
        throw Error("No response received in ParseResponse", ErrorKind::Format);
    if (!response_->ParseXML(DataIn))
        throw Error(response_->ParseError, ErrorKind::Format);
    message = response_->errormsg;
}

void THTTPClient::CheckError()
{
    if (response_->error)
        throw Error(response_->errormsg, ErrorKind::Host);
}

// Takes the announced size from totalBytes_, which FetchFiles must set first. A size of zero or
// less means unknown: nothing is expected and the limit is -1. The descriptor stays with the
// caller.
bool THTTPClient::Download(const std::string& url, platform::UniqueFd& fd, int timeoutSeconds)
{
    transport_->SetTls(net::TlsPolicy::FromDeployment());
    net::CheckAddress(url, transport_->Tls());
    net::Request rq = MakeRequest(url, timeoutSeconds);
    rq.headers = {kIfModifiedSince};
    rq.compression = AllowCompression;
    rq.expected = totalBytes_ > 0 ? totalBytes_ : 0;
    rq.limit = totalBytes_ > 0 ? totalBytes_ : -1; // more than announced: stop instead of filling the disk
    net::FileSink sink(fd.Get());
    TracingObserver observer(Observer(), fileTransfer_);
    try {
        const net::Reply reply = transport_->Perform(rq, sink, observer);
        return !reply.oversize; // an oversize body is reported as a size mismatch by the caller
    } catch (const Error& e) {
        throw e.WithMessage(Reason(e, timeoutSeconds, true));
    }
}

namespace {

// Creates the subfolders of a checked host file name inside `folder`, level by
// level; an existing level must lead to a folder inside `base` (a link could
// lead anywhere).
void MakeSubfolders(const std::string& folder, const std::string& base, const std::string& name,
                    const std::string& hostName)
{
    // Only the parts before a slash are created: "a/b/c.txt" gives "a" and then "a/b", and a name
    // without a slash creates nothing.
    std::size_t slash = name.find('/');
    while (slash != std::string::npos) {
        const std::string level = platform::ResolvePath(folder + name.substr(0, slash));
        struct stat st {};
        if (::lstat(level.c_str(), &st) != 0) {
            // EEXIST is no failure, since another process may have made the folder after the
            // lstat; the checks below judge whatever stands there.
            if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
                throw Error("Unable to create directory: " + folder + name.substr(0, slash + 1), ErrorKind::FileSystem);
        }
        char real[PATH_MAX];
        // The slash at the end matters on both sides: with the base "/data/in/", a level that
        // resolves to "/data/in2" does not match. This runs before the next level is created, so
        // no folder is made beyond a link that leads out.
        if (!::realpath(level.c_str(), real) || (std::string(real) + "/").rfind(base, 0) != 0)
            RefuseName(hostName);
        // Follows links, unlike the lstat above, so a link to a folder inside the base is accepted
        // and a plain file is not.
        if (::stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw Error("Unable to create directory: " + folder + name.substr(0, slash + 1), ErrorKind::FileSystem);
        slash = name.find('/', slash + 1);
    }
}

} // namespace

// Downloaded files that wait under their temporary names until all of them
// are on the disk, then take their names: one flush for a whole list instead
// of one per file, and still never a torn file under an entry's name.
class THTTPClient::PendingFiles {
public:
    // Removes the temporary files that were never renamed; after a full Commit the list is empty
    // and nothing is left to do.
    ~PendingFiles()
    {
        for (const auto& f : files_)
            ::unlink(f.temp.c_str());
    }
    void Add(std::string temp, std::string realTarget, std::string target)
    {
        files_.push_back({std::move(temp), std::move(realTarget), std::move(target)});
    }
    void Commit()
    {
        if (files_.empty())
            return;
        // The data has to reach the disk before the first rename, or a power loss could leave a
        // final name on an incomplete file.
        if (!Flush()) {
            const std::string reason = std::strerror(errno);
            throw Error("Unable to write the downloaded file: " + reason + " (" + files_.front().target + ")",
                        ErrorKind::FileSystem, errno);
        }
        std::vector<std::string> folders;
        while (!files_.empty()) {
            const File& f = files_.front();
            if (::rename(f.temp.c_str(), f.realTarget.c_str()) != 0) {
                // Saved at once, because building the message may change errno.
                const int err = errno;
                throw Error("Unable to write the downloaded file: " + std::string(std::strerror(err)) + " (" +
                                f.target + ")",
                            ErrorKind::FileSystem, err);
            }
            // Keeps the slash at the end, so "/d/a/x.txt" gives "/d/a/". Each folder is listed
            // once, however many files it receives.
            const std::string folder = f.realTarget.substr(0, f.realTarget.rfind('/') + 1);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
            // Dropped only after its rename, so when a later rename fails the destructor unlinks
            // just the files still waiting. The reference f is invalid from here on.
            files_.erase(files_.begin());
        }
        for (const auto& folder : folders)
            platform::SyncFolderOf(folder + "."); // a failed folder sync only weakens durability
    }

private:
    struct File {
        std::string temp, realTarget, target;
    };
    // One file: its own flush. Many: one flush of their file system.
    bool Flush() const
    {
        platform::UniqueFd fd(::open(files_.front().temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return false;
        // EINVAL counts as success for a single file, since it means that this kind of file cannot
        // be synced.
        if (files_.size() == 1)
            return ::fsync(fd.Get()) == 0 || errno == EINVAL;
        return ::syncfs(fd.Get()) == 0;
    }
    std::vector<File> files_;
};

void THTTPClient::GetFiles(const std::string& folderText, int timeoutSeconds)
{
    // Lives outside the try block so that files already fetched survive an exception from
    // FetchFiles and can still be committed.
    PendingFiles pending;
    try {
        FetchFiles(folderText, timeoutSeconds, pending);
    } catch (...) {
        // Files fetched before the failure stay in the folder.
        try {
            // A second failure here is swallowed, so the caller sees the error that stopped the
            // download.
            pending.Commit();
        } catch (...) {
        }
        throw;
    }
    pending.Commit();
}

void THTTPClient::FetchFiles(const std::string& folderText, int timeoutSeconds, PendingFiles& pending)
{
    const std::string folder = AddBackslash(folderText);
    MakeFolderOrFail(folder);
    const std::string realFolder = platform::ResolvePath(folder);
    char realBase[PATH_MAX];
    // The real path of the folder with links followed, which MakeSubfolders compares each level
    // against.
    const std::string base = ::realpath(realFolder.c_str(), realBase) ? std::string(realBase) + "/" : realFolder;
    // Entries count from 1, and the host's number is capped at kMaxResponseFiles.
    for (int i = 1; i <= response_->numfiles && i <= kMaxResponseFiles; ++i) {
        const TXMLFileEntry& entry = response_->File(i);
        const std::string name = CheckedDownloadName(entry.filename);
        const std::string target = folder + name;
        // Has to pass before the erase below, which goes through the same subfolders and could
        // otherwise follow a link out of the folder.
        MakeSubfolders(folder, base, name, entry.filename);
        EraseFiles(target);
        // Resolved after erasing, so the new file keeps the host's spelling.
        const std::string realTarget = platform::ResolvePath(target);
        // Set before Download, which derives its limit from it; observers can read it through
        // TotalBytes().
        totalBytes_ = entry.size;
        fileTransfer_ = true;
        Log(" Limit: 0");
        Log("GetFiles: Size: " + std::to_string(entry.size) + " Get URL: " + entry.url);
        // The body goes to a fresh temporary file, created exclusively without
        // following links: a partial or failed file never stands under the
        // entry's name, and nothing planted beside it is written through.
        std::string temp;
        platform::UniqueFd fd;
        bool complete = true;
        try {
            fd = platform::CreateSiblingTemp(realTarget, 0666, temp);
            if (!fd)
                throw Error("Unable to create " + target +
                                " (Error=" + std::to_string(platform::LastWinError(realTarget)) + ")",
                            ErrorKind::FileSystem);
            complete = Download(entry.url + "?", fd, timeoutSeconds);
            Log("GetFiles: Received file: " + target);
            fileTransfer_ = false;
        } catch (const Error& e) {
            Log(std::string("GetFiles: Exception: ") + e.what());
            fd.Reset();
            std::string message = std::string(e.what()) + " " + Parenthesize(entry.url, true);
            // The name stays empty when no temporary file was created, and then there is nothing
            // to erase.
            if (!temp.empty() && !ErasePartial(temp, Observer()))
                message += " (Could not erase local file: " + target + ")";
            fileTransfer_ = false;
            throw e.WithMessage(message);
        }
        auto discard = [&] {
            fd.Reset();
            ErasePartial(temp, Observer());
        };
        if (!ExistsNoFollow(temp)) {
            fd.Reset();
            throw Error("GetFiles: Downloaded file not found: " + target + "\rURL: " + entry.url,
                        ErrorKind::FileSystem);
        }
        // Catches both directions. With 1000 bytes announced, a longer body makes Download return
        // false, and one of 900 fails the size comparison. Without an announced size the length is
        // not checked.
        if (!complete || (totalBytes_ > 0 && FileSizeOf(temp) != totalBytes_)) {
            discard();
            throw Error("GetFiles: Filesize mismatch on file: " + target, ErrorKind::Format);
        }
        if (entry.encrypted) {
            // Deciphered into a fresh file of its own that replaces the target
            // in one rename.
            if (!fd.Close()) {
                const std::string reason = std::strerror(errno);
                discard();
                throw Error("Unable to write the downloaded file: " + reason, ErrorKind::FileSystem);
            }
            try {
                DecryptFile(temp, realTarget);
            } catch (...) {
                discard();
                throw;
            }
            // The temporary file still holds the enciphered data and is no longer needed once the
            // target stands.
            discard();
        } else {
            if (!fd.Close()) {
                const int err = errno;
                discard();
                throw Error("Unable to write the downloaded file: " + std::string(std::strerror(err)) + " (" + target +
                                ")",
                            ErrorKind::FileSystem, err);
            }
            // From here on pending owns the temporary file: Commit renames it or the destructor
            // removes it.
            pending.Add(temp, realTarget, target);
        }
    }
}

// Runs a whole exchange with a client of its own. SendRequest throws on a host error, so GetFiles
// only sees a good response. The request is cleared before it is filled, and the observer must
// stay valid until the call returns.
void GetMtsoBranding(const std::string& serviceURL, const std::string& userID, const std::string& password,
                     const std::string& siteCode, const std::string& folder, net::TransferObserver* observer)
{
    THTTPClient client;
    client.SetObserver(observer);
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
