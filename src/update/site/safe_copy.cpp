#include "update/site/safe_copy.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/folder_index.h"
#include "platform/win_error.h"
#include "update/base/file_steps.h"
#include "update/site/site_folder.h"
#include "update/site/staged_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

bool LooksLikeProgram(const char* data, std::size_t size)
{
    return (size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') ||
           (size >= 2 && data[0] == '#' && data[1] == '!');
}

namespace {

mode_t ModeByContent(int fd)
{
    char head[4];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    return n > 0 && LooksLikeProgram(head, static_cast<std::size_t>(n)) ? 0755 : 0644;
}

} // namespace

namespace {

std::atomic<int> gRunUmask{-1}; // -1: no run holds one

} // namespace

RunUmask::RunUmask() : previous_(gRunUmask.load())
{
    gRunUmask.store(-1);
    gRunUmask.store(static_cast<int>(CurrentUmask()));
}

RunUmask::~RunUmask() { gRunUmask.store(previous_); }

mode_t CurrentUmask()
{
    if (const int known = gRunUmask.load(); known >= 0)
        return static_cast<mode_t>(known);
    // Read without changing it (umask() would, for a moment, for every thread).
    std::string status;
    if (platform::ReadWholeFile("/proc/self/status", status)) {
        const auto at = status.find("\nUmask:");
        if (at != std::string::npos)
            return static_cast<mode_t>(std::stoul(status.substr(at + 7), nullptr, 8)) & 0777;
    }
    return 022;
}

namespace {

// Copies all bytes from `in` to `out`, in the kernel where the file system allows.
bool CopyBytes(int in, int out)
{
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    // Without in-kernel copying: through a fixed buffer, from where it stopped.
    const off_t done = ::lseek(out, 0, SEEK_CUR);
    if (done < 0 || ::lseek(in, done, SEEK_SET) < 0)
        return false;
    char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (!platform::WriteAll(out, buf, static_cast<std::size_t>(r)))
            return false;
    }
}

[[noreturn]] void CopyFailed(int err, const std::string& shownSource, const std::string& shownTarget)
{
    const int code = platform::WinErrorFromErrno(err, shownTarget);
    throw Error("CopyFileEx failed. Source=" + shownSource + " Target=" + shownTarget + " Error=" + IntToText(code),
                ErrorKind::FileSystem, err, code);
}

// The regular file `name` of `from` and its status; an empty handle when it
// is missing. A link is never read through (O_NOFOLLOW refuses it: access
// denied). Raises CopyFailed otherwise.
platform::UniqueFd OpenSource(int from, const std::string& name, struct stat& st, const std::string& shownSource,
                              const std::string& shownTarget)
{
    platform::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in && errno == ENOENT)
        return in;
    if (!in)
        CopyFailed(errno == ELOOP ? EACCES : errno, shownSource, shownTarget);
    if (::fstat(in.Get(), &st) != 0)
        CopyFailed(errno, shownSource, shownTarget);
    if (!S_ISREG(st.st_mode))
        CopyFailed(EINVAL, shownSource, shownTarget);
    return in;
}

} // namespace

void SafeCopyFile(const std::string& source, const std::string& target, CopyModes modes, bool replace)
{
    const std::string realSource = platform::ResolvePath(source);
    const std::string realTarget = platform::ResolvePath(target);
    std::string sourceFolder, sourceName, targetFolder, targetName;
    SplitFolder(realSource, sourceFolder, sourceName);
    SplitFolder(realTarget, targetFolder, targetName);
    platform::SharedFolder from =
        platform::Share(platform::Folder::OpenPath(sourceFolder.empty() ? "." : sourceFolder));
    if (!from && errno == ENOENT)
        return;
    platform::SharedFolder to =
        from ? platform::Share(platform::Folder::OpenPath(targetFolder.empty() ? "." : targetFolder)) : nullptr;
    if (!from || !to) {
        const int err = errno;
        const int code = platform::WinErrorFromErrno(err, target);
        throw Error("CopyFileEx failed. Source=" + source + " Target=" + target + " Error=" + IntToText(code),
                    ErrorKind::FileSystem, err, code);
    }
    SafeCopyAt(from->Get(), sourceName, to, targetName, modes, replace, source, target);
}

