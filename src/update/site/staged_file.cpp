/*
 * Replaces files by writing the new content under no name or a hidden one and then renaming it
 * into place. Open or Adopt starts a StagedFile, Park gives unnamed content its temporary name,
 * and Commit or CommitNew parks if needed, closes and renames; StageCopy goes as far as Park and
 * leaves flushing and committing to its caller. The flock taken on the open descriptor marks a
 * temporary file as in use, and IsStaleTemp and ListFolderCleaning rely on it to tell leftovers
 * from live work.
 */
#include "update/site/staged_file.h"

#include "update/base/file_steps.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

std::size_t StagedBatchFiles(unsigned share, std::size_t most)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    // With a limit of 1024 and a share of 2 this gives 896 / 2 = 448, cut to `most` if that is
    // lower. Up to 256 a fixed 128 is divided instead, which keeps the unsigned subtraction from
    // wrapping below zero. `share` must not be 0.
    const auto part = static_cast<std::size_t>(limit.rlim_cur > 256 ? (limit.rlim_cur - 128) / share : 128 / share);
    return std::min(most, part);
}

std::string TempNameFor(const std::string& name) { return platform::StagingName(name); }

StagedFile::StagedFile(StagedFile&& o) noexcept
    : folder_(std::move(o.folder_)), fd_(std::move(o.fd_)), name_(std::move(o.name_)), temp_(std::move(o.temp_)),
      unnamed_(o.unnamed_)
{
    // A moved-from string may keep its text. Left in place, it could make the destructor of `o`
    // remove the file that this object now owns.
    o.temp_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept
{
    if (this != &o) {
        // Our own pending content goes first, while folder_ and temp_ still belong together.
        Discard();
        folder_ = std::move(o.folder_);
        fd_ = std::move(o.fd_);
        name_ = std::move(o.name_);
        temp_ = std::move(o.temp_);
        o.temp_.clear();
        unnamed_ = o.unnamed_;
    }
    return *this;
}

StagedFile::~StagedFile() { Discard(); }

// Drops content that was not committed. Unnamed content vanishes with its last descriptor, while
// parked content also needs its temporary name removed. The file under name_ is not touched, and
// after a successful rename temp_ is empty, so nothing is unlinked.
void StagedFile::Discard()
{
    fd_.Reset();
    if (!temp_.empty() && folder_)
        ::unlinkat(folder_->Get(), temp_.c_str(), 0);
    temp_.clear();
}

int StagedFile::Open(platform::SharedFolder folder, std::string name, mode_t mode)
{
    Discard();
    folder_ = std::move(folder);
    name_ = std::move(name);
    // O_EXCL is left out on purpose here: together with O_TMPFILE it would forbid giving the file
    // a name later, and Park could not link it.
    fd_ = platform::UniqueFd(::openat(folder_->Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) {
        // Held until the content has its name: it is not stale while it waits under a temporary one.
        ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
        unnamed_ = true;
        FileStep();
        return 0;
    }
    // These errors can mean that unnamed files are not supported here, so a named file is tried.
    // Others, such as a full disk or denied access, are returned at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return errno;
    // File systems without unnamed files: a hidden name that nobody else uses.
    unnamed_ = false;
    const std::string temp = TempNameFor(name_);
    fd_ = platform::UniqueFd(
        ::openat(folder_->Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_)
        return errno;
    ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
    // Set only once the file has been created: if the name was already taken, Discard must not
    // remove somebody else's file.
    temp_ = temp;
    FileStep();
    return 0;
}

void StagedFile::Adopt(platform::SharedFolder folder, std::string name, platform::UniqueFd file)
{
    Discard();
    folder_ = std::move(folder);
    name_ = std::move(name);
    fd_ = std::move(file);
    unnamed_ = true; // named beside its target only by Park
}

int StagedFile::Sync()
{
    // This covers the content and not the folder entry; SyncFolder flushes that after the rename.
    const int err = ::fsync(fd_.Get()) == 0 ? 0 : errno;
    FileStep();
    return err;
}

int StagedFile::Park()
{
    // Without a descriptor there is nothing to link: content that already has a temporary name
    // counts as parked, and an empty object gives EBADF.
    if (!fd_)
        return temp_.empty() ? EBADF : 0;
    if (unnamed_) {
        const std::string temp = TempNameFor(name_);
        // AT_EMPTY_PATH needs a capability that ordinary users lack; the
        // /proc form does the same for everyone.
        if (::linkat(fd_.Get(), "", folder_->Get(), temp.c_str(), AT_EMPTY_PATH) != 0) {
            // The /proc entry is itself a link, so AT_SYMLINK_FOLLOW is needed to name the open
            // file instead of that link.
            const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
            if (::linkat(AT_FDCWD, self.c_str(), folder_->Get(), temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return errno;
        }
        temp_ = temp;
        unnamed_ = false;
        FileStep();
    }
    // The descriptor stays open: it holds the lock that marks the file as in use.
    return 0;
}

int StageCopy(const platform::Folder& from, const std::string& name, const platform::SharedFolder& to,
              const std::string& toName, StagedFile& out, std::uint64_t* bytes)
{
    struct stat st {};
    const platform::UniqueFd in = from.OpenRegular(name, st);
    if (!in)
        return errno;
    if (bytes)
        *bytes = static_cast<std::uint64_t>(st.st_size);
    // Mode 0600 keeps the content private while it is being copied. If a later step fails, `out`
    // still holds the partial file until it is reopened or destroyed.
    if (const int err = out.Open(to, toName, 0600); err != 0)
        return err;
    if (const int err = platform::CopyContent(in.Get(), out.Fd(), st); err != 0)
        return err;
    return out.Park();
}

int StagedFile::Commit() { return Finish(false); }

int StagedFile::CommitNew() { return Finish(true); }

int StagedFile::Finish(bool onlyNew)
{
    int err = Park();
    // Closing can report write errors that some file systems hold back until then, so it comes
    // before the rename, while the old file is still in place.
    if (err == 0 && !fd_.Close())
        err = errno;
    if (err != 0) {
        Discard();
        return err;
    }
    const int dir = folder_->Get();
    // The rename swaps the name in one step, so a reader finds either the old entry or the new
    // one. With RENAME_NOREPLACE an existing entry gives EEXIST.
    if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), onlyNew ? RENAME_NOREPLACE : 0) == 0) {
        temp_.clear();
        FileStep();
        return 0;
    }
    err = errno;
    // File systems without RENAME_NOREPLACE: a hard link never replaces either.
    if (onlyNew && (err == EINVAL || err == ENOSYS))
        err = ::linkat(dir, temp_.c_str(), dir, name_.c_str(), 0) == 0 ? 0 : errno;
    // After a successful hard link the file has two names and this removes the temporary one, with
    // err still 0. After a failure it drops the content.
    Discard();
    return err;
}

int SyncFileSystem(int fd)
{
    const int err = ::syncfs(fd) == 0 ? 0 : errno;
    FileStep();
    return err;
}

void SyncFolder(int folderFd)
{
    ::fsync(folderFd);
    FileStep();
}

bool IsTempName(const std::string& name)
{
    // "." + name + "." + pid + "-" + counter + ".tmp"
    constexpr std::string_view suffix = ".tmp";
    if (name.size() < 8 || name[0] != '.' || !name.ends_with(suffix))
        return false;
    // For ".site.dat.4711-3.tmp" the core is ".site.dat.4711-3" and the text after its last dot,
    // "4711-3", is the tag. ".4711-3.tmp" is rejected because its only other dot is the leading
    // one, which leaves no file name.
    const std::string core = name.substr(0, name.size() - suffix.size());
    const auto dot = core.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string tag = core.substr(dot + 1);
    const auto dash = tag.find('-');
    // The tag needs exactly one dash with digits on both sides, and at most nine digits before it.
    return dash != std::string::npos && dash != 0 && dash + 1 != tag.size() && dash <= 9 &&
           tag.find_first_not_of("0123456789-") == std::string::npos && tag.find('-', dash + 1) == std::string::npos;
}

bool IsStaleTemp(int folderFd, const std::string& name)
{
    if (!IsTempName(name))
        return false;
    // Its writer holds its lock until the file has its real name or is gone:
    // a lock that can be taken belongs to nobody (in any pid namespace).
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Closing `fd` on return gives the lock back, so the test leaves nothing locked.
    return ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
}

std::vector<std::string> ListFolderCleaning(const platform::Folder& folder)
{
    std::vector<std::string> names;
    for (auto& entry : folder.List()) {
        // A stale file that cannot be removed stays in the list, as the folder still holds it.
        if (entry.kind == platform::EntryKind::File && IsStaleTemp(folder.Get(), entry.name) &&
            ::unlinkat(folder.Get(), entry.name.c_str(), 0) == 0)
            continue;
        names.push_back(std::move(entry.name));
    }
    return names;
}

} // namespace qx::update
