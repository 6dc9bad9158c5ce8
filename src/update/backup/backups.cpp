/*
 * Makes one run's backup folder and fills it with copies of the files the run is about to replace,
 * writing a restore record for each. Single files go through reserve, record, copy; large sets are
 * staged instead, with records, flush and naming as separate steps in that order. The two sets of
 * upper-cased paths are shared by both ways, so a copy never takes a path already given out, and
 * an archive does not back up a file twice. All paths handed out start with the context's backup
 * path, which is final only once the folder exists.
 */
#include "update/backup/backups.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/unicode.h"
#include "platform/win_error.h"
#include "update/backup/backup_index.h"
#include "update/base/file_steps.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qx::update {

// Accepts "240105_101500" and "240105_101500_2", but not "240105_101500_" or "240105_251500",
// whose hour is 25. `days` is written only on success.
bool BackupFolderDate(const std::string& name, long& days)
{
    if (name.size() < 13 || name[6] != '_')
        return false;
    for (std::size_t i = 0; i < 13; ++i)
        if (i != 6 && (name[i] < '0' || name[i] > '9'))
            return false;
    if (name.size() > 13) {
        if (name[13] != '_' || name.size() == 14 || name.find_first_not_of("0123456789", 14) != std::string::npos)
            return false;
    }
    const auto two = [&](std::size_t at) {
        return static_cast<unsigned>((name[at] - '0') * 10 + (name[at + 1] - '0'));
    };
    const unsigned month = two(2), day = two(4);
    if (month < 1 || month > 12 || day < 1 || day > 31 || two(7) > 23 || two(9) > 59 || two(11) > 59)
        return false;
    days = DaysFromCivil(2000 + static_cast<int>(two(0)), month, day);
    return true;
}

RunBackups::RunBackups(RunContext& ctx) : ctx_(ctx) {}

void RunBackups::EnsureFolder()
{
    // Both are needed: the flag lives in the run context and the handle in this object, so the
    // folder can be marked as made while this object has not opened it yet.
    if (ctx_.backupCreated && folder_)
        return;
    SiteFolders& site = SiteOf(ctx_);
    if (ctx_.backupCreated) {
        folder_ = site.Open(ctx_.backupPath, false);
        return;
    }
    const platform::SharedFolder root = site.Open(ctx_.inputs.BackupRoot(), true);
    const std::string base = RemoveBackslash(ctx_.backupPath);
    std::string baseFolder, baseName;
    SplitFolder(base, baseFolder, baseName);
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? baseName : baseName + "_" + std::to_string(n);
        // mkdirat both tests the name and claims it in one step, so a folder that exists already
        // gives EEXIST and the next number is tried, never shared.
        if (::mkdirat(root->Get(), name.c_str(), 0755) == 0) {
            FileStep();
            platform::UniqueFd fd(::openat(root->Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd)
                throw Error("Unable to create directory: " + ctx_.backupPath, ErrorKind::FileSystem, errno);
            folder_ = std::make_shared<platform::Folder>(std::move(fd));
            // The path now carries the number that was taken, for example ".../240105_101500_2/".
            // Paths built before this point would name another run's folder, which is why callers
            // run EnsureFolder before Reserve.
            ctx_.backupPath = baseFolder + name + "/";
            ctx_.backupCreated = true;
            return;
        }
        if (errno != EEXIST || n >= 1000)
            throw Error("Unable to create directory: " + ctx_.backupPath, ErrorKind::FileSystem, errno);
    }
}

std::string RunBackups::RelativeFolder(const std::string& folder) const
{
    // A folder for which the site gives no relative path is gathered under "OTHER/", so the result
    // is never empty and can be put before a file name.
    const std::string relative = SiteOf(ctx_).Relative(AddBackslash(folder));
    return relative.empty() ? "OTHER/" : relative;
}