StagedFile StageCopyAt(int from, const std::string& name, const platform::SharedFolder& to, const std::string& toName,
                       CopyModes modes, const std::string& shownSource, const std::string& shownTarget)
{
    const auto fail = [&](int err) { CopyFailed(err, shownSource, shownTarget); };
    struct stat st {};
    const platform::UniqueFd in = OpenSource(from, name, st, shownSource, shownTarget);
    if (!in)
        return {};
    // Never a mode that lets others change the file, nor set-id bits.
    const mode_t mode = modes == CopyModes::Source ? (st.st_mode & 0755)
                        : modes == CopyModes::Data ? (0644 & ~CurrentUmask())
                                                   : (ModeByContent(in.Get()) & ~CurrentUmask());
    StagedFile out;
    if (const int err = out.Open(to, toName, 0600); err != 0)
        fail(err);
    if (!CopyBytes(in.Get(), out.Fd()))
        fail(errno);
    FileStep();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.Fd(), mode) != 0 || ::futimens(out.Fd(), times) != 0)
        fail(errno);
    return out;
}

StagedFile StageWaitingAt(int from, const std::string& name, const platform::SharedFolder& to,
                          const std::string& toName, const std::string& shownSource, const std::string& shownTarget)
{
    const auto fail = [&](int err) { CopyFailed(err, shownSource, shownTarget); };
    struct stat st {
    }, folder{}, there{};
    platform::UniqueFd in = OpenSource(from, name, st, shownSource, shownTarget);
    if (!in)
        return {};
    if (::fstat(to->Get(), &folder) != 0)
        fail(errno);
    // Renaming a second name of a file over its first does nothing: already in place.
    if (::fstatat(to->Get(), toName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == st.st_dev &&
        there.st_ino == st.st_ino)
        return {};
    // Only a file that nobody else can change or reach by another name becomes
    // the installed file; anything else is copied, as is a file on another
    // file system.
    if (st.st_dev != folder.st_dev || !platform::PlainlyOurs(st))
        return StageCopyAt(from, name, to, toName, CopyModes::ByContent, shownSource, shownTarget);
    // Held until it has its name, as a fresh copy's would be.
    ::flock(in.Get(), LOCK_EX | LOCK_NB);
    if (::fchmod(in.Get(), ModeByContent(in.Get()) & ~CurrentUmask()) != 0)
        fail(errno);
    FileStep();
    StagedFile out;
    out.Adopt(to, toName, std::move(in));
    // Named beside the target now: a mount of the same file system elsewhere
    // (a bind mount) refuses the link, and then the file is copied.
    const int err = out.Park();
    if (err == EXDEV || err == EPERM)
        return StageCopyAt(from, name, to, toName, CopyModes::ByContent, shownSource, shownTarget);
    if (err != 0)
        fail(err);
    return out;
}

void SafeCopyAt(int from, const std::string& name, const platform::SharedFolder& to, const std::string& toName,
                CopyModes modes, bool replace, const std::string& shownSource, const std::string& shownTarget)
{
    const auto fail = [&](int err) { CopyFailed(err, shownSource, shownTarget); };
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fail(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        // A waiting update is a file the downloader wrote; a link in its place
        // was planted to copy some other file into the installation. A backup
        // keeps a link as the link it was.
        if (modes != CopyModes::Source)
            fail(EACCES);
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(from, name.c_str(), buf, sizeof buf - 1);
        if (n < 0)
            fail(errno);
        const std::string temp = TempNameFor(toName);
        if (::symlinkat(std::string(buf, static_cast<std::size_t>(n)).c_str(), to->Get(), temp.c_str()) != 0)
            fail(errno);
        const int dir = to->Get();
        const int rc = replace ? ::renameat(dir, temp.c_str(), dir, toName.c_str())
                               : ::renameat2(dir, temp.c_str(), dir, toName.c_str(), RENAME_NOREPLACE);
        if (rc != 0) {
            const int err = errno;
            ::unlinkat(dir, temp.c_str(), 0);
            fail(err);
        }
        FileStep();
        SyncFolder(dir);
        return;
    }
    StagedFile out = StageCopyAt(from, name, to, toName, modes, shownSource, shownTarget);
    if (!out.Staged())
        return; // the source went away
    if (const int err = out.Sync(); err != 0)
        fail(err);
    if (const int err = replace ? out.Commit() : out.CommitNew(); err != 0)
        fail(err);
    SyncFolder(to->Get());
}

bool RegularFileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(platform::ResolvePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SetModeByContent(const std::string& file)
{
    platform::UniqueFd fd(::open(platform::ResolvePath(file).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    return SetModeByContent(fd.Get());
}

bool SetModeByContent(int fd) { return ::fchmod(fd, ModeByContent(fd) & ~CurrentUmask()) == 0; }

} // namespace qx::update
