/*
 * Works on one site's folder through a descriptor opened once in the constructor, and reaches bin
 * and the files in it from there. InstallAdsIni, ReadVersionIni and HasWaitingUpdates write and
 * read the site's files. OpenClient checks the owner and permissions of each step to the client
 * program and returns the opened file. File names are matched without regard to case, so a site
 * keeps the spelling it already has.
 */
#include "login/checked_site.h"

#include "common/fileops.h"
#include "common/text.h"
#include "common/translation.h"
#include "platform/error.h"
#include "platform/win_error.h"
#include "update/site/site_folder.h"
#include "update/site/tree_owner.h"
#include "update/waiting_updates.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx {

namespace {

std::string Tr(const char* text) { return Translate("Login.MainForm", text); }

// Refuses the client when another user could change `what` (status `st`).
void Judge(const std::string& client, const std::string& what, const struct stat& st, bool folder)
{
    const bool own = platform::TrustedOwner(st.st_uid);
    // Write permission for group or others counts, except on a folder with the sticky bit, where
    // users cannot remove or rename each other's entries. A folder with mode 0775 is refused and
    // one with 1777 passes; a file with 0664 is refused, sticky or not.
    const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && (st.st_mode & S_ISVTX) != 0);
    if (!own)
        throw Error(Format(Tr("The workstation client %s is not started: %s belongs to %s, who could have changed it."),
                           {client, what, update::UserName(st.st_uid)}),
                    ErrorKind::Refused);
    if (writable)
        throw Error(Format(Tr("The workstation client %s is not started: other users can write %s."), {client, what}),
                    ErrorKind::Refused);
}

} // namespace

// folder_ ends in a slash because the messages append names to it directly; the slash is taken off
// again for opening.
CheckedSite::CheckedSite(const std::string& siteFolder, const std::string& command)
    : folder_(AddBackslash(siteFolder)), command_(command)
{
    platform::UniqueFd fd = update::OpenOwnedTree(RemoveBackslash(folder_), true, command_);
    if (!fd) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        throw Error("Unable to create directory: " + folder_ + " (" + std::strerror(err) + ")", ErrorKind::FileSystem,
                    err);
    }
    root_ = std::make_shared<platform::Folder>(std::move(fd));
}

// With create set, the result is never null, as failure throws. Without it, a bin that cannot be
// opened gives null, which callers must test.
platform::SharedFolder CheckedSite::Bin(bool create) const
{
    platform::SharedFolder bin = platform::OpenShared(root_, "bin", platform::LinkPolicy::NeverFollow, create);
    if (!bin && create)
        throw Error("Unable to create directory: " + folder_ + "bin/", ErrorKind::FileSystem, errno);
    return bin;
}

void CheckedSite::InstallAdsIni(const std::string& bytes, const timespec* times)
{
    const platform::SharedFolder bin = Bin(true);
    // An existing "ADS.INI" is replaced under that name; otherwise a second file differing only in
    // case would appear beside it.
    std::string name = bin->FindNoCase("ads.ini");
    if (name.empty())
        name = "ads.ini";
    if (const int err = bin->ReplaceWhole(name, bytes, 0644, times); err != 0) {
        const int winCode = platform::WinErrorFromErrno(err);
        throw Error("CopyFileEx failed. Target=" + folder_ + "bin/" + name + " Error=" + std::to_string(winCode),
                    ErrorKind::FileSystem, err, winCode);
    }
}

// False covers a missing bin, a missing file and a failed read alike.
bool CheckedSite::ReadVersionIni(std::string& text) const
{
    const platform::SharedFolder bin = Bin(false);
    if (!bin)
        return false;
    const std::string name = bin->FindNoCase("version.ini");
    return !name.empty() && bin->ReadWhole(name, text);
}

bool CheckedSite::HasWaitingUpdates() const
{
    const platform::SharedFolder updates =
        platform::OpenShared(root_, "bin/updates", platform::LinkPolicy::NeverFollow, false);
    return updates && update::HasWaitingUpdates(*updates);
}

// Judges the site folder, then bin, then the file, because whoever can write to a folder can
// exchange what lies in it. The returned descriptor belongs to the very file that was judged and
// keeps referring to it even if the name is later given to another.
platform::UniqueFd CheckedSite::OpenClient(const std::string& clientExe) const
{
    const std::string shown = folder_ + "bin/" + clientExe;
    struct stat st {};
    if (::fstat(root_->Get(), &st) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, folder_, st, true);
    const platform::Folder bin = root_->Open("bin", platform::LinkPolicy::NeverFollow);
    if (!bin || ::fstat(bin.Get(), &st) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, folder_ + "bin/", st, true);
    const std::string name = bin.FindNoCase(clientExe);
    // The entry itself is examined, not what it points to, so that a link can be told from a file.
    if (name.empty() || ::fstatat(bin.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    platform::UniqueFd file;
    // Only the owner of a link is checked. Linux reports mode 0777 for symbolic links, so the
    // write test in Judge would refuse every one; Judge is called here just for a foreign owner,
    // where it throws.
    if (S_ISLNK(st.st_mode)) {
        // The administrator's or the user's own link; its target must pass the same rule.
        if (!platform::TrustedOwner(st.st_uid))
            Judge(shown, shown, st, false);
        char buf[PATH_MAX];
        // readlinkat adds no terminating NUL, so the text is built from the returned length.
        // Refusing zero also guarantees that target.front() below has a character to read.
        const ssize_t n = ::readlinkat(bin.Get(), name.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                        ErrorKind::FileSystem);
        std::string target(buf, static_cast<std::size_t>(n));
        // A relative target counts from the folder that holds the link, not from the working
        // directory.
        if (target.front() != '/')
            target = platform::DescriptorPath(bin.Get()) + "/" + target;
        std::string targetFolder, leaf;
        update::SplitFolder(target, targetFolder, leaf);
        platform::UniqueFd folder = update::OpenOwnedTree(targetFolder, false, command_);
        if (!folder)
            throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                        ErrorKind::FileSystem);
        // O_NOFOLLOW makes the open fail if the target's last part is itself a link, so a chain of
        // links is not followed.
        file = platform::UniqueFd(::openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        // Should the entry have become a link since it was examined, this open fails.
        file = platform::UniqueFd(::openat(bin.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    // st now describes the opened file, replacing the entry's or link's status. Folders and
    // devices are turned away here.
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, shown, st, false);
    return file;
}

} // namespace qx
