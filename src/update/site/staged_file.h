#pragma once
#include "platform/folder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::update {

// New content for a file in a folder, invisible until Commit puts it under its
// name with one rename. Without a commit (an error, a crash) the content
// disappears and whatever stood under the name stays as it was. Unnamed
// (O_TMPFILE) where the file system allows it, else a hidden temporary name
// that the destructor removes.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Creates the content file in `folder` for the later name `name`, with
    // `mode` (the umask applies). 0, or the errno of the failure.
    int Open(platform::SharedFolder folder, std::string name, mode_t mode);
    // Stages the existing regular file open as `file` for `name` in `folder`
    // (the same file system): Park gives it a second name there, so its
    // content is never copied. The caller holds its lock (flock).
    void Adopt(platform::SharedFolder folder, std::string name, platform::UniqueFd file);
    int Fd() const { return fd_.Get(); }
    // True while content waits to be committed.
    bool Staged() const { return fd_ || !temp_.empty(); }
    const std::string& Name() const { return name_; }
    const platform::SharedFolder& Folder() const { return folder_; }
    const std::string& TempName() const { return temp_; }
    // Flushes the content to the disk. 0 or errno.
    int Sync();
    // Gives the content its hidden temporary name, so that many files can wait
    // for one SyncFileSystem. The descriptor stays open and holds the file's
    // lock until Commit: a temporary file whose lock is free is stale.
    // 0 or errno.
    int Park();
    // Puts the content under its name, replacing what stands there (a file, or
    // a link, which is replaced, not followed). The caller has synced the
    // content (Sync, or SyncFileSystem for many files at once). 0 or errno.
    int Commit();
    // As Commit, but fails with EEXIST instead of replacing an existing entry.
    int CommitNew();

private:
    void Discard();
    int Finish(bool onlyNew);
    platform::SharedFolder folder_;
    platform::UniqueFd fd_;
    std::string name_, temp_;
    bool unnamed_ = false;
};

// Copies the regular file `name` of `from` (never a link) into `out`, staged
// for `toName` in `to`, with its permission bits (never set-ID) and times,
// and parks it unflushed (see Park): the caller flushes many at once with
// SyncFileSystem, then commits each. `bytes` (when given) receives the size
// copied. 0 or errno.
int StageCopy(const platform::Folder& from, const std::string& name, const platform::SharedFolder& to,
              const std::string& toName, StagedFile& out, std::uint64_t* bytes = nullptr);

// How many staged files a batch may hold open at once: 1/`share` of the
// descriptors the process may open beyond 128 kept for the rest, at most
// `most` (32 or 64 with a very low limit).
std::size_t StagedBatchFiles(unsigned share, std::size_t most);
// How many bytes a batch stages before it flushes them.
constexpr std::uint64_t kStagedBatchBytes = 256ull << 20;

// A fresh hidden name for a temporary file beside `name`.
std::string TempNameFor(const std::string& name);

// Flushes everything written to the file system holding `fd` (one journal
// commit for many files). 0 or errno.
int SyncFileSystem(int fd);

// Flushes a folder's entries, so that renames into it survive a power loss.
void SyncFolder(int folderFd);

// True for a name that StagedFile gives its temporary files.
bool IsTempName(const std::string& name);

// True for a temporary file of the folder whose writer is gone: what a crash
// in the middle of a replacement leaves behind. Its lock is free (writers hold
// it while the file exists under the temporary name).
bool IsStaleTemp(int folderFd, const std::string& name);

// The names in a folder ("." and ".." left out), after removing the stale
// temporary files among them. Empty when the folder cannot be read.
std::vector<std::string> ListFolderCleaning(const platform::Folder& folder);

} // namespace qx::update
