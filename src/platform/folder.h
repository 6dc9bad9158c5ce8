#pragma once
// A folder held open by its descriptor: the one way the program reaches files
// below a folder that another user may be able to change.
//
// Contract:
// - A Folder owns its descriptor (move-only); SharedFolder shares one where
//   several owners must keep the same folder (a staged file, a cache).
// - Every name given to a member is one entry of this very folder, never a
//   path; names below it are reached with Open, one name at a time, so a link
//   planted on the way later cannot redirect what was already opened.
// - Nothing follows a link unless Open is asked to with LinkPolicy::Trusted:
//   a link is then followed only when it and every folder of the path it
//   names belong to root or to the running user and none of those folders can
//   be changed by anybody else (OpenSSH's StrictModes); any other link raises
//   LinkRefused (ErrorKind::LinkRefused). Removing, replacing, reading and
//   appending never follow one.
// - Names match without regard to case where a member says so (FindNoCase,
//   NameNoCase, Open): other spellings come from one listing per folder, kept
//   current, and a listed spelling is confirmed on disk before it is returned.
// - Members that change the disk report each finished step to the step hook
//   (crash tests end the process there) and return 0 or the errno. They flush
//   what they changed unless they say otherwise: the "unsynced" forms and a
//   `sync` (`syncMade`) of false leave the flush to a caller that flushes the
//   whole file system once for many changes.
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace qx::platform {

enum class LinkPolicy {
    Trusted,     // follow a link that the trusted-link rule accepts, refuse any other
    NeverFollow, // a link on the way fails with ELOOP
};

// A link that the trusted-link rule refuses: kind LinkRefused, as every such
// refusal; Link() names it, so that a caller can word the refusal its way.
class LinkRefused : public Error {
public:
    explicit LinkRefused(std::string link)
        : Error("the link " + link + " can be changed by another user", ErrorKind::LinkRefused), link_(std::move(link))
    {}
    const std::string& Link() const noexcept { return link_; }

private:
    std::string link_;
};

// Root and the running user.
bool TrustedOwner(uid_t uid);

// A regular file of the running user with one name only, that nobody else can
// write: one that nobody else can change, nor reach by another name.
bool PlainlyOurs(const struct stat& st);

// The parts of a "/"-separated path with "." and empty parts dropped and ".."
// taking back the part before it. False when ".." would climb above the start.
bool SplitPath(const std::string& path, std::vector<std::string>& parts);

// The path the kernel gives for an open descriptor ("" when unknown): for
// messages and for a link's relative target, never for reopening.
std::string DescriptorPath(int fd);

// Crash-test instrumentation: called once after every finished change.
void FolderStep() noexcept;
void SetFolderStepHook(void (*hook)() noexcept);

class Folder {
public:
    struct Entry {
        std::string name;
        EntryKind kind; // without following: a link is Other
    };

    Folder() = default;
    explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;

    // Opens a folder by path, links followed as the system does: only for
    // folders nobody else can change (the program's own, a private temp).
    static Folder OpenPath(const std::string& path);

    int Get() const { return fd_.Get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    UniqueFd Release() { return std::move(fd_); }

    // The folder `relative` ("a/b", "" for this folder itself) below this
    // one, each name matched without regard to case. With `create`, missing
    // folders are made (0755, the umask applies), `beforeMake` receiving the
    // path of each (relative to this folder) first; with `syncMade` false the
    // folders they were made in are not flushed. `shown` names this folder in
    // a refusal (its descriptor's path when empty). An empty Folder, errno
    // set, when a part is missing, is not a folder or cannot be made; a link
    // fails with ELOOP unless the policy trusts it.
    Folder Open(const std::string& relative, LinkPolicy policy, bool create = false,
                const std::function<void(const std::string&)>& beforeMake = {}, const std::string& shown = {},
                bool syncMade = true) const;
    Folder Open(const std::vector<std::string>& parts, LinkPolicy policy, bool create = false,
                const std::function<void(const std::string&)>& beforeMake = {}, const std::string& shown = {},
                bool syncMade = true) const;

    // True when `inner` is this very folder or lies below it, judged by
    // device and inode while climbing from `inner` through "..": where a link
    // led does not matter, only where the folder now stands.
    bool Holds(const Folder& inner) const;

    // Every entry ("." and ".." left out), sorted by name; empty when unreadable.
    // With `most`, reading stops after that many entries.
    std::vector<Entry> List(std::size_t most = SIZE_MAX) const;
    // The names of List().
    std::vector<std::string> Names() const;
    // The name under which `name` stands here: itself, else another spelling
    // that differs only in case, else empty.
    std::string FindNoCase(const std::string& name) const;
    // As FindNoCase, but `name` itself when nothing matches (a new entry keeps the caller's name).
    std::string NameNoCase(const std::string& name) const;

    // What stands under `name`, never following a link.
    EntryKind KindOf(const std::string& name, struct stat* st = nullptr) const;

    // Makes a folder (0755, the umask applies); an existing folder is fine.
    // With `sync` false this folder is not flushed.
    int MakeFolder(const std::string& name, bool sync = true) const;
    // Removes a file or a link (never followed); a missing one counts as
    // removed. With `sync` false this folder is not flushed.
    int RemoveFile(const std::string& name, bool sync = true) const;
    // Removes an empty folder (ENOTEMPTY otherwise); a missing one counts as
    // removed. `sync` as for RemoveFile.
    int RemoveFolder(const std::string& name, bool sync = true) const;
    // Renames `from` to `toName` in `to` (this folder or another of the same
    // file system); with `replace` false an existing entry fails with EEXIST.
    int Rename(const std::string& from, const Folder& to, const std::string& toName, bool replace = true) const;
    // Opens the regular file `name` for reading, never through a link and
    // never blocking on a FIFO; `st` receives its status. Empty, errno set, on
    // failure (EINVAL for anything but a regular file).
    UniqueFd OpenRegular(const std::string& name, struct stat& st) const;
    // Reads a regular file (never a link); false, errno set, on failure.
    bool ReadWhole(const std::string& name, std::string& out) const;
    // Replaces a small file atomically (a crash leaves the old or the whole
    // new file; a link under the name is replaced, not followed), with
    // `mode` and, when given, the times (access, modification).
    int ReplaceWhole(const std::string& name, const std::string& data, mode_t mode = 0644,
                     const timespec* times = nullptr) const;
    // Copies the regular file `name` (never a link) to `toName` in `to`, with
    // its permission bits (never set-ID) and times, as ReplaceWhole does;
    // with `replace` false an existing entry fails with EEXIST.
    int CopyFile(const std::string& name, const Folder& to, const std::string& toName, bool replace) const;
    // Copies the regular file `name` (never a link) straight under `toName`
    // in `to` (made or truncated, never through a link), with its permission
    // bits and times, without flushing: only for a folder of the caller's own
    // whose content counts after a later flush of the file system, and that
    // is written again from the start when a crash came first.
    int CopyUnsynced(const std::string& name, const Folder& to, const std::string& toName) const;
    // Writes `data` straight under `name` in the same way, with `mode`.
    int WriteUnsynced(const std::string& name, const std::string& data, mode_t mode = 0644) const;
    // Appends `line` and a line feed, synced. A line that a crash left without
    // its line feed is ended first with `unfinished` and a line feed, so it
    // never runs into the new one and a reader can tell it was cut short.
    int AppendLine(const std::string& name, const std::string& line, const std::string& unfinished = {}) const;
    // Flushes the folder's entries, so renames into it survive a power loss.
    int Sync() const;

private:
    UniqueFd fd_;
};

// A folder several owners hold.
using SharedFolder = std::shared_ptr<Folder>;

// Folder::Open for a shared folder: an empty handle, errno set, when `base`
// is empty or the folder cannot be opened.
SharedFolder OpenShared(const SharedFolder& base, const std::string& relative, LinkPolicy policy, bool create = false,
                        const std::function<void(const std::string&)>& beforeMake = {}, bool syncMade = true);
// Shares an open folder; an empty handle for an empty Folder.
SharedFolder Share(Folder folder);

// Copies the rest of the open file `in` to `out`, then gives `out` the
// permission bits (never set-ID) and the times of `st`, the source's status.
// Nothing is flushed. 0 or errno.
int CopyContent(int in, int out, const struct stat& st);

// A fresh hidden name beside `name` for content that waits for its rename
// ("." name "." pid "-" counter ".tmp").
std::string StagingName(const std::string& name);

// Splits "a/b/c" into its names; false for an empty name, ".", ".." or a
// leading "/". A trailing "/" is allowed.
bool SplitRelative(const std::string& relative, std::vector<std::string>& names);

} // namespace qx::platform
