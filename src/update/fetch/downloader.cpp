/*
 * Downloads files into temporary files and later moves them under their final names. Fetch takes a
 * fresh temporary file or the kept part of a large one, lets the transport push the body through
 * StepSink, which writes and optionally hashes it, and returns a Body that the caller must hand to
 * Place or Discard. SyncFolder belongs between Fetch and Place, since neither of them flushes.
 * UseFolder and HashBodies set state that Fetch reads, so they come first; a Body carries its
 * folder handle, which lets Place and Discard act where Fetch wrote.
 */
#include "update/fetch/downloader.h"

#include "common/dates.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "protocol/base64.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/fetch/release_signature.h"
#include "update/fetch/resume.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

const char* const kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// Body bytes go to the file; each block written is a step of the run. A
// resumable download records the server's validator before the first byte.
// With a hash, the bytes are hashed as they pass; a resumed body's earlier
// part is hashed from the file once, before the rest arrives.
class StepSink : public net::FileSink {
public:
    // `partial` and `sha` are borrowed from Fetch and null when the download is not resumable or
    // not hashed. Fetch declares both before the sink, so they outlive it.
    StepSink(int fd, PartialDownload* partial, Sha256* sha, std::int64_t resumeFrom)
        : FileSink(fd), fd_(fd), partial_(partial), sha_(sha), resumeFrom_(resumeFrom)
    {}
    bool Begin(const net::ResponseHead& head) override
    {
        if (partial_)
            partial_->Remember(head);
        if (sha_) {
            sha_->Reset();
            // Status 206 means that the server sends only the rest. With a 200 the whole body
            // comes again, so the hash must start from nothing even though a resume was asked for.
            if (head.status == 206 && resumeFrom_ > 0 && !HashEarlierPart())
                return false;
        }
        return true;
    }
    bool Write(const char* data, std::size_t size) override
    {
        // Stored first, hashed second: the digest then covers only bytes that the file accepted.
        if (!FileSink::Write(data, size))
            return false;
        if (sha_)
            sha_->Update(data, size);
        FileStep();
        return true;
    }
    bool Restart() override
    {
        // A body that starts over must not carry the dropped bytes in its digest.
        if (sha_)
            sha_->Reset();
        return FileSink::Restart();
    }

private:
    // Feeds the first resumeFrom_ bytes of the file to the hash in blocks of 64 KiB: for 100000
    // bytes it reads 65536 and then 34464. A file that ends earlier gives a read of 0 and so
    // false, which makes Begin refuse the response.
    bool HashEarlierPart()
    {
        std::string buffer(1 << 16, '\0');
        for (std::int64_t at = 0; at < resumeFrom_;) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), resumeFrom_ - at));
            // pread leaves the file position alone, so the new bytes are still written where they
            // belong.
            const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
            if (n <= 0)
                return false;
            sha_->Update(buffer.data(), static_cast<std::size_t>(n));
            at += n;
        }
        return true;
    }

    int fd_;
    PartialDownload* partial_;
    Sha256* sha_;
    std::int64_t resumeFrom_;
};

} // namespace

Error Aborted() { return Error(Tr("Operation aborted"), ErrorKind::Cancelled); }

// The percentage is not clamped: 150 bytes received of 100 expected give 150.
TransferProgress MakeTransferProgress(std::int64_t received, std::int64_t expected)
{
    TransferProgress p;
    if (expected == 0) {
        p.text = Format(Tr("Transferred %s bytes"), {std::to_string(received)});
        p.percent = 100;
        return p;
    }
    // received * 100 / expected, halves rounded to even.
    const __int128 num = static_cast<__int128>(received) * 100;
    // With 1 of 8 bytes, 100 / 8 gives q = 12 and r = 4; twice r equals 8, a tie, and the even 12
    // stays. With 3 of 8, q = 37 and r = 4 tie as well, and the odd 37 becomes 38. The 128-bit
    // type keeps received * 100 from overflowing.
    __int128 q = num / expected, r = num % expected;
    // In C++ the remainder takes the sign of the dividend; the comparison with half the divisor
    // needs its magnitude.
    if (r < 0) {
        r = -r;
    }
    const __int128 twice = 2 * r, den = expected < 0 ? -static_cast<__int128>(expected) : expected;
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
    // The sizes are tested first because a body may be shorter than the marks. The literal is
    // split because "E" is a hexadecimal digit and would otherwise be read as part of the \x7f
    // escape.
    const bool program = (size >= 4 && std::memcmp(head,
                                                   "\x7f"
                                                   "ELF",
                                                   4) == 0) ||
                         (size >= 2 && head[0] == '#' && head[1] == '!');
    // With a umask of 022 a program gets 0755, with 077 it gets 0700.
    return (program ? 0755u : 0644u) & ~CurrentUmask();
}

