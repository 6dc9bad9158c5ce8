/*
 * Searches, erases, copies, renames, stamps and purges files, and finds the program's standard
 * folders. Paths from callers go through ResolvePath before they reach the system calls, while
 * error messages name the path as the caller gave it. SearchNames is the base of FileFound, of
 * EraseFiles with a mask and of ListFiles. Some functions report failure by their result and
 * others throw Error, often with a Windows error code in the text. ListFiles and PurgeOldFiles
 * hand control to the user interface now and then, so other program code can run before they
 * return.
 */
#include "common/fileops.h"

#include "common/dates.h"
#include "common/system.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/clock.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/folder_index.h"
#include "platform/folders.h"
#include "platform/win_error.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <locale.h>
#include <memory>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

using platform::LastWinError;
using platform::ResolvePath;
using platform::UniqueFd;

namespace {

bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// A found name, a link counting as what it points to (as in a file search).
struct Found {
    std::string name;
    platform::EntryKind kind;
};

// Hidden means a name that begins with a dot. "." and ".." begin with one as well, so
// FolderEntries has to let them through by name.
bool KindMatches(const Found& e, SearchKind kind)
{
    const bool hidden = e.name[0] == '.';
    switch (kind) {
    case SearchKind::NormalFiles: return e.kind == platform::EntryKind::File && !hidden;
    case SearchKind::FilesWithHidden: return e.kind == platform::EntryKind::File;
    case SearchKind::FolderEntries:
        return (e.kind == platform::EntryKind::File || e.kind == platform::EntryKind::Folder) &&
               (!hidden || e.name == "." || e.name == "..");
    }
    return false;
}

// stat follows links, so a link has the kind of its target; a broken link or a missing path counts
// as Other.
platform::EntryKind KindOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return platform::EntryKind::Other;
    return S_ISREG(st.st_mode)   ? platform::EntryKind::File
           : S_ISDIR(st.st_mode) ? platform::EntryKind::Folder
                                 : platform::EntryKind::Other;
}

bool IsFolder(const std::string& path) { return KindOf(path) == platform::EntryKind::Folder; }

// The folder keeps its slash, so folder + name gives the path again: "a/b/c.txt" splits into
// "a/b/" and "c.txt", and a bare name has an empty folder.
void SplitPath(const std::string& path, std::string& folder, std::string& name)
{
    const auto slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

int EraseOne(const std::string& path)
{
    // Folders are turned down before unlink so that the caller gets access denied for them.
    // IsFolder follows links, so a link to a folder is not erased either.
    const std::string real = ResolvePath(path);
    if (IsFolder(real))
        return platform::kAccessDenied;
    return ::unlink(real.c_str()) == 0 ? 0 : LastWinError(real);
}

// Lets pending window events run in the middle of a long file loop. Their handlers may call back
// into the program, so callers must not hold anything half changed here.
void Yield()
{
    UI().ProcessEvents();
    platform::Clock().SleepMs(1);
}

// The string is created on first use, which makes it independent of the start order of other
// static objects. It has no lock: set it before other threads read it.
std::string& InstallationRoot()
{
    static std::string root;
    return root;
}

} // namespace

std::vector<std::string> SearchNames(const std::string& path, SearchKind kind)
{
    std::string folder, mask;
    SplitPath(path, folder, mask);
    std::vector<std::string> names;
    // A path that ends in a slash names no file to look for.
    if (mask.empty())
        return names;
    const std::string realFolder = ResolvePath(folder);
    const platform::Folder dir = platform::Folder::OpenPath(realFolder.empty() ? "." : RemoveBackslash(realFolder));
    if (!dir)
        return names;
    // Without wildcards one lookup replaces the listing. The result carries the name as the folder
    // spells it, which may differ in case from the one asked for.
    if (!HasWildcards(mask)) {
        const std::string name = mask == "." || mask == ".." ? mask : dir.FindNoCase(mask);
        if (name.empty())
            return names;
        const Found e{name, KindOf(realFolder + name)};
        if (KindMatches(e, kind))
            names.push_back(name);
        return names;
    }
    // "." and ".." are listed as a Windows search lists them; links count as what they point to.
    std::vector<Found> entries{{".", platform::EntryKind::Folder}, {"..", platform::EntryKind::Folder}};
    // The listing may report a link as Other; only then is the extra stat made that finds the kind
    // of its target.
    for (auto& e : dir.List())
        entries.push_back({e.name, e.kind == platform::EntryKind::Other ? KindOf(realFolder + e.name) : e.kind});
    for (auto& e : entries)
        if (KindMatches(e, kind) && platform::WildcardMatch(mask, e.name))
            names.push_back(std::move(e.name));
    return names;
}

