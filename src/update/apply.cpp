#include "update/apply.h"

#include "common/fileops.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/error.h"
#include "platform/folder_index.h"
#include "platform/unicode.h"
#include "platform/win_error.h"
#include "update/archive_backup.h"
#include "update/backup/backup_index.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/base/run_problems.h"
#include "update/manifest.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"
#include "update/site/staged_file.h"
#include "update/zip_extract.h"
#include "update/zip_library.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

UserInterface& Ui(const RunContext& ctx)
{
    if (!ctx.services.ui)
        throw Error("The update run was started without a user interface to ask.", ErrorKind::Program);
    return *ctx.services.ui;
}

void Status(const RunContext& ctx, const std::string& text, int index, int count)
{
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(text, index, count);
}

void Progress(const RunContext& ctx, int percent)
{
    if (ctx.services.reporter)
        ctx.services.reporter->SetProgress(percent);
}

void ShowPlain(const RunContext& ctx, const std::string& text)
{
    Ui(ctx).ShowMessageBox(MessageBoxType::Plain, kApplicationTitle, text, MessageButtons::Ok);
}

// The waiting updates: every file of the folder that is not hidden, as
// (upper-cased name, name on disk), sorted. Links count: they are refused
// where they would be installed.
std::vector<std::pair<std::string, std::string>> WaitingNames(const platform::Folder& folder)
{
    const int folderFd = folder.Get();
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& name : ListFolderCleaning(folder)) {
        struct stat st {};
        if (name[0] == '.' || ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        names.emplace_back(platform::Utf8Upper(name), name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps a window responsive while an archive is extracted.
class EventPump : public ExtractObserver {
public:
    explicit EventPump(UserInterface& ui) : ui_(ui) {}
    void OnEntry(const std::string&, std::uint64_t, std::uint64_t) override { ui_.ProcessEvents(); }

private:
    UserInterface& ui_;
};

// What an archive may do in a site: never write into the backups or the
// waiting updates (those entries are skipped one by one and reported); its
// version.ini waits for the end of the run, when everything before it is in
// place; a file it replaces is backed up first.
class ArchiveRules : public ExtractGuard {
public:
    enum class Pass { AllButVersion, VersionOnly };
    ArchiveRules(RunContext& ctx, RunBackups& backups, const std::string& folder, const std::string& archive, Pass pass)
        : ctx_(ctx), backups_(backups), folder_(AddBackslash(folder)), relative_(SiteOf(ctx).Relative(folder_)),
          archive_(archive), pass_(pass)
    {}
    bool LeaveOut(const std::string& entry, const std::vector<std::string>& parts) override
    {
        const std::string path = SitePath(parts);
        const bool version = path == "BIN/VERSION.INI/";
        if (pass_ == Pass::VersionOnly)
            return !version;
        if (version) {
            heldVersion_ = true;
            return true;
        }
        if (Forbidden(path)) {
            ReportProblem(ctx_, ProblemKind::Permanent,
                          Format(Tr("%s: the entry %s was skipped; it would land among the backups or the waiting "
                                    "updates"),
                                 {archive_, entry}));
            return true;
        }
        return false;
    }
    bool HeldVersion() const { return heldVersion_; }
    void BeforeReplace(int folderFd, const std::string& name, const std::vector<std::string>& parts) override
    {
        std::string folder = folder_;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            folder += parts[i] + "/";
        backups_.BackupReplaced(folderFd, folder, name);
    }

private:
    std::string SitePath(const std::vector<std::string>& parts) const
    {
        std::string path = relative_;
        for (const auto& p : parts)
            path += p + "/";
        return platform::Utf8Upper(path);
    }
    static bool Forbidden(const std::string& path)
    {
        return path.rfind("BIN/BACKUP/", 0) == 0 || path.rfind("BIN/UPDATES/", 0) == 0;
    }
    RunContext& ctx_;
    RunBackups& backups_;
    std::string folder_, relative_, archive_;
    Pass pass_;
    bool heldVersion_ = false;
};

// Extracts one pass of an archive; true when it held back a version.ini.
bool ExtractPass(RunContext& ctx, RunBackups& backups, const std::string& folder, const std::string& fileName,
                 ArchiveRules::Pass pass);

// Plain files installed together, so that a run of many small files pays a
// few flushes per batch instead of several per file: each file's backup and
// new copy are written unflushed; then the backup records go to the index in
// one write, one flush per file system makes every copy durable, the backups
// take their names (folder synced), then the new files theirs, each folder is
// synced once, and only then are the waiting files erased. A crash at any
// point leaves every file old or new, its backup named before it was replaced.
class InstallBatch {
public:
    InstallBatch(RunBackups& backups, int updatesFd, std::string shownUpdates)
        : backups_(backups), updatesFd_(updatesFd), shownUpdates_(std::move(shownUpdates))
    {}
    InstallBatch(const InstallBatch&) = delete;
    InstallBatch& operator=(const InstallBatch&) = delete;
    ~InstallBatch() { backups_.DropStaged(); }

    // Whether the batch already installs this target (upper-cased folder + name).
    bool Holds(const std::string& key) const { return keys_.count(key) != 0; }

    // Backs up `dest` + `target` and stages the waiting update `onDisk` for it.
    void Add(const platform::SharedFolder& folder, const std::string& dest, const std::string& target,
             const std::string& onDisk, const std::string& key)
    {
        backups_.Stage(folder, dest, target);
        const std::string shown = shownUpdates_ + onDisk;
        StagedFile file = StageWaitingAt(updatesFd_, onDisk, folder, target, shown, dest + target);
        struct stat st {};
        if (file.Staged() && ::fstat(file.Fd(), &st) == 0)
            bytes_ += static_cast<std::uint64_t>(st.st_size);
        items_.push_back({std::move(file), onDisk, shown, dest + target});
        keys_.insert(key);
        if (items_.size() >= MaxFiles() || bytes_ >= kStagedBatchBytes)
            Flush();
    }

    // Puts everything staged in place; raises the first failure after the
    // files before it are installed.
    void Flush()
    {
        if (items_.empty())
            return;
        std::vector<Item> items;
        items.swap(items_);
        keys_.clear();
        bytes_ = 0;
        backups_.WriteStaged();
        // One flush per file system holds every copy, backups and new files alike.
        std::vector<dev_t> devices;
        const auto syncFs = [&](int folderFd, const Item* item) {
            struct stat st {};
            if (::fstat(folderFd, &st) != 0 || std::find(devices.begin(), devices.end(), st.st_dev) != devices.end())
                return;
            devices.push_back(st.st_dev);
            if (const int err = SyncFileSystem(folderFd); err != 0) {
                const int code = platform::WinErrorFromErrno(err);
                throw Error("CopyFileEx failed. Source=" + (item ? item->shownSource : std::string()) +
                                " Target=" + (item ? item->shownTarget : std::string()) + " Error=" + IntToText(code),
                            ErrorKind::FileSystem, err, code);
            }
        };
        if (backups_.HasStagedCopies())
            syncFs(backups_.Folder()->Get(), items.empty() ? nullptr : &items.front());
        for (const Item& item : items)
            if (item.file.Staged())
                syncFs(item.file.Folder()->Get(), &item);
        backups_.NameStaged();
        std::vector<std::pair<dev_t, ino_t>> seen;
        std::vector<int> folders;
        std::size_t done = 0;
        int failure = 0;
        for (; done < items.size(); ++done) {
            Item& item = items[done];
            if (!item.file.Staged())
                continue; // gone from the updates folder: nothing to install
            const platform::SharedFolder folder = item.file.Folder();
            if (const int err = item.file.Commit(); err != 0) {
                failure = err;
                break;
            }
            struct stat st {};
            if (::fstat(folder->Get(), &st) == 0 &&
                std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) == seen.end()) {
                seen.emplace_back(st.st_dev, st.st_ino);
                folders.push_back(folder->Get());
            }
        }
        // The new names are on the disk before the waiting files go.
        for (const int folder : folders)
            SyncFolder(folder);
        for (std::size_t i = 0; i < done; ++i)
            if (::unlinkat(updatesFd_, items[i].onDisk.c_str(), 0) == 0)
                FileStep();
        if (failure != 0) {
            const Item& item = items[done];
            const int code = platform::WinErrorFromErrno(failure, item.shownTarget);
            throw Error("CopyFileEx failed. Source=" + item.shownSource + " Target=" + item.shownTarget +
                            " Error=" + IntToText(code),
                        ErrorKind::FileSystem, failure, code);
        }
    }

    // After a failure: what was staged before it is still installed; a second
    // failure while doing so gives way to the first.
    void FlushQuietly() noexcept
    {
        try {
            Flush();
        } catch (...) {
            items_.clear();
            keys_.clear();
            bytes_ = 0;
            backups_.DropStaged();
        }
    }

private:
    // Each staged file holds a descriptor, and its backup copy another: a
    // quarter of what the process may open, at most 2048 files.
    static std::size_t MaxFiles()
    {
        static const std::size_t max = StagedBatchFiles(4, 2048);
        return max;
    }
    struct Item {
        StagedFile file;
        std::string onDisk, shownSource, shownTarget;
    };
    RunBackups& backups_;
    int updatesFd_;
    std::string shownUpdates_;
    std::vector<Item> items_;
    std::set<std::string> keys_;
    std::uint64_t bytes_ = 0;
};

enum class Outcome { Applied, Ignored, Failed, Unknown };

class Applier {
public:
    explicit Applier(RunContext& ctx) : ctx_(ctx), backups_(ctx), site_(SiteOf(ctx)) {}

    void Run()
    {
        try {
            RunAll();
        } catch (...) {
            if (batch_)
                batch_->FlushQuietly();
            throw;
        }
    }

private:
    void RunAll()
    {
        if (ctx_.Cancelled())
            return;
        updates_ = site_.Find(ctx_.inputs.UpdatesPath());
        struct stat st {};
        if (!updates_ || ::fstatat(updates_->Get(), "tnfiles.lst", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            throw Error(Tr("Could not locate the file: tnfiles.lst"), ErrorKind::FileSystem, ENOENT);
        const Manifest manifest = Manifest::LoadAt(updates_->Get(), "tnfiles.lst", ctx_.inputs.folders);
        // Every folder the run writes to is judged before anything changes.
        site_.Check(ctx_.inputs.BackupRoot());
        std::set<std::string> judged;
        for (const ManifestEntry& e : manifest.Entries()) {
            if (e.loginFile && ctx_.inputs.programFilesManaged)
                continue; // nothing is written there
            const std::string& folder = e.loginFile ? ctx_.inputs.folders.common : e.folder;
            if (!e.Empty() && !folder.empty() && judged.insert(folder).second)
                site_.Check(folder);
        }

        auto names = WaitingNames(*updates_);
        // Only files that the manifest names are applied and counted (not the
        // manifest itself), so "File n of m" keeps the total of the downloads.
        std::erase_if(names, [&](const auto& n) { return manifest.FindManifestEntry(n.first) < 0; });
        const int count = static_cast<int>(names.size());
        if (count == 0)
            return;
        // An archive among them needs libzip: a system without it stops the run
        // here, before anything changes, rather than after its first files.
        if (std::any_of(names.begin(), names.end(), [&](const auto& n) {
                return manifest.Entries()[static_cast<std::size_t>(manifest.FindManifestEntry(n.first))].IsArchive();
            }))
            (void)Zip();
        Status(ctx_, Tr("Applying updates"), 0, 0);

        batch_.emplace(backups_, updates_->Get(), ctx_.inputs.UpdatesPath());
        int versionIndex = -1, versionEntry = -1;
        for (int i = 0; i < count; ++i) {
            if (ctx_.Cancelled()) {
                batch_->Flush();
                return;
            }
            Progress(ctx_, static_cast<int>(std::nearbyint(i * 100.0 / count))); // halves to even
            const auto& [name, onDisk] = names[static_cast<std::size_t>(i)];
            const int e = manifest.FindManifestEntry(name);
            if (e < 0)
                continue;
            const ManifestEntry& entry = manifest.Entries()[static_cast<std::size_t>(e)];
            // The site is marked current last, once everything else is in place.
            if (platform::Utf8Upper(entry.targetName) == "VERSION.INI" &&
                platform::Utf8Upper(site_.Relative(entry.folder)) == "BIN/") {
                versionIndex = i;
                versionEntry = e;
                continue;
            }
            ApplyOne(name, onDisk, entry, i, count);
        }
        batch_->Flush();
        // Permanent refusals do not hold the site back; a file left for the
        // next run does, and keeps what carries the version waiting too.
        const bool complete = !ctx_.HasTransientProblems() && !ctx_.Cancelled();
        for (const HeldVersion& held : heldVersions_) {
            if (!complete)
                break;
            ExtractPass(ctx_, backups_, held.folder, held.target, ArchiveRules::Pass::VersionOnly);
            Erase(held.onDisk);
        }
        if (versionEntry >= 0 && complete) {
            Progress(ctx_, static_cast<int>(std::nearbyint(versionIndex * 100.0 / count)));
            const auto& [name, onDisk] = names[static_cast<std::size_t>(versionIndex)];
            ApplyOne(name, onDisk, manifest.Entries()[static_cast<std::size_t>(versionEntry)], versionIndex, count);
            batch_->Flush();
        }
        Progress(ctx_, 100);
        if (ctx_.services.reporter)
            ctx_.services.reporter->ClearFileCount();
    }

    Outcome ApplyOne(const std::string& name, const std::string& onDisk, const ManifestEntry& entry, int i, int count)
    {
        // Plain files wait in the batch; anything else sees them in place first.
        const bool plain = !entry.loginFile && !entry.IsArchive() && name != "QXSOFT._EXE";
        if (!plain)
            batch_->Flush();
        if (entry.loginFile && ctx_.inputs.programFilesManaged) {
            // Left by an earlier run: the package keeps the program's files now.
            Erase(onDisk);
            return Outcome::Applied;
        }
        const std::string dest = entry.loginFile ? AddBackslash(ctx_.inputs.folders.common) : entry.folder;
        const std::string update = ctx_.inputs.UpdatesPath() + onDisk;
        RecordNewFolders(ctx_, backups_, dest);
        // A folder that cannot be made shows as the copy's failure below.
        const platform::SharedFolder folder = site_.Make(dest);
        const int folderError = errno;
        if (folder)
            CleanOnce(dest, folder);
        const auto copyFailed = [&](const std::string& target) {
            const int code = platform::WinErrorFromErrno(folderError == ENOENT ? ENOTDIR : folderError);
            throw Error("CopyFileEx failed. Source=" + update + " Target=" + dest + target +
                            " Error=" + IntToText(code),
                        ErrorKind::FileSystem, folderError == ENOENT ? ENOTDIR : folderError, code);
        };

        if (name == "QXSOFT._EXE") {
            // The update agent replaces itself from this file; it is never run from here.
            Status(ctx_, Tr("Copying QXSOFT._EXE to QXSOFT.NEW"), i + 1, count);
            if (!folder)
                copyFailed("qxsoft.new");
            backups_.Backup(folder, dest, "qxsoft.new");
            SafeCopyAt(updates_->Get(), onDisk, folder, "qxsoft.new", CopyModes::ByContent, true, update,
                       dest + "qxsoft.new");
            Erase(onDisk);
            return Outcome::Applied;
        }

        const std::string target = folder ? folder->NameNoCase(entry.targetName) : entry.targetName;
        if (!entry.loginFile && folder) {
            while (FileInUseAt(folder->Get(), target)) {
                batch_->Flush(); // nothing waits on the user's answer
                switch (Ui(ctx_).AskAbortRetryIgnore(Tr("CopyFile Error"), name + Tr(" is in-use"))) {
                case AbortRetryIgnore::Abort: throw Error(name + Tr(" in-use.  User aborted"), ErrorKind::Cancelled);
                case AbortRetryIgnore::Retry: continue;
                case AbortRetryIgnore::Ignore:
                    // Stays waiting for a later run.
                    ReportProblem(ctx_, ProblemKind::Transient,
                                  Format(Tr("%s was in use and waits for the next run"), {name}));
                    return Outcome::Ignored;
                }
            }
        }
        backups_.EnsureFolder();
        if (entry.loginFile) {
            Status(ctx_, Format(Tr("Updating Login File: %s"), {name}), i + 1, count);
            int code = 0;
            if (!UpdateLoginFile(ctx_, backups_, onDisk, entry.targetName, &code)) {
                // Shown; the file stays waiting, and the site is still marked
                // current: the program's own files never hold a site back.
                const bool denied = code == platform::kAccessDenied;
                ReportProblem(ctx_, ProblemKind::Permanent,
                              Format(denied ? Tr("The login file %s could not be replaced: access denied")
                                            : Tr("The login file %s could not be replaced; it waits in bin/updates for "
                                                 "the next update"),
                                     {entry.targetName}));
                return Outcome::Failed;
            }
        } else {
            Status(ctx_, Format(Tr("Updating File: %s"), {name}), i + 1, count);
            if (!folder)
                copyFailed(target);
            if (plain) {
                const std::string key = platform::Utf8Upper(dest + target);
                if (batch_->Holds(key))
                    batch_->Flush(); // the second file for one target backs up the first
                batch_->Add(folder, dest, target, onDisk, key);
                return Outcome::Applied;
            }
            backups_.Backup(folder, dest, target);
            SafeCopyAt(updates_->Get(), onDisk, folder, target, CopyModes::ByContent, true, update, dest + target);
        }
        if (entry.IsArchive()) {
            BackUpArchiveTargets(ctx_, backups_, dest, target);
            if (ExtractPass(ctx_, backups_, dest, target, ArchiveRules::Pass::AllButVersion)) {
                // Stays waiting until its version.ini is in place.
                heldVersions_.push_back({dest, target, onDisk});
                return Outcome::Applied;
            }
        }
        Erase(onDisk);
        return Outcome::Applied;
    }

    void Erase(const std::string& onDisk)
    {
        if (::unlinkat(updates_->Get(), onDisk.c_str(), 0) == 0)
            FileStep();
    }

    // Removes what a killed run left half-written in a folder, once per run.
    void CleanOnce(const std::string& folder, const platform::SharedFolder& handle)
    {
        if (cleaned_.insert(platform::Utf8Upper(folder)).second)
            ListFolderCleaning(*handle);
    }

    struct HeldVersion {
        std::string folder, target, onDisk;
    };
    RunContext& ctx_;
    RunBackups backups_;
    SiteFolders& site_;
    platform::SharedFolder updates_;
    std::set<std::string> cleaned_;
    std::vector<HeldVersion> heldVersions_;
    std::optional<InstallBatch> batch_;
};

} // namespace

bool UpdateLoginFile(RunContext& ctx, RunBackups& backups, const std::string& name, const std::string& target,
                     int* failureCode)
{
    int unused = 0;
    int& failed = failureCode ? *failureCode : unused;
    SiteFolders& site = SiteOf(ctx);
    const std::string common = AddBackslash(ctx.inputs.folders.common);
    const platform::SharedFolder folder = site.Make(common);
    const platform::SharedFolder updates = site.Find(ctx.inputs.UpdatesPath());
    if (!folder || !updates) {
        failed = platform::LastWinError();
        ShowPlain(ctx, Tr("Overwrite update file: ") + target + " Errorcode=" + IntToText(failed));
        return false;
    }
    const std::string current = folder->NameNoCase(target);
    try {
        backups.Backup(folder, common, current);
    } catch (const Error& e) {
        if (e.Kind() != ErrorKind::FileSystem || e.WinCode() == 0)
            throw; // only a failed copy, which carries its Windows number, is told here
        failed = e.WinCode();
        ShowPlain(ctx, Tr("Backing up original file: ") + target + " Errorcode=" + IntToText(failed));
        return false;
    }
    // Only a file the downloader wrote is moved into the program folder, never a planted link.
    platform::UniqueFd fd(::openat(updates->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failed = platform::kAccessDenied;
        ShowPlain(ctx, Tr("Overwrite update file: ") + target + " Errorcode=" + IntToText(failed));
        return false;
    }
    SetModeByContent(fd.Get());
    FileStep();
    // The new program file is on the disk before its name is.
    ::fsync(fd.Get());
    fd.Reset();
    // A rename replaces even a running program at once; never a copy across disks.
    if (::renameat(updates->Get(), name.c_str(), folder->Get(), current.c_str()) != 0) {
        failed = platform::WinErrorFromErrno(errno, common + current);
        ShowPlain(ctx, Tr("Overwrite update file: ") + target + " Errorcode=" + IntToText(failed));
        return false;
    }
    FileStep();
    SyncFolder(folder->Get());
    return true;
}

void ExtractZipFile(RunContext& ctx, const std::string& folder, const std::string& fileName)
{
    RunBackups backups(ctx);
    ExtractZipFile(ctx, backups, folder, fileName);
}

void ExtractZipFile(RunContext& ctx, RunBackups& backups, const std::string& folder, const std::string& fileName)
{
    if (ExtractPass(ctx, backups, folder, fileName, ArchiveRules::Pass::AllButVersion))
        ExtractPass(ctx, backups, folder, fileName, ArchiveRules::Pass::VersionOnly);
}

namespace {

bool ExtractPass(RunContext& ctx, RunBackups& backups, const std::string& folder, const std::string& fileName,
                 ArchiveRules::Pass pass)
{
    Status(ctx, Tr("Extracting file...") + folder + fileName, 1, 1);
    const platform::SharedFolder handle = SiteOf(ctx).Find(folder);
    // The archive as installed: a link put in its place is not read. One that
    // cannot be opened fails the file, so the site is not marked current.
    platform::UniqueFd archive(
        handle ? ::openat(handle->Get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    const int openError = handle ? errno : ENOENT;
    struct stat st {};
    if (!archive || ::fstat(archive.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(Format(Tr("The archive %s could not be opened (%s)"),
                           {folder + fileName, std::strerror(archive ? EINVAL : openError)}),
                    ErrorKind::FileSystem, archive ? EINVAL : openError);
    UserInterface& ui = Ui(ctx);
    ui.SetBusyCursor(true);
    struct Restore {
        UserInterface& ui;
        ~Restore()
        {
            ui.HideStatus();
            ui.SetBusyCursor(false);
        }
    } restore{ui};
    EventPump pump(ui);
    ArchiveRules rules(ctx, backups, folder, fileName, pass);
    ExtractArchiveAt(std::move(archive), folder + fileName, handle->Get(), folder, &pump, &rules);
    return rules.HeldVersion();
}

} // namespace

void ApplyUpdates(RunContext& ctx) { Applier(ctx).Run(); }

} // namespace qx::update
