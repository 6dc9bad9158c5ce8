#include "update/site/site_files.h"

#include "platform/folder_index.h"
#include "update/base/file_steps.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

namespace qx::update::sitefs {

namespace {

FolderHandle Hold(int fd)
{
    if (fd < 0)
        return {};
    return std::make_shared<platform::UniqueFd>(fd);
}

} // namespace

FolderHandle OpenTop(const std::string& path, TreeWalk walk, const std::string& command)
{
    return Hold(OpenOwnedTree(path, false, command, walk).Release());
}

bool SplitRelative(const std::string& relative, std::vector<std::string>& names)
{
    names.clear();
    if (relative.empty())
        return true;
    if (relative.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        if (name.empty()) {
            if (end == relative.size() && !names.empty())
                break; // a trailing "/"
            return false;
        }
        if (name == "." || name == "..")
            return false;
        names.push_back(name);
        start = end + 1;
    }
    return true;
}

std::vector<std::string> List(int folderFd)
{
    std::vector<std::string> names;
    const int dup = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0)
        return names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup), ::closedir);
    if (!dir) {
        ::close(dup);
        return names;
    }
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string FindEntry(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    // Other spellings come from one listing of the folder, kept current, not a reading per name.
    return platform::FindEntryNoCaseAt(folderFd, name);
}

Kind KindOf(int folderFd, const std::string& name, struct stat* out)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Missing;
    if (out)
        *out = st;
    return S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

FolderHandle Walk(const FolderHandle& top, const std::string& relative, bool create,
                  const std::function<void(const std::string&)>& beforeMake, bool syncMade)
{
    std::vector<std::string> names;
    if (!top || !SplitRelative(relative, names)) {
        errno = EINVAL;
        return {};
    }
    FolderHandle current = top;
    std::string walked;
    for (const auto& wanted : names) {
        std::string name = FindEntry(current->Get(), wanted);
        if (name.empty()) {
            if (!create) {
                errno = ENOENT;
                return {};
            }
            name = wanted;
            if (beforeMake)
                beforeMake(walked + name);
            if (const int err = MakeFolder(current->Get(), name, syncMade); err != 0) {
                errno = err;
                return {};
            }
        }
        FolderHandle next = Hold(::openat(current->Get(), name.c_str(), kFolderFlags));
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR)
                errno = KindOf(current->Get(), name) == Kind::Folder ? errno : ELOOP;
            return {};
        }
        walked += name + "/";
        current = std::move(next);
    }
    return current;
}

int MakeFolder(int folderFd, const std::string& name, bool sync)
{
    if (::mkdirat(folderFd, name.c_str(), 0755) != 0) {
        if (errno == EEXIST && KindOf(folderFd, name) == Kind::Folder)
            return 0;
        return errno;
    }
    FileStep();
    if (sync)
        ::fsync(folderFd);
    return 0;
}

namespace {

// Opens the regular file to copy, never through a link.
int OpenSource(int srcFolder, const std::string& srcName, platform::UniqueFd& in, struct stat& st)
{
    in = platform::UniqueFd(::openat(srcFolder, srcName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!in || ::fstat(in.Get(), &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// Copies the content, then the permission bits (never set-id) and times of `st`.
int CopyContent(int in, int out, const struct stat& st)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        if (!platform::WriteAll(out, buffer, static_cast<std::size_t>(n)))
            return errno;
    }
    FileStep();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0 || ::futimens(out, times) != 0)
        return errno;
    return 0;
}

} // namespace

int StageCopy(int srcFolder, const std::string& srcName, const FolderHandle& dst, const std::string& dstName,
              StagedFile& out, std::uint64_t* bytes)
{
    platform::UniqueFd in;
    struct stat st {};
    if (const int err = OpenSource(srcFolder, srcName, in, st); err != 0)
        return err;
    if (bytes)
        *bytes = static_cast<std::uint64_t>(st.st_size);
    if (const int err = out.Open(dst, dstName, 0600); err != 0)
        return err;
    if (const int err = CopyContent(in.Get(), out.Fd(), st); err != 0)
        return err;
    return out.Park();
}

int CopyUnsynced(int srcFolder, const std::string& srcName, int dstFolder, const std::string& dstName)
{
    platform::UniqueFd in;
    struct stat st {};
    if (const int err = OpenSource(srcFolder, srcName, in, st); err != 0)
        return err;
    platform::UniqueFd out(
        ::openat(dstFolder, dstName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    struct stat outSt {};
    if (::fstat(out.Get(), &outSt) != 0)
        return errno;
    if (!S_ISREG(outSt.st_mode))
        return EINVAL;
    return CopyContent(in.Get(), out.Get(), st);
}

int WriteUnsynced(int folderFd, const std::string& name, const std::string& data, mode_t mode)
{
    platform::UniqueFd out(
        ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!out)
        return errno;
    struct stat st {};
    if (::fstat(out.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (!platform::WriteAll(out.Get(), data.data(), data.size()) || ::fchmod(out.Get(), mode) != 0)
        return errno;
    FileStep();
    return 0;
}

int CopyFile(int srcFolder, const std::string& srcName, const FolderHandle& dst, const std::string& dstName,
             bool replace)
{
    platform::UniqueFd in;
    struct stat st {};
    if (const int err = OpenSource(srcFolder, srcName, in, st); err != 0)
        return err;
    StagedFile out;
    if (const int err = out.Open(dst, dstName, 0600); err != 0)
        return err;
    if (const int err = CopyContent(in.Get(), out.Fd(), st); err != 0)
        return err;
    if (const int err = out.Sync(); err != 0)
        return err;
    if (const int err = replace ? out.Commit() : out.CommitNew(); err != 0)
        return err;
    SyncFolder(dst->Get());
    return 0;
}

int RemoveFile(int folderFd, const std::string& name, bool sync)
{
    if (::unlinkat(folderFd, name.c_str(), 0) != 0)
        return errno == ENOENT ? 0 : errno;
    FileStep();
    if (sync)
        SyncFolder(folderFd);
    return 0;
}

int RemoveFolder(int folderFd, const std::string& name, bool sync)
{
    if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0)
        return errno == ENOENT ? 0 : errno == EEXIST ? ENOTEMPTY : errno;
    FileStep();
    if (sync)
        SyncFolder(folderFd);
    return 0;
}

int WriteWhole(const FolderHandle& folder, const std::string& name, const std::string& data, mode_t mode,
               const timespec* times)
{
    StagedFile out;
    if (const int err = out.Open(folder, name, 0600); err != 0)
        return err;
    if (!platform::WriteAll(out.Fd(), data.data(), data.size()))
        return errno;
    if (::fchmod(out.Fd(), mode) != 0 || (times && ::futimens(out.Fd(), times) != 0))
        return errno;
    if (const int err = out.Sync(); err != 0)
        return err;
    if (const int err = out.Commit(); err != 0)
        return err;
    SyncFolder(folder->Get());
    return 0;
}

bool ReadWhole(int folderFd, const std::string& name, std::string& out)
{
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    out.clear();
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

int AppendLine(int folderFd, const std::string& name, const std::string& line, const std::string& unfinished)
{
    platform::UniqueFd fd(
        ::openat(folderFd, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    std::string text = line + "\n";
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            text.insert(0, unfinished + "\n");
    }
    if (!platform::WriteAll(fd.Get(), text.data(), text.size()))
        return errno;
    if (::fdatasync(fd.Get()) != 0)
        return errno;
    FileStep();
    if (st.st_size == 0)
        ::fsync(folderFd);
    return 0;
}

} // namespace qx::update::sitefs