bool FileFound(const std::string& path) { return !SearchNames(path, SearchKind::NormalFiles).empty(); }

// True means that nothing asked for is left behind: a missing file is a success, and so is a mask
// that matches nothing. With a mask, hidden files are left alone and one failure does not stop the
// rest.
bool EraseFiles(const std::string& path)
{
    std::string folder, mask;
    SplitPath(path, folder, mask);
    if (!HasWildcards(mask)) {
        const int code = EraseOne(path);
        return code == 0 || code == platform::kFileNotFound;
    }
    const std::string prefix = AddBackslash(ExtractFolder(path));
    bool ok = true;
    for (const auto& name : SearchNames(path, SearchKind::NormalFiles))
        if (EraseOne(prefix + name) != 0)
            ok = false;
    return ok;
}

// Like EraseFiles for one name, but a failure throws with its code; a file that is already gone is
// no error.
void EraseFileEx(const std::string& file)
{
    const int code = EraseOne(file);
    if (code != 0 && code != platform::kFileNotFound)
        throw Error("EraseFileEx failed. File=" + file + " Error=" + IntToText(code), ErrorKind::FileSystem);
}

void CopyFileEx(const std::string& source, const std::string& target)
{
    // A source that the search for normal files does not find is passed over without an error, and
    // that includes names beginning with a dot.
    if (!FileFound(source))
        return;
    auto fail = [&](int code) {
        throw Error("CopyFileEx failed. Source=" + source + " Target=" + target + " Error=" + IntToText(code),
                    ErrorKind::FileSystem);
    };
    const std::string realSource = ResolvePath(source);
    const std::string realTarget = ResolvePath(target);
    UniqueFd in = platform::OpenRegularForRead(realSource);
    if (!in)
        fail(LastWinError(realSource));
    // Asks the open descriptor, not the path, so mode and times belong to the very file whose
    // bytes are read, even if the name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0)
        fail(LastWinError());
    // Written under a fresh temporary name and renamed over the target, so the
    // target is either the old file or the complete copy.
    std::string temp;
    // The temporary file lies beside the target because a rename works only within one file
    // system.
    UniqueFd out = platform::CreateSiblingTemp(realTarget, st.st_mode & 0777, temp);
    if (!out)
        fail(LastWinError(realTarget));
    // The code is worked out by the caller before this runs, so closing and unlinking cannot
    // overwrite the errno it comes from.
    auto failAndClean = [&](int code) {
        out.Reset();
        ::unlink(temp.c_str());
        fail(code);
    };
    // FICLONE makes the copy share the source's blocks where the file system can do that, with no
    // data moved. If it fails, the bytes are copied from the start.
    if (::ioctl(out.Get(), FICLONE, in.Get()) != 0) {
        for (;;) {
            // With null offsets the kernel moves the file positions of both descriptors. The read
            // and write loop below therefore carries on where this call stopped, should it fail
            // after a part was copied.
            const ssize_t n = ::copy_file_range(in.Get(), nullptr, out.Get(), nullptr, 1 << 30, 0);
            if (n == 0)
                break;
            if (n > 0)
                continue;
            if (errno == EINTR)
                continue;
            // These codes say that this pair of files cannot be copied inside the kernel, so the
            // plain loop takes over. Another code, such as a full disk, is a real failure.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                failAndClean(LastWinError());
            // Fallback for file systems without in-kernel copying.
            char buf[1 << 16];
            for (;;) {
                const ssize_t r = ::read(in.Get(), buf, sizeof buf);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    failAndClean(LastWinError());
                if (r == 0)
                    break;
                if (!platform::WriteAll(out.Get(), buf, static_cast<std::size_t>(r)))
                    failAndClean(LastWinError());
            }
            break;
        }
    }
    ::fchmod(out.Get(), st.st_mode & 07777);
    // Set after the last write, which would change the modification time again, and before the
    // commit, so the target never shows up with the time of the copy.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.Get(), times) != 0)
        failAndClean(LastWinError());
    if (!platform::CommitTemp(out, temp, realTarget))
        fail(LastWinError(realTarget));
}

