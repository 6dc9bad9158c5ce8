/*
 * Fetches files over one reused libcurl handle into temporary files, and moves them to their real
 * names in a separate step. The constructor fixes protocol, TLS and proxy options once; Fetch then
 * resets the per-transfer state that the two libcurl callbacks share, runs the transfer and
 * returns a Body. The caller owns that Body and ends it with Place or Discard. For content that
 * must survive a power loss, SyncFolder has to run between Fetch and Place.
 */
#include "update/downloader.h"

#include "update/site_folder.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "protocol/base64.h"
#include "update/file_steps.h"
#include "update/install_texts.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

const char* const kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Lives as a function-local static in the Downloader constructor, so libcurl is set up once,
// before the first handle exists, and torn down at process exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

bool StartsWithNoCase(const std::string& text, const char* prefix) { return FindNoCase(text, prefix) == 0; }

// Plain http only when the deployment allows it: programs must not travel unprotected.
void CheckURLAllowed(const std::string& url)
{
    if (StartsWithNoCase(url, "https://"))
        return;
    const auto& settings = platform::Deployment();
    if (StartsWithNoCase(url, "http://")) {
        // Only the exact value 1 opens plain http; an unset value, "true" or "yes" leaves it
        // refused.
        if (TrimText(settings.Get("AllowPlainHttp")) == "1")
            return;
        throw Error("Plain http:// addresses are refused (" + url + "): use https://, or set AllowPlainHttp=1 in " +
                    settings.File() + ".");
    }
    throw Error("Unsupported address: " + url);
}

// The umask is read from /proc because umask() can only report it by changing it, which would
// briefly affect files that other threads create. The text is octal: "0022" gives 022. The first
// result is kept for the life of the process, and 022 is used when the line cannot be found.
unsigned ProcessUmask()
{
    static const unsigned mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0)
                return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        return 022u;
    }();
    return mask;
}

