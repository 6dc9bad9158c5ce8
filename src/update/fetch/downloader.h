#pragma once
#include "net/transport.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "update/base/run_context.h"
#include "update/fetch/connection_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qx::update {

// The failure that ends a run after the user cancelled a transfer
// (ErrorKind::Cancelled).
Error Aborted();

// The transfer text and progress bar value for `received` bytes of `expected`
// (0: no size known, the bar then shows 100).
struct TransferProgress {
    std::string text;
    int percent = 0;
};
TransferProgress MakeTransferProgress(std::int64_t received, std::int64_t expected);

// The mode a downloaded file gets from its first bytes: 0755 for a program
// (an ELF header or "#!"), else 0644; the umask applied.
unsigned ModeForContent(const char* head, std::size_t size);

// The update downloads of one run over one kept-alive connection: GET
// baseURL + name + "?" into a temporary file in the folder. TLS is always
// verified (system roots or the CABundle setting); plain http:// needs the
// AllowPlainHttp setting. Not thread-safe; one transfer at a time.
class Downloader {
public:
    Downloader(const ConnectionSettings& connection, std::string baseURL, std::string folder);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // The result of one transfer: a complete body in a temporary file beside
    // folder + name, or the reason it failed.
    struct Body {
        std::string tempFile; // empty when nothing is kept; relative to `folder` when set
        platform::SharedFolder folder;
        std::int64_t size = 0;
        bool oversize = false; // more than `limit` bytes came: the transfer was cut
        std::string record;    // what describes a resumable body; goes with it
        std::string sha256;    // of the whole body (lower-case hex), when bodies are hashed
    };

    // One transfer. `expected` (0: none) drives the progress texts; `limit`
    // (-1: none) cuts a body that grows beyond it. Raises qx::Error for a
    // failed transfer (nothing is kept then); ErrorKind::Cancelled when the
    // observer asked to stop.
    // The body is written but not yet forced to the disk (see SyncFolder).
    // `version` (the manifest's stamp; 0: none) lets a large file resume
    // what an interrupted attempt left (HTTP ranges), when the server still
    // has that very version.
    Body Fetch(const std::string& name, std::int64_t expected, std::int64_t limit, TransferObserver& observer,
               std::int32_t version = 0);

    // Moves a fetched body under its name in the folder, with its mode set
    // from its content and, when stamp is not 0, its MS-DOS stamp.
    void Place(const Body& body, const std::string& name, std::int32_t stamp);
    // Forces everything written to the folder's file system onto the disk, so
    // that bodies placed afterwards can never stand torn under their names.
    void SyncFolder() const;
    // Called every few milliseconds while SyncFolder waits for the disk, e.g.
    // to handle the window's events.
    void WhileWaiting(std::function<void()> call) { whileWaiting_ = std::move(call); }
    // Removes a fetched body that is not wanted.
    static void Discard(const Body& body);

    // Files go to this folder held open instead of the folder's path, so a
    // link swapped in for the path later changes nothing. Messages keep the path.
    void UseFolder(platform::SharedFolder folder) { folderFd_ = std::move(folder); }

    // Computes each body's SHA-256 while it arrives (a resumed body's
    // earlier part included), so that nobody needs to read it again.
    void HashBodies(bool on) { hash_ = on; }

    const std::string& BaseURL() const { return baseURL_; }
    const std::string& Folder() const { return folder_; }
    // Connections opened so far (one for a whole run, unless the host closed it).
    long ConnectionsOpened() const;

    static constexpr int kIdleTimeoutSeconds = 60;

private:
    std::unique_ptr<net::Transport> transport_;
    std::string baseURL_;
    std::string folder_;
    platform::SharedFolder folderFd_;
    bool hash_ = false;
    std::function<void()> whileWaiting_;
};

// The percent-encoded form of a file name for a URL path.
std::string EncodeURLName(const std::string& name);

} // namespace qx::update