bool RenameFileTo(const std::string& oldPath, const std::string& newPath)
{
    const std::string from = ResolvePath(oldPath);
    const std::string to = ResolvePath(newPath);
    struct stat a {
    }, b{};
    // lstat looks at the link itself, since rename moves the link and not its target; a broken
    // link can be renamed too.
    if (::lstat(from.c_str(), &a) != 0)
        return false;
    if (::lstat(to.c_str(), &b) == 0) {
        // Device and inode together identify a file. If they differ, the target is another file
        // and is left untouched. If they agree, the rename takes newPath as given, because the
        // resolved path may still hold the old spelling.
        if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
            return false;
        // Same file under another case: a change of case only.
        return ::rename(from.c_str(), newPath == to ? to.c_str() : newPath.c_str()) == 0;
    }
    // The kernel checks for an existing target within the rename itself, so a file created since
    // the lstat above is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0; // file system without RENAME_NOREPLACE
}

void RenameFileOrFail(const std::string& oldPath, const std::string& newPath)
{
    if (!RenameFileTo(oldPath, newPath))
        throw Error("Unable to rename " + oldPath + " to " + newPath, ErrorKind::FileSystem, errno);
}

bool MakeFolder(const std::string& folder)
{
    const std::string trimmed = TrimRightText(folder);
    if (trimmed.empty())
        return false;
    const std::string real = ResolvePath(trimmed);
    if (IsFolder(real))
        return true;
    // Starts behind the leading slash so that the root is not taken for an empty level. "/a/b/"
    // then tries "/a" and "/a/b" and stops at the closing slash.
    std::size_t pos = real[0] == '/' ? 1 : 0;
    for (;;) {
        const std::size_t slash = real.find('/', pos);
        const std::string level = slash == std::string::npos ? real : real.substr(0, slash);
        // EEXIST is accepted because another process may create the same level between the check
        // and mkdir. If a plain file holds the name, the last IsFolder reports it.
        if (!level.empty() && !IsFolder(level) && ::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos || slash + 1 >= real.size())
            break;
        pos = slash + 1;
    }
    return IsFolder(real);
}

void MakeFolderOrFail(const std::string& folder)
{
    if (!MakeFolder(folder))
        throw Error("Unable to create directory: " + folder, ErrorKind::FileSystem);
}

// Tests by creating a file, since permission bits alone do not tell of a read-only disk. False
// means access denied; a missing folder or another error throws.
bool CanWriteFolder(const std::string& folder)
{
    std::string user = GetEnvVar("username");
    if (user.empty())
        user = "Unknown";
    // A name of our own (O_EXCL) so that no file of someone else's is overwritten and erased.
    const std::string test = ResolvePath(AddBackslash(folder)) + user + "." + std::to_string(::getpid()) + ".tmp";
    UniqueFd fd(::open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        const int code = LastWinError(test);
        if (code == platform::kAccessDenied)
            return false;
        throw Error("I/O error " + IntToText(code) + " testing write access to " + folder, ErrorKind::FileSystem);
    }
    fd.Close();
    EraseFiles(test);
    return true;
}