bool RunBackups::Taken(const std::string& candidate) const
{
    // Reserved paths are checked first because a staged copy has no name on disk yet. Upper case
    // makes "A.dll" and "a.dll" collide here, though the disk may tell them apart.
    if (used_.count(platform::Utf8Upper(candidate)))
        return true;
    struct stat st {};
    return folder_ && ::fstatat(folder_->Get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string RunBackups::Reserve(const std::string& folder, const std::string& target)
{
    const std::string relative = RelativeFolder(folder);
    for (int n = 1;; ++n) {
        // For "a.dll" from a folder with the relative path "bin/", the tries are "a.dll",
        // "bin/a.dll", "bin/2/a.dll", "bin/3/a.dll" and so on.
        std::string candidate = n == 1   ? target
                                : n == 2 ? relative + target
                                         : relative + std::to_string(n - 1) + "/" + target;
        if (Taken(candidate))
            continue;
        used_.insert(platform::Utf8Upper(candidate));
        return ctx_.backupPath + candidate;
    }
}

void RunBackups::Keep(int folderFd, const std::string& folder, const std::string& name, const std::string& candidate)
{
    std::vector<std::string> parts;
    // The last part is the copy's file name; the parts before it are the subfolders to open or
    // make below the run's folder. `candidate` must not be empty, since its last part is taken
    // unchecked.
    SplitPath(candidate, parts);
    const std::string leaf = parts.back();
    parts.pop_back();
    platform::Folder sub = OpenTrusted(*folder_, parts, true, RemoveBackslash(ctx_.backupPath));
    if (!sub)
        throw Error("Unable to create directory: " + ExtractFolder(ctx_.backupPath + candidate), ErrorKind::FileSystem,
                    errno);
    const platform::SharedFolder to = std::make_shared<platform::Folder>(std::move(sub));
    SafeCopyAt(folderFd, name, to, leaf, CopyModes::Source, false, AddBackslash(folder) + name,
               ctx_.backupPath + candidate);
}

void RunBackups::Backup(const std::string& folder, const std::string& target)
{
    // Without a handle for the folder there is no old file to keep, so only the record of an added
    // file is written.
    if (const platform::SharedFolder handle = SiteOf(ctx_).Find(folder)) {
        Backup(handle, folder, target);
        return;
    }
    EnsureFolder();
    RecordRestorePoint(ctx_, folder + target, ""); // added by this run
}

void RunBackups::Backup(const platform::SharedFolder& handle, const std::string& folder, const std::string& name)
{
    struct stat st {};
    EnsureFolder();
    if (::fstatat(handle->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return RecordRestorePoint(ctx_, folder + name, ""); // added by this run
    const std::string backup = Reserve(folder, name);
    // The record comes before the copy. If the run dies in between, the rollback finds a record
    // without its copy and leaves that file alone.
    RecordRestorePoint(ctx_, folder + name, backup);
    // An archive that replaces the file later in the run finds it kept already.
    replaced_.insert(platform::Utf8Upper(RelativeFolder(folder) + name));
    // Reserve returned the full path; cutting off the backup path gives back the part below the
    // run's folder.
    Keep(handle->Get(), folder, name, backup.substr(ctx_.backupPath.size()));
}

void RunBackups::Stage(const platform::SharedFolder& handle, const std::string& folder, const std::string& name)
{
    struct stat st {};
    EnsureFolder();
    if (::fstatat(handle->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        stagedRecords_.push_back(RestorePointLine(ctx_, folder + name, "")); // added by this run
        return;
    }
    // A link takes the direct way: its record and copy are written now, ahead of the staged
    // records that still wait in memory.
    if (S_ISLNK(st.st_mode))
        return Backup(handle, folder, name);
    const std::string backup = Reserve(folder, name);
    const std::string candidate = backup.substr(ctx_.backupPath.size());
    replaced_.insert(platform::Utf8Upper(RelativeFolder(folder) + name));
    // Held in memory until WriteStaged, which must run before NameStaged so that no named copy
    // lacks its record.
    stagedRecords_.push_back(RestorePointLine(ctx_, folder + name, backup));
    std::vector<std::string> parts;
    SplitPath(candidate, parts);
    const std::string leaf = parts.back();
    parts.pop_back();
    platform::SharedFolder to = folder_;
    if (!parts.empty()) {
        platform::Folder sub = OpenTrusted(*folder_, parts, true, RemoveBackslash(ctx_.backupPath));
        if (!sub)
            throw Error("Unable to create directory: " + ExtractFolder(backup), ErrorKind::FileSystem, errno);
        to = std::make_shared<platform::Folder>(std::move(sub));
    }
    StagedFile copy =
        StageCopyAt(handle->Get(), name, to, leaf, CopyModes::Source, AddBackslash(folder) + name, backup);
    if (copy.Staged())
        staged_.push_back({std::move(copy), AddBackslash(folder) + name, backup});
}

void RunBackups::WriteStaged()
{
    std::vector<std::string> records;
    // Taking the list out first means a second call does not append the same records again.
    records.swap(stagedRecords_);
    AppendRecordLines(ctx_, records);
}

void RunBackups::NameStaged()
{
    std::vector<StagedCopy> copies;
    copies.swap(staged_);
    std::vector<int> folders;
    for (auto& c : copies) {
        const int folder = c.file.Folder()->Get();
        if (const int err = c.file.CommitNew(); err != 0) {
            const int code = platform::WinErrorFromErrno(err, c.shownTarget);
            throw Error("CopyFileEx failed. Source=" + c.shownSource + " Target=" + c.shownTarget +
                            " Error=" + IntToText(code),
                        ErrorKind::FileSystem, err, code);
        }
        // Copies lying directly in the run's folder share one handle, so that folder is synced
        // once however many there are. The sync follows the naming because it is the new names
        // that it makes durable.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    for (const int folder : folders)
        SyncFolder(folder);
}

void RunBackups::DropStaged()
{
    stagedRecords_.clear();
    staged_.clear();
}

void RunBackups::NoteAddedByArchive(const std::string& folder, const std::string& name)
{
    struct stat st {};
    const platform::SharedFolder handle = SiteOf(ctx_).Find(folder);
    // Anything standing under the name ends it here, a folder or link included, because the entry
    // would then not be a new one.
    if (handle && ::fstatat(handle->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return;
    EnsureFolder();
    RecordRestorePoint(ctx_, folder + name, ""); // added by this run
}

void RunBackups::BackupReplaced(int folderFd, const std::string& folder, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return;
    const std::string path = RelativeFolder(folder) + name;
    // The insert is both the test and the mark. Backup and Stage put the same kind of key in this
    // set, so a file they kept earlier in the run is not copied again here.
    if (!replaced_.insert(platform::Utf8Upper(path)).second)
        return; // the first backup of this run holds the file as it was
    EnsureFolder();
    std::string candidate = path;
    // Unlike Reserve, this starts with the full relative path: "bin/a.dll", then "bin/1/a.dll",
    // "bin/2/a.dll". The number goes in front of the file name, which itself stays unchanged.
    for (int n = 1; Taken(candidate); ++n) {
        std::string relFolder, leaf;
        SplitFolder(path, relFolder, leaf);
        candidate = relFolder + std::to_string(n) + "/" + leaf;
    }
    used_.insert(platform::Utf8Upper(candidate));
    RecordRestorePoint(ctx_, folder + name, ctx_.backupPath + candidate);
    Keep(folderFd, folder, name, candidate);
}

} // namespace qx::update