// "a b#.zip" becomes "a%20b%23.zip". A slash is encoded too, so a name stays one segment of the
// path, and "?" cannot start a query.
std::string EncodeURLName(const std::string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, a byte such as 0xC3 gives the digits 12 and 3, hence "%C3"; a negative
    // char would index outside the table.
    for (unsigned char c : name) {
        if (std::isalnum(c) || std::strchr("-._~!$&'()*+,=:@", c))
            out += static_cast<char>(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// folder_ is joined directly with bare names below, so it gets its trailing separator here.
Downloader::Downloader(const ConnectionSettings& s, std::string baseURL, std::string folder)
    : transport_(std::make_unique<net::Transport>(kUserAgent, net::TlsPolicy::FromDeployment(), s)),
      baseURL_(std::move(baseURL)), folder_(AddBackslash(folder))
{}

Downloader::~Downloader() = default;

long Downloader::ConnectionsOpened() const { return transport_->ConnectionsOpened(); }

Downloader::Body Downloader::Fetch(const std::string& name, std::int64_t expected, std::int64_t limit,
                                   TransferObserver& observer, std::int32_t version)
{
    const std::string url = baseURL_ + EncodeURLName(name) + "?";
    // Checked before a file is created, so a refused address leaves nothing to remove.
    net::CheckAddress(url, transport_->Tls());
    const std::string target = folderFd_ ? name : platform::ResolvePath(folder_ + name);
    // AT_FDCWD makes the *at calls work on plain paths, so the same code serves a folder held open
    // and a folder named by its path.
    const int at = folderFd_ ? folderFd_->Get() : AT_FDCWD;
    net::Request request;
    request.url = url;
    request.idleTimeoutSeconds = kIdleTimeoutSeconds;
    request.expected = expected;
    request.limit = limit;
    std::string temp;
    platform::UniqueFd fd;
    // A large file continues what an interrupted run left of it.
    std::optional<PartialDownload> partial;
    if (version != 0 && expected >= PartialDownload::kMinimumSize) {
        partial.emplace(folder_, name, url, expected, version, at);
        if (const int err = partial->Open())
            throw Error("Unable to create a file in " + folder_ + " (" + std::strerror(err) + ")",
                        ErrorKind::FileSystem, err);
        temp = partial->BodyPath();
        // From here `fd` owns the descriptor for both kinds of download, and the loop below is
        // skipped because it is already set.
        fd = std::move(partial->File());
        request.resumeFrom = partial->Offset();
        request.ifRange = partial->Validator();
    }
    // Only a name that is already taken is worth another try; other errors end the loop at once
    // with errno intact for the message. O_EXCL ensures that the file is new, and mode 0600 keeps
    // it private until its content decides the final mode.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = platform::SiblingTempName(target);
        fd = platform::UniqueFd(::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
        throw Error("Unable to create a file in " + folder_ + " (" + std::strerror(errno) + ")", ErrorKind::FileSystem,
                    errno);
    // Held while the body is written: a temporary file whose lock is free is stale.
    ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    std::optional<Sha256> sha;
    if (hash_)
        sha.emplace();
    StepSink sink(fd.Get(), partial ? &*partial : nullptr, sha ? &*sha : nullptr, request.resumeFrom);
    net::Reply reply;
    // Gives up what was fetched: the descriptor is closed first, then the partial download is
    // forgotten or the plain temporary file removed.
    auto drop = [&] {
        fd.Reset();
        if (partial)
            partial->Forget();
        else
            ::unlinkat(at, temp.c_str(), 0);
    };
    try {
        reply = transport_->Perform(request, sink, observer);
    } catch (const Error& e) {
        // What arrived of a large file stays for the next attempt when the
        // connection, not the file, was the trouble.
        const bool keep = partial && (e.Kind() == ErrorKind::Network || e.Kind() == ErrorKind::TimedOut ||
                                      e.Kind() == ErrorKind::Cancelled);
        if (keep)
            fd.Reset();
        else
            drop();
        if (e.Kind() == ErrorKind::Cancelled)
            throw Aborted();
        std::string message = e.what();
        if (e.Kind() == ErrorKind::TimedOut)
            message =
                "Timed out: nothing received from the host for " + std::to_string(kIdleTimeoutSeconds) + " seconds";
        else if (e.Kind() == ErrorKind::FileSystem)
            message = "Unable to write the downloaded file: " + message;
        throw e.WithMessage(Format("Download of %s failed: %s", {name, message}) + " (" + url + ")");
    }
    // `received` counts this transfer only. If 40 MB were kept and 10 MB arrived, the body has 50
    // MB; if the server sent everything again, the earlier part must not be added.
    const std::int64_t before = reply.resumed ? request.resumeFrom : 0;
    // An oversize body is returned like a complete one, with its file still in place, so the
    // caller has to look at the flag before using it.
    Body body{temp,
              folderFd_,
              before + reply.received,
              reply.oversize,
              partial ? partial->RecordPath() : std::string(),
              sha ? sha->HexDigest() : std::string()};
    std::string head = sink.Head();
    // After a resume the sink's first bytes come from the middle of the file, so the four bytes
    // that decide the mode are read from its start.
    if (reply.resumed) {
        head.resize(4);
        const ssize_t n = ::pread(fd.Get(), head.data(), head.size(), 0);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // The result of closing counts as well, since some file systems report a failed write only
    // then.
    if (::fchmod(fd.Get(), ModeForContent(head.data(), head.size())) != 0 || !fd.Close()) {
        const int err = errno;
        drop();
        throw Error("Unable to write the downloaded file " + folder_ + name + ": " + std::strerror(err),
                    ErrorKind::FileSystem, err);
    }
    return body;
}

// Stamping precedes the rename, so the file appears under its name with its time already set. The
// rename replaces an existing file in one step; if it fails, the body is discarded and must not be
// placed again.
void Downloader::Place(const Body& body, const std::string& name, std::int32_t stamp)
{
    const int at = body.folder ? body.folder->Get() : AT_FDCWD;
    // In a folder held open, the caller has removed other spellings of the name.
    const std::string target = body.folder ? name : platform::ResolvePath(folder_ + name);
    if (stamp != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(TimeFromDosStamp(stamp)), 0}};
        ::utimensat(at, body.tempFile.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (::renameat(at, body.tempFile.c_str(), at, target.c_str()) != 0) {
        // Saved before Discard, whose unlink calls may change errno.
        const int err = errno;
        Discard(body);
        throw Error("Unable to save " + (body.folder ? folder_ + target : target) + " (" + std::strerror(err) + ")",
                    ErrorKind::FileSystem, err);
    }
    if (!body.record.empty())
        ::unlinkat(at, body.record.c_str(), 0); // the body is complete and placed: nothing to resume
    FileStep();
}

void Downloader::SyncFolder() const
{
    platform::UniqueFd fd(folderFd_
                              ? ::openat(folderFd_->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::open(platform::ResolvePath(folder_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // One flush for a whole batch of files costs what one fsync per file would cost each.
    if (!fd)
        throw Error("Unable to write the downloaded files to " + folder_ + " (" + std::strerror(errno) + ")",
                    ErrorKind::FileSystem, errno);
    // A flush of many megabytes takes a while: it runs beside the caller,
    // which keeps its window answering until the flush has ended.
    auto flushed = std::async(std::launch::async, [folder = fd.Get()] { return ::syncfs(folder) == 0 ? 0 : errno; });
    // Without a callback the loop is skipped and get() simply blocks.
    while (whileWaiting_ && flushed.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        whileWaiting_();
    if (const int err = flushed.get())
        throw Error("Unable to write the downloaded files to " + folder_ + " (" + std::strerror(err) + ")",
                    ErrorKind::FileSystem, err);
}

// Empty names are skipped, so a Body that keeps nothing is accepted, and a file that is already
// gone raises no error.
void Downloader::Discard(const Body& body)
{
    if (!body.tempFile.empty())
        ::unlinkat(body.folder ? body.folder->Get() : AT_FDCWD, body.tempFile.c_str(), 0);
    if (!body.record.empty())
        ::unlinkat(body.folder ? body.folder->Get() : AT_FDCWD, body.record.c_str(), 0);
}

} // namespace qx::update