// The modification time as a packed local stamp. -1 stands for a missing file, for something other
// than a regular file and for a year the stamp cannot hold.
std::int32_t FileDateStamp(const std::string& file)
{
    struct stat st {};
    if (::stat(ResolvePath(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return DosStampFromTime(st.st_mtim.tv_sec);
}

bool SetFileDateStamp(const std::string& file, std::int32_t stamp)
{
    // Non-blocking: opening a FIFO for writing would wait for a reader.
    UniqueFd fd(::open(ResolvePath(file).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // A file that another process holds under flock is left unchanged. The lock is released when
    // fd goes out of scope.
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // UTIME_OMIT keeps the access time; only the modification time takes the stamp, in its steps
    // of two seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(TimeFromDosStamp(stamp)), 0}};
    return ::futimens(fd.Get(), times) == 0;
}

// The file is opened for reading, so one that may not be read gives -1 just as a missing one does.
// O_NONBLOCK keeps a FIFO without a writer from blocking the call.
std::int64_t FileSizeOf(const std::string& file)
{
    UniqueFd fd(::open(ResolvePath(file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        throw Error("I/O error " + IntToText(LastWinError()) + " reading the size of " + file, ErrorKind::FileSystem);
    return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Opens for reading and writing, so a file this user may not write counts as in use as well. A
// missing file or a blank name does not.
bool FileInUse(const std::string& file)
{
    if (IsBlank(file))
        return false;
    const std::string real = ResolvePath(file);
    UniqueFd fd(::open(real.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int code = LastWinError(real);
        return code == platform::kAccessDenied || code == platform::kSharingViolation;
    }
    return platform::LockedByAnother(fd.Get());
}

// Writes straight to the descriptor without a buffer of its own, so a full disk is reported by the
// call that met it.
void TextFile::Write(const std::string& text)
{
    if (!platform::WriteAll(fd_.Get(), text.data(), text.size()))
        throw Error("I/O error " + IntToText(LastWinError()) + " writing " + path_, ErrorKind::FileSystem);
}

void TextFile::Close()
{
    // The result of closing matters: network file systems may report a failed write only at this
    // point.
    if (!fd_.Close())
        throw Error("I/O error " + IntToText(LastWinError()) + " closing " + path_, ErrorKind::FileSystem);
}

// An existing file is emptied as soon as it is opened, before anything is written. Callers that
// need the old content until the new one is complete must not use this.
TextFile OpenTextForWrite(const std::string& file)
{
    const std::string real = ResolvePath(file);
    UniqueFd fd(::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        // Kept at once, because the calls that build the message may change errno.
        const int err = errno;
        const int winCode = platform::WinErrorFromErrno(err, real);
        throw Error("Error " + IntToText(winCode) + " opening file for write: " + file, ErrorKind::FileSystem, err,
                    winCode);
    }
    return TextFile(std::move(fd), file);
}

TextFile OpenTextForAppend(const std::string& file)
{
    const std::string real = ResolvePath(file);
    // O_APPEND puts each write at the end the file has at that moment, so two processes that
    // append to one log do not overwrite each other's text.
    UniqueFd fd(::open(real.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        const int winCode = platform::WinErrorFromErrno(err, real);
        throw Error("Error " + IntToText(winCode) + " opening file for append: " + file, ErrorKind::FileSystem, err,
                    winCode);
    }
    return TextFile(std::move(fd), file);
}

namespace {

// Carried by reference through the whole recursion, so count runs on across folders and the pause
// comes at even intervals.
struct PurgeRun {
    std::string pattern;
    int days;
    time_t todayNoon;
    int count = 0;
};

long AgeInDays(const struct stat& st, time_t todayNoon)
{
    std::tm written{};
    ::localtime_r(&st.st_mtim.tv_sec, &written);
    written.tm_hour = 12; // noon avoids daylight-saving edges when counting days
    written.tm_min = written.tm_sec = 0;
    written.tm_isdst = -1;
    // Counts calendar days, not spans of 24 hours: a file written at 23:50 is one day old at
    // 00:10. Across a clock change the two noons lie 23 or 25 hours apart, and rounding 0.96 or
    // 1.04 still gives 1.
    return std::lround(std::difftime(todayNoon, ::mktime(&written)) / 86400.0);
}

// Purges the open `folder` and, through descriptors opened without
// following links, the folders below it: a folder swapped for a link while
// the purge runs cannot lead it out of the tree.
void PurgeFolder(const platform::Folder& folder, PurgeRun& run)
{
    const int dirfd = folder.Get();
    std::vector<std::string> names;
    for (auto& e : folder.List())
        if (e.name[0] != '.') // hidden files are never erased, hidden folders never entered
            names.push_back(std::move(e.name));
    std::vector<std::string> folders;
    for (const auto& name : names) {
        struct stat st {};
        // Looks the name up in the open folder without following a link. A file that vanished
        // since the listing is skipped.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(name);
            continue;
        }
        // A link to a file counts as a file, as in a file search; only the link is erased.
        if (S_ISLNK(st.st_mode) && (::fstatat(dirfd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)))
            continue;
        if (!S_ISREG(st.st_mode) || !platform::WildcardMatch(run.pattern, name))
            continue;
        // With 30 days a file aged 30 stays and one aged 31 goes; 0 erases whatever the age. For a
        // link, st now describes the target, so the target's age decides while unlinkat removes
        // only the link.
        const bool erase = run.days == 0 || AgeInDays(st, run.todayNoon) > run.days;
        if (erase)
            ::unlinkat(dirfd, name.c_str(), 0);
        // Counts matching files whether erased or not, so a run that erases nothing still keeps
        // the windows alive.
        if (++run.count % 101 == 0)
            Yield();
    }
    for (const auto& name : folders) {
        // The parent's descriptor stays open during the recursion, which takes one per level of
        // depth. Emptied folders are not removed.
        if (const platform::Folder sub = folder.Open(std::vector<std::string>{name}, platform::LinkPolicy::NeverFollow))
            PurgeFolder(sub, run);
    }
}

} // namespace

void PurgeOldFiles(const std::string& folder, const std::string& mask, int days)
{
    const time_t now = std::chrono::system_clock::to_time_t(platform::Clock().Now());
    std::tm today{};
    ::localtime_r(&now, &today);
    today.tm_hour = 12;
    today.tm_min = today.tm_sec = 0;
    today.tm_isdst = -1;
    // Today's noon is worked out once, so a purge that runs past midnight measures every file
    // against the same day.
    PurgeRun run{mask.empty() ? "*.*" : mask, days, ::mktime(&today)};
    // The folder named here may itself be a link (a backup folder on another
    // disk); no link below it is followed.
    const std::string base = folder.empty() ? std::string(".") : RemoveBackslash(ResolvePath(folder));
    if (const platform::Folder top = platform::Folder::OpenPath(base))
        PurgeFolder(top, run);
}

namespace {

// The collation of the user's locale (LC_ALL, LC_COLLATE, LANG), as the
// platform's case-insensitive sorted list uses it; byte order where the
// locale is unknown.
struct Collation {
    // The empty name takes the locale from the environment. The result is null if that locale is
    // not installed, so both the sort and the destructor check it.
    locale_t locale = ::newlocale(LC_COLLATE_MASK, "", nullptr);
    ~Collation()
    {
        if (locale)
            ::freelocale(locale);
    }
};

// Sorts without regard to case (the names are upper-cased) in the collation of
// the user's locale; the update applies files in this order.
void SortByCollation(std::vector<std::string>& names)
{
    const Collation collation;
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        if (collation.locale) {
            const int c = ::strcoll_l(a.c_str(), b.c_str(), collation.locale);
            // Zero means only that the locale ranks the names alike. Falling through to the byte
            // order then gives different names a fixed order.
            if (c != 0)
                return c < 0;
        }
        return a < b;
    });
}

} // namespace

void ListFiles(const std::string& folder, const std::string& mask, bool includeHidden, std::vector<std::string>& list)
{
    list.clear();
    int count = 0;
    for (const auto& name : SearchNames(AddBackslash(folder) + mask,
                                        includeHidden ? SearchKind::FilesWithHidden : SearchKind::NormalFiles)) {
        // Upper-cased before the sort, so the order ignores case. Two files that differ only in
        // case appear as two equal entries.
        list.push_back(UpperText(name));
        if (++count % 201 == 0)
            Yield();
    }
    SortByCollation(list);
}

std::string GetTempFolder() { return platform::PrivateTempFolder(); }

void SetInstallationRoot(const std::string& root) { InstallationRoot() = AddBackslash(root); }

// A root that was set wins. Otherwise the closing slash is taken off first, so that ExtractFolder
// cuts away the program's own folder: /opt/app/COMMON/ leads to /opt/app/.
std::string GetInstallationRoot()
{
    if (!InstallationRoot().empty())
        return InstallationRoot();
    // The program lives in <root>/COMMON/.
    return ExtractFolder(RemoveBackslash(platform::ProgramFolder()));
}

std::string GetWindowsFolder()
{
    const std::string configured = platform::Deployment().Get("WindowsFolder");
    // The folder names are appended without a separator, so the installation root must end in a
    // slash; SetInstallationRoot sees to that for a root set there.
    return configured.empty() ? GetInstallationRoot() + "windows/" : AddBackslash(configured);
}

std::string GetSystemFolder()
{
    const std::string configured = platform::Deployment().Get("SystemFolder");
    return configured.empty() ? GetInstallationRoot() + "windows/system32/" : AddBackslash(configured);
}

// Creates the folder if needed and throws if that fails, so callers can write there at once.
// Without the AppData variable the private temporary folder takes its place.
std::string GetAppDataFolder(const std::string& subfolder)
{
    const std::string sub = TrimRightText(subfolder);
    std::string folder = GetEnvVar("AppData");
    if (folder.empty())
        folder = GetTempFolder();
    folder = AddBackslash(folder);
    if (!sub.empty())
        folder += sub + "/";
    MakeFolderOrFail(folder);
    return folder;
}

} // namespace qx
