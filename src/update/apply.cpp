#include "update/apply.h"

#include "common/fileops.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/error.h"
#include "platform/folder_index.h"
#include "platform/unicode.h"
#include "platform/win_error.h"
#include "update/archive_backup.h"
#include "update/backup_index.h"
#include "update/file_steps.h"
#include "update/install_texts.h"
#include "update/path_check.h"
#include "update/safe_copy.h"
#include "update/staged_file.h"
#include "update/zip_extract.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <set>
#include <unistd.h>

namespace qx::update {

namespace {

UserInterface& Ui(const RunContext& ctx) { return ctx.ui ? *ctx.ui : UI(); }

void Status(const RunContext& ctx, const std::string& text, int index, int count)
{
    if (ctx.reporter)
        ctx.reporter->SetStatus(text, index, count);
}

void Progress(const RunContext& ctx, int percent)
{
    if (ctx.reporter)
        ctx.reporter->SetProgress(percent);
}

void ShowPlain(const RunContext& ctx, const std::string& text)
{
    Ui(ctx).ShowMessageBox(MessageBoxType::Plain, kApplicationTitle, text, MessageButtons::Ok);
}

// Removes exactly this file (no mask); a missing file counts as removed.
void EraseExact(const std::string& path)
{
    const std::string real = platform::ResolvePath(path);
    if (::unlink(real.c_str()) == 0)
        FileStep();
}

// Keeps a window responsive while an archive is extracted.
class EventPump : public ExtractObserver {
public:
    explicit EventPump(UserInterface& ui) : ui_(ui) {}
    void OnEntry(const std::string&, std::uint64_t, std::uint64_t) override { ui_.ProcessEvents(); }

private:
    UserInterface& ui_;
};

enum class Outcome { Applied, Ignored, Failed, Unknown };

class Applier {
public:
    explicit Applier(RunContext& ctx) : ctx_(ctx), backups_(ctx), guard_(ctx.folders) {}

    void Run()
    {
        if (ctx_.Cancelled())
            return;
        const std::string manifestFile = ctx_.updatesPath + "tnfiles.lst";
        if (!RegularFileExists(manifestFile))
            throw Error(Tr("Could not locate the file: tnfiles.lst"));
        const Manifest manifest = Manifest::Load(platform::ResolvePath(manifestFile), ctx_.folders);

        std::vector<std::string> names;
        ListFiles(ctx_.updatesPath, "*.*", false, names);
        const int count = static_cast<int>(names.size());
        if (count == 0)
            return;
        Status(ctx_, Tr("Applying updates"), 0, 0);

        const std::string versionFolder = RealLocation(AddBackslash(ctx_.binPath));
        int versionIndex = -1, versionEntry = -1;
        bool incomplete = false;
        for (int i = 0; i < count; ++i) {
            if (ctx_.Cancelled())
                return;
            Progress(ctx_, static_cast<int>(std::nearbyint(i * 100.0 / count))); // halves to even
            const std::string& name = names[static_cast<std::size_t>(i)];
            const int e = manifest.FindManifestEntry(name);
            if (e < 0)
                continue;
            const ManifestEntry& entry = manifest.Entries()[static_cast<std::size_t>(e)];
            // The site is marked current last, once everything else is in place.
            if (platform::Utf8Upper(entry.targetName) == "VERSION.INI" &&
                RealLocation(entry.folder) == versionFolder) {
                versionIndex = i;
                versionEntry = e;
                continue;
            }
            const Outcome outcome = ApplyOne(name, entry, i, count);
            if (outcome == Outcome::Ignored || outcome == Outcome::Failed)
                incomplete = true;
        }
        if (versionEntry >= 0 && !incomplete && !ctx_.Cancelled()) {
            Progress(ctx_, static_cast<int>(std::nearbyint(versionIndex * 100.0 / count)));
            ApplyOne(names[static_cast<std::size_t>(versionIndex)],
                     manifest.Entries()[static_cast<std::size_t>(versionEntry)], versionIndex, count);
        }
        Progress(ctx_, 100);
        if (ctx_.reporter)
            ctx_.reporter->ClearFileCount();
    }

private:
    Outcome ApplyOne(const std::string& name, const ManifestEntry& entry, int i, int count)
    {
        const std::string& dest = entry.folder;
        RecordNewFolders(ctx_, backups_, dest);
        MakeFolder(dest);
        // The folders were checked when the manifest was read; one swapped for
        // a link since then (by a user who can write to the site) is refused.
        if (guard_.Classify(dest) == FolderGuard::Place::Outside)
            throw Error(Format(Tr("%s would be written outside the installation's folders"), {name}));
        CleanOnce(entry.loginFile ? ctx_.folders.common : dest);
        const std::string update = ctx_.updatesPath + entry.name;

        if (name == "QXSOFT._EXE") {
            // The update agent replaces itself from this file; it is never run from here.
            Status(ctx_, Tr("Copying QXSOFT._EXE to QXSOFT.NEW"), i + 1, count);
            backups_.Backup(dest, "qxsoft.new");
            SafeCopyFile(update, dest + "qxsoft.new", CopyModes::ByContent);
            EraseExact(update);
            return Outcome::Applied;
        }

        const std::string& target = entry.targetName;
        if (!entry.loginFile) {
            while (FileInUse(dest + target)) {
                switch (Ui(ctx_).AskAbortRetryIgnore(Tr("CopyFile Error"), name + Tr(" is in-use"))) {
                case AbortRetryIgnore::Abort: throw Error(name + Tr(" in-use.  User aborted"));
                case AbortRetryIgnore::Retry: continue;
                case AbortRetryIgnore::Ignore: return Outcome::Ignored; // stays waiting for a later run
                }
            }
        }
        backups_.EnsureFolder();
        if (entry.loginFile) {
            Status(ctx_, Format(Tr("Updating Login File: %s"), {name}), i + 1, count);
            if (!UpdateLoginFile(ctx_, backups_, entry.name, target))
                return Outcome::Failed;
        } else {
            Status(ctx_, Format(Tr("Updating File: %s"), {name}), i + 1, count);
            backups_.Backup(dest, target);
            SafeCopyFile(update, dest + target, CopyModes::ByContent);
        }
        if (entry.IsArchive()) {
            BackUpArchiveTargets(ctx_, backups_, dest, target);
            ExtractZipFile(ctx_, dest, target);
        }
        EraseExact(update);
        return Outcome::Applied;
    }

