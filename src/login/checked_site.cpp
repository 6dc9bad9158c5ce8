#include "login/checked_site.h"

#include "common/fileops.h"
#include "common/text.h"
#include "common/translation.h"
#include "platform/error.h"
#include "platform/win_error.h"
#include "update/site/site_files.h"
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
    const bool own = update::TrustedOwner(st.st_uid);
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

CheckedSite::CheckedSite(const std::string& siteFolder, const std::string& command)
    : folder_(AddBackslash(siteFolder)), command_(command)
{
    platform::UniqueFd fd = update::OpenOwnedTree(RemoveBackslash(folder_), true, command_);
    if (!fd) {
        const int err = errno;
        throw Error("Unable to create directory: " + folder_ + " (" + std::strerror(err) + ")", ErrorKind::FileSystem,
                    err);
    }
    root_ = std::make_shared<platform::UniqueFd>(std::move(fd));
}

update::FolderHandle CheckedSite::Bin(bool create) const
{
    update::FolderHandle bin = update::sitefs::Walk(root_, "bin", create);
    if (!bin && create)
        throw Error("Unable to create directory: " + folder_ + "bin/", ErrorKind::FileSystem, errno);
    return bin;
}

void CheckedSite::InstallAdsIni(const std::string& bytes, const timespec* times)
{
    const update::FolderHandle bin = Bin(true);
    std::string name = update::sitefs::FindEntry(bin->Get(), "ads.ini");
    if (name.empty())
        name = "ads.ini";
    if (const int err = update::sitefs::WriteWhole(bin, name, bytes, 0644, times); err != 0) {
        const int winCode = platform::WinErrorFromErrno(err);
        throw Error("CopyFileEx failed. Target=" + folder_ + "bin/" + name + " Error=" + std::to_string(winCode),
                    ErrorKind::FileSystem, err, winCode);
    }
}

bool CheckedSite::ReadVersionIni(std::string& text) const
{
    const update::FolderHandle bin = Bin(false);
    if (!bin)
        return false;
    const std::string name = update::sitefs::FindEntry(bin->Get(), "version.ini");
    return !name.empty() && update::sitefs::ReadWhole(bin->Get(), name, text);
}

bool CheckedSite::HasWaitingUpdates() const
{
    const update::FolderHandle updates = update::sitefs::Walk(root_, "bin/updates", false);
    return updates && update::HasWaitingUpdates(updates->Get());
}

platform::UniqueFd CheckedSite::OpenClient(const std::string& clientExe) const
{
    const std::string shown = folder_ + "bin/" + clientExe;
    struct stat st {};
    if (::fstat(root_->Get(), &st) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, folder_, st, true);
    platform::UniqueFd bin(
        ::openat(root_->Get(), update::sitefs::FindEntry(root_->Get(), "bin").c_str(), update::kFolderFlags));
    if (!bin || ::fstat(bin.Get(), &st) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, folder_ + "bin/", st, true);
    const std::string name = update::sitefs::FindEntry(bin.Get(), clientExe);
    if (name.empty() || ::fstatat(bin.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    platform::UniqueFd file;
    if (S_ISLNK(st.st_mode)) {
        // The administrator's or the user's own link; its target must pass the same rule.
        if (!update::TrustedOwner(st.st_uid))
            Judge(shown, shown, st, false);
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(bin.Get(), name.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                        ErrorKind::FileSystem);
        std::string target(buf, static_cast<std::size_t>(n));
        if (target.front() != '/')
            target = update::FdPath(bin.Get()) + "/" + target;
        std::string targetFolder, leaf;
        update::SplitFolder(target, targetFolder, leaf);
        platform::UniqueFd folder = update::OpenOwnedTree(targetFolder, false, command_);
        if (!folder)
            throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                        ErrorKind::FileSystem);
        file = platform::UniqueFd(::openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        file = platform::UniqueFd(::openat(bin.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {clientExe, folder_ + "bin/"}),
                    ErrorKind::FileSystem);
    Judge(shown, shown, st, false);
    return file;
}

} // namespace qx