// Needed for names and passwords placed inside a proxy address, where a raw '@' or ':' would split
// it in the wrong place: "p@ss" becomes "p%40ss". If libcurl returns null, the result is an empty
// string.
std::string Escaped(CURL* c, const std::string& text)
{
    std::unique_ptr<char, decltype(&curl_free)> e(curl_easy_escape(c, text.data(), static_cast<int>(text.size())),
                                                   &curl_free);
    return e ? std::string(e.get()) : std::string();
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_slist_append copies the text, so the caller may pass a temporary string; the list itself
// belongs to the returned pointer.
std::unique_ptr<curl_slist, SlistDeleter> MakeHeaderList(const std::string& line)
{
    curl_slist* list = curl_slist_append(nullptr, line.c_str());
    if (!list)
        throw std::bad_alloc();
    return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

} // namespace

Aborted::Aborted() : Error(Tr("Operation aborted")) {}

TransferProgress MakeTransferProgress(std::int64_t received, std::int64_t expected)
{
    TransferProgress p;
    // An expected size of 0 means the size is not known, as for the update list, and also avoids a
    // division by zero.
    if (expected == 0) {
        p.text = Format(Tr("Transferred %s bytes"), {std::to_string(received)});
        p.percent = 100;
        return p;
    }
    // received * 100 / expected, halves rounded to even.
    const __int128 num = static_cast<__int128>(received) * 100;
    // For 1 of 8 bytes, 100 / 8 gives q = 12 and r = 4, an exact half, and the even 12 stays. For
    // 3 of 8 bytes, 300 / 8 gives 37 and r = 4, and the odd 37 goes up to 38. The 128-bit type
    // keeps the multiplication by 100 from overflowing.
    __int128 q = num / expected, r = num % expected;
    if (r < 0) {
        r = -r;
    }
    const __int128 twice = 2 * r, den = expected < 0 ? -static_cast<__int128>(expected) : expected;
    // The quotient was truncated toward zero, so rounding moves it away from zero: down when the
    // signs differ, up otherwise.
    if (twice > den || (twice == den && (q % 2 != 0)))
        q += (num < 0) != (expected < 0) ? -1 : 1;
    p.percent = static_cast<int>(q);
    p.text = Format(Tr("Transferred %s of %s bytes (%s %%)"),
                    {std::to_string(received), std::to_string(expected), std::to_string(p.percent)}) +
             std::string(13, ' ');
    return p;
}

unsigned ModeForContent(const char* head, std::size_t size)
{
    // The size tests come first so that a body shorter than the signature is not matched on
    // leftover bytes. The literal is split because "\x7fELF" would take the E as another hex
    // digit.
    const bool program = (size >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) ||
                         (size >= 2 && head[0] == '#' && head[1] == '!');
    // The umask can only take rights away: with 077 a program gets 0700 and any other file 0600.
    return (program ? 0755u : 0644u) & ~ProcessUmask();
}

std::string EncodeURLName(const std::string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char is not valid for isalnum and would index outside
    // the hex table. A slash is not among the kept characters, so it becomes %2F and the name
    // stays one path segment.
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("-._~!$&'()*+,=:@", c))
            out += static_cast<char>(c);
        else {
            out += '%';
            // High half first, then low half: a space, 0x20, becomes "%20".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// State that Fetch and the static callbacks share through the void pointer. It is a separate heap
// object, so the addresses handed to libcurl stay valid for as long as the handle does.
struct Downloader::Curl {
    struct Deleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURL, Deleter> handle;
    std::unique_ptr<curl_slist, SlistDeleter> proxyHeaders; // outlives every transfer of the handle
    char errorBuffer[CURL_ERROR_SIZE] = {};
    TransferObserver* observer = nullptr;
    std::int64_t expected = 0;
    // A negative limit means no limit.
    std::int64_t limit = -1;
    int fd = -1;
    std::int64_t received = 0;
    // The first bytes of the body, kept so that ModeForContent can tell a program without reading
    // the file back.
    char head[4] = {};
    std::size_t headSize = 0;
    bool oversize = false;
    bool stopped = false;
    bool timedOut = false;
    std::string writeError;
    std::int64_t reported = -1;
    std::chrono::steady_clock::time_point lastActivity;
    long connections = 0;

    // Any return value other than n makes libcurl end the transfer with CURLE_WRITE_ERROR;
    // oversize and writeError tell Fetch which case it was. It is noexcept because an exception
    // must not pass through libcurl's C code.
    static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto* t = static_cast<Curl*>(self);
        const size_t n = size * count;
        // The chunk that would cross the limit is dropped whole: with a limit of 1000 and 900
        // received, 200 more bytes leave received at 900. A body of exactly 1000 bytes passes.
        if (t->limit >= 0 && t->received + static_cast<std::int64_t>(n) > t->limit) {
            t->oversize = true; // more than announced: stop instead of filling the disk
            return 0;
        }
        // The first chunk may be shorter than four bytes, so the head can fill over several calls.
        for (size_t i = 0; i < n && t->headSize < sizeof t->head; ++i)
            t->head[t->headSize++] = data[i];
        if (!platform::WriteAll(t->fd, data, n)) {
            t->writeError = std::strerror(errno);
            return 0;
        }
        FileStep();
        t->received += static_cast<std::int64_t>(n);
        return n;
    }

    // libcurl also calls this while no data arrives, which is what lets a stalled transfer be
    // cancelled or timed out. A non-zero return aborts the transfer.
    static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept
    {
        auto* t = static_cast<Curl*>(self);
        try {
            if (t->observer) {
                // The observer hears only of changes; since reported starts at -1, the first call
                // reports even 0 bytes.
                if (t->received != t->reported) {
                    t->reported = t->received;
                    t->observer->Progress(t->received, t->expected);
                }
                if (t->observer->StopRequested()) {
                    t->stopped = true;
                    return 1;
                }
            }
        } catch (...) {
            // An exception from the observer cannot cross libcurl, so it counts as a stop and
            // Fetch throws Aborted.
            t->stopped = true;
            return 1;
        }
        // The idle time-out counts from the last byte that moved, so a long
        // download that keeps moving is never cut.
        const auto now = std::chrono::steady_clock::now();
        static_cast<void>(dlnow);
        // idleBytes starts at -1, so the first call always restarts the clock.
        if (t->received != t->idleBytes) {
            t->idleBytes = t->received;
            t->lastActivity = now;
        } else if (now - t->lastActivity >= std::chrono::seconds(kIdleTimeoutSeconds)) {
            t->timedOut = true;
            return 1;
        }
        return 0;
    }
    std::int64_t idleBytes = -1;
};

Downloader::Downloader(const ConnectionSettings& s, std::string baseURL, std::string folder)
    : curl_(std::make_unique<Curl>()), baseURL_(std::move(baseURL)), folder_(AddBackslash(folder))
{
    static CurlGlobal global;
    curl_->handle.reset(curl_easy_init());
    if (!curl_->handle)
        throw Error("Unable to start the HTTPS client.");
    CURL* c = curl_->handle.get();
    const auto& settings = platform::Deployment();
    const bool plainAllowed = TrimText(settings.Get("AllowPlainHttp")) == "1";
    // The same rule as CheckURLAllowed, enforced within libcurl as well.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plainAllowed ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = settings.Get("CABundle");
    if (!bundle.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    // A status of 400 or above fails the transfer; otherwise the host's error page would be saved
    // as the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its time-outs, which matters in a program with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // Covers only the connection phase; there is no limit on the whole transfer, and OnProgress
    // watches for idle time.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kIdleTimeoutSeconds));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_->errorBuffer);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Curl::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, curl_.get());
    // Progress calls are off by default; without this, neither cancelling nor the idle time-out
    // would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Curl::OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, curl_.get());
    // The host's files only; never the service credentials of the host exchanges.
    const long auth = s.authScheme == "DIGEST" ? CURLAUTH_DIGEST : CURLAUTH_BASIC;
    // Three routes: an HTTP proxy, reached through the SOCKS5 firewall if one is set; the firewall
    // alone; or a direct connection.
    if (!s.proxyHost.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, ("http://" + s.proxyHost).c_str());
        if (s.proxyPort > 0)
            curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(s.proxyPort));
        if (!s.proxyUser.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxyUser.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, auth);
        }
        if (!s.firewallHost.empty()) {
            // The firewall is a SOCKS5 proxy that the way to the HTTP proxy passes first.
            std::string pre = "socks5h://";
            if (!s.firewallUser.empty()) {
                pre += Escaped(c, s.firewallUser) + ":" + Escaped(c, s.firewallPassword) + "@";
                if (!s.proxyUser.empty()) {
                    // libcurl (7.88) would present the firewall's user to the
                    // proxy too; Basic is therefore sent by hand, Digest cannot be.
                    if (auth == CURLAUTH_DIGEST)
                        throw Error("Digest authentication at the proxy cannot be combined with a firewall user "
                                    "(bin/ads.ini): use AuthScheme=Basic, or a firewall without a user.");
                    curl_->proxyHeaders = MakeHeaderList(
                        "Proxy-Authorization: Basic " + StrToBase64(s.proxyUser + ":" + s.proxyPassword));
                    // libcurl does not copy this list, which is why the Curl object owns it.
                    curl_easy_setopt(c, CURLOPT_PROXYHEADER, curl_->proxyHeaders.get());
                    // Sends the proxy header to the proxy only, so the host never sees the proxy's
                    // password.
                    curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
                }
            }
            pre += s.firewallHost;
            if (s.firewallPort > 0)
                pre += ":" + std::to_string(s.firewallPort);
            curl_easy_setopt(c, CURLOPT_PRE_PROXY, pre.c_str());
        }
    } else if (!s.firewallHost.empty()) {
        // With socks5h the firewall resolves the host name, so this machine needs no DNS for it.
        curl_easy_setopt(c, CURLOPT_PROXY, ("socks5h://" + s.firewallHost).c_str());
        if (s.firewallPort > 0)
            curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(s.firewallPort));
        if (!s.firewallUser.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.firewallUser.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.firewallPassword.c_str());
        }
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, ""); // no proxy from the environment either
    }
}