    // Removes what a killed run left half-written in a folder, once per run.
    void CleanOnce(const std::string& folder)
    {
        const std::string real = platform::ResolvePath(RemoveBackslash(folder));
        if (!cleaned_.insert(real).second)
            return;
        if (const FolderHandle handle = OpenFolder(real))
            ListFolderCleaning(handle->Get());
    }

    RunContext& ctx_;
    RunBackups backups_;
    FolderGuard guard_;
    std::set<std::string> cleaned_;
};

} // namespace

bool UpdateLoginFile(RunContext& ctx, RunBackups& backups, const std::string& name, const std::string& target)
{
    const std::string common = AddBackslash(ctx.folders.common);
    try {
        backups.Backup(common, target);
    } catch (const CopyError& e) {
        ShowPlain(ctx, Tr("Backing up original file: ") + target + " Errorcode=" + IntToText(e.Code()));
        return false;
    }
    const std::string update = platform::ResolvePath(ctx.updatesPath + name);
    const std::string current = platform::ResolvePath(common + target);
    struct stat st {};
    if (::lstat(update.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only a file the downloader wrote is moved into the program folder, never a planted link.
        ShowPlain(ctx, Tr("Overwrite update file: ") + target + " Errorcode=" + IntToText(platform::kAccessDenied));
        return false;
    }
    SetModeByContent(update);
    FileStep();
    {
        // The new program file is on the disk before its name is.
        platform::UniqueFd fd(::open(update.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd)
            ::fsync(fd.Get());
    }
    // A rename replaces even a running program at once; never a copy across disks.
    if (::rename(update.c_str(), current.c_str()) != 0) {
        ShowPlain(ctx, Tr("Overwrite update file: ") + target + " Errorcode=" + IntToText(platform::LastWinError(current)));
        return false;
    }
    FileStep();
    if (FolderHandle folder = OpenFolder(common))
        SyncFolder(folder->Get());
    return true;
}

void ExtractZipFile(RunContext& ctx, const std::string& folder, const std::string& fileName)
{
    Status(ctx, Tr("Extracting file...") + folder + fileName, 1, 1);
    const std::string archive = folder + fileName;
    if (!RegularFileExists(archive))
        return;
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
    ExtractArchive(platform::ResolvePath(archive), platform::ResolvePath(folder), &pump);
}

void ApplyUpdates(RunContext& ctx) { Applier(ctx).Run(); }

} // namespace qx::update