// Defined here because the unique_ptr can delete Curl only where that type is complete.
Downloader::~Downloader() = default;

long Downloader::ConnectionsOpened() const { return curl_->connections; }

// On success the file is complete and closed but still under its temporary name. An oversize body
// is returned as well, cut short and flagged, so the caller must check that flag and the size. On
// every throw after the file is created, it has been removed.
Downloader::Body Downloader::Fetch(const std::string& name, std::int64_t expected, std::int64_t limit,
                                   TransferObserver& observer)
{
    const std::string url = baseURL_ + EncodeURLName(name) + "?";
    CheckURLAllowed(url);
    const std::string target = folderFd_ ? name : platform::ResolvePath(folder_ + name);
    const int at = folderFd_ ? folderFd_->Get() : AT_FDCWD;
    std::string temp;
    platform::UniqueFd fd;
    // Only a name already in use is worth another try; any other error, such as a missing folder
    // or a full disk, ends the loop at once.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = platform::SiblingTempName(target);
        fd = platform::UniqueFd(::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
        throw Error("Unable to create a file in " + folder_ + " (" + std::strerror(errno) + ")");
    // Held while the body is written: a temporary file whose lock is free is stale.
    ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    Curl& t = *curl_;
    CURL* c = t.handle.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Clears the last transfer's message, so that an error without its own text falls back to
    // curl_easy_strerror.
    t.errorBuffer[0] = 0;
    t.observer = &observer;
    t.expected = expected;
    t.limit = limit;
    t.fd = fd.Get();
    t.received = 0;
    t.headSize = 0;
    t.oversize = t.stopped = t.timedOut = false;
    t.writeError.clear();
    t.reported = -1;
    t.idleBytes = -1;
    t.lastActivity = std::chrono::steady_clock::now();

    observer.Started();
    const CURLcode rc = curl_easy_perform(c);
    long opened = 0;
    // libcurl counts the new connections of the last transfer only, 0 when one was reused, so they
    // are added up here.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    t.connections += opened;
    // The observer and the descriptor belong to this call and must not be reachable from the
    // handle afterwards.
    t.observer = nullptr;
    t.fd = -1;
    observer.Ended();

    Body body{temp, folderFd_, t.received, t.oversize};
    auto fail = [&](const std::string& message) {
        // The message was built before this call, so closing and unlinking cannot disturb the
        // errno text in it.
        fd.Reset();
        ::unlinkat(at, temp.c_str(), 0);
        throw Error(message);
    };
    // A write error caused by the limit is not a failure here; it is left to the caller through
    // body.oversize.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.oversize)) {
        if (t.stopped) {
            fd.Reset();
            ::unlinkat(at, temp.c_str(), 0);
            throw Aborted();
        }
        std::string message = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && t.timedOut))
            message = "Timed out: nothing received from the host for " + std::to_string(kIdleTimeoutSeconds) + " seconds";
        else if (rc == CURLE_WRITE_ERROR && !t.writeError.empty())
            message = "Unable to write the downloaded file: " + t.writeError;
        fail(Format("Download of %s failed: %s", {name, message}) + " (" + url + ")");
    }
    // The file was created with mode 0600 and gets its final rights only once complete. The result
    // of Close counts because some write errors show up only then.
    if (::fchmod(fd.Get(), ModeForContent(t.head, t.headSize)) != 0 || !fd.Close())
        fail("Unable to write the downloaded file " + folder_ + name + ": " + std::strerror(errno));
    return body;
}

// The stamp is set before the rename, so the file never appears under its real name with the wrong
// date. The rename replaces an existing file in one step. A stamp of 0 keeps the time of the
// download.
void Downloader::Place(const Body& body, const std::string& name, std::int32_t stamp)
{
    const int at = body.folder ? body.folder->Get() : AT_FDCWD;
    // In a folder held open, the caller has removed other spellings of the name.
    const std::string target = body.folder ? name : platform::ResolvePath(folder_ + name);
    if (stamp != 0) {
        // UTIME_OMIT leaves the access time alone; only the modification time is set.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(TimeFromDosStamp(stamp)), 0}};
        ::utimensat(at, body.tempFile.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (::renameat(at, body.tempFile.c_str(), at, target.c_str()) != 0) {
        // Saved first, because the unlink may overwrite errno.
        const int err = errno;
        ::unlinkat(at, body.tempFile.c_str(), 0);
        throw Error("Unable to save " + (body.folder ? folder_ + target : target) + " (" + std::strerror(err) + ")");
    }
    FileStep();
}

// syncfs flushes the whole file system that holds the folder; the descriptor only says which one.
// Placements::Commit calls this before it places a batch and places nothing if it throws.
void Downloader::SyncFolder() const
{
    platform::UniqueFd fd(folderFd_ ? ::openat(folderFd_->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                    : ::open(platform::ResolvePath(folder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // One flush for a whole batch of files costs what one fsync per file would cost each.
    if (!fd || ::syncfs(fd.Get()) != 0)
        throw Error("Unable to write the downloaded files to " + folder_ + " (" + std::strerror(errno) + ")");
}

void Downloader::Discard(const Body& body)
{
    // An empty name means there is nothing to remove. The result of the unlink is ignored, so a
    // file that is already gone is no error.
    if (!body.tempFile.empty())
        ::unlinkat(body.folder ? body.folder->Get() : AT_FDCWD, body.tempFile.c_str(), 0);
}

} // namespace qx::update
