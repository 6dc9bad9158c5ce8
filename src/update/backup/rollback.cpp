/*
 * Undoes one update run from its backup folder and keeps what it displaces in a new run, so a
 * rollback can itself be rolled back. A request becomes a list of steps, from the run's index or,
 * for a run without one, from the names of its copies. Carrying it out has two phases named in a
 * journal: first the current files are copied and flushed, then the site is changed. The journal
 * is written before each phase and removed last, so an interrupted rollback is found and completed
 * by the next call.
 */
#include "update/backup/rollback.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/ini_file.h"
#include "platform/unicode.h"
#include "update/backup/backup_index.h"
#include "update/backup/backup_runs.h"
#include "update/backup/backups.h"
#include "update/backup/run_record.h"
#include "update/base/install_texts.h"
#include "update/site/staged_file.h"
#include "update/site/tree_owner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

std::string Why(int err) { return std::strerror(err); }

[[noreturn]] void Fail(const std::string& text, ErrorKind kind, int code = 0) { throw Error(text, kind, code); }

// Backups are restored into COMMON and the system folders, so only backups
// that nobody but root or the user rolling back could have written count: a
// site user could otherwise plant a run that overwrites the login program.
void RequireTrusted(const platform::SharedFolder& folder, const std::string& path)
{
    struct stat st {};
    if (::fstat(folder->Get(), &st) != 0)
        Fail(Format(Tr("The backup folder %s cannot be read (%s)"), {path, std::strerror(errno)}),
             ErrorKind::FileSystem, errno);
    // The mask covers write permission for group and others: mode 0755 passes, while 0775 and 0757
    // are refused even when the owner is right.
    const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!owner || (st.st_mode & 022) != 0)
        throw Error(Format(Tr("The backups in %s could have been changed by another user; "
                              "they are not restored."),
                           {path}),
                    ErrorKind::Refused);
}

// The folders below one handle, each walked once while the rollback lasts.
// A bounded number is held: descriptors are few.
class HeldFolders {
public:
    // `syncMade` false: folders made are flushed later with the whole file system.
    explicit HeldFolders(platform::SharedFolder top = {}, bool syncMade = true)
        : top_(std::move(top)), syncMade_(syncMade)
    {}
    const platform::SharedFolder& Top() const { return top_; }
    platform::SharedFolder Get(const std::string& relative, bool create,
                               const std::function<void(const std::string&)>& beforeMake = {})
    {
        // An empty path means the top itself. With no top the result is an empty handle, so
        // callers need just one check.
        if (relative.empty() || !top_)
            return top_;
        // On a hit the folder exists already, so `beforeMake` is not called; it concerns only
        // folders made by the call below.
        if (const auto it = held_.find(relative); it != held_.end())
            return it->second;
        platform::SharedFolder handle =
            platform::OpenShared(top_, relative, platform::LinkPolicy::NeverFollow, create, beforeMake, syncMade_);
        if (handle) {
            // Everything is dropped at once when 256 are held, instead of tracking age. Handles
            // that callers still hold stay open, because ownership is shared, and later calls open
            // the rest again.
            if (held_.size() >= kMaxHeld)
                held_.clear();
            held_.emplace(relative, handle);
        }
        return handle;
    }

private:
    static constexpr std::size_t kMaxHeld = 256;
    platform::SharedFolder top_;
    bool syncMade_ = true;
    std::map<std::string, platform::SharedFolder> held_;
};

// The folders of the site, opened once.
class Places {
public:
    Places(const InstallFolders& folders, std::string command) : folders_(folders), command_(std::move(command)) {}

    const std::string& Folder(const std::string& base) const
    {
        // Every base other than these three, "ROOT" among them, means the site root.
        return base == "COMMON"    ? folders_.common
               : base == "WINDOWS" ? folders_.windows
               : base == "SYSTEM"  ? folders_.system
                                   : folders_.root;
    }
    platform::SharedFolder Top(const std::string& base) { return Tree(base).Top(); }
    std::string Path(const std::string& place) const
    {
        std::string base, relative;
        SplitPlace(place, base, relative);
        return AddBackslash(Folder(base)) + relative;
    }
    // The folder that holds a place, and its last name. Empty handle when missing.
    platform::SharedFolder Parent(const std::string& place, std::string& leaf, bool create,
                                  const std::function<void(const std::string&)>& beforeMake = {})
    {
        std::string base, relative;
        if (!SplitPlace(place, base, relative))
            return {};
        // For "ROOT/bin/a.exe" the base is "ROOT", `leaf` becomes "a.exe" and the folder to open
        // is "bin". For "ROOT/a.exe" the folder is empty and the top is returned.
        const auto slash = relative.rfind('/');
        leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
        // Folders made on the site are flushed with the restored files.
        return Tree(base).Get(folder, create,
                              beforeMake ? [&](const std::string& made) { beforeMake(base + "/" + made); }
                                         : std::function<void(const std::string&)>());
    }

    // Removes what a killed rollback left half-written in a folder, once per
    // folder. Returns the folder's device.
    dev_t Clean(const platform::SharedFolder& folder)
    {
        struct stat st {};
        if (!folder || ::fstat(folder->Get(), &st) != 0)
            return 0;
        // Keyed by device and inode, so a folder reached through several paths or handles is still
        // cleaned once.
        if (cleaned_.emplace(st.st_dev, st.st_ino).second)
            ListFolderCleaning(*folder);
        return st.st_dev;
    }

private:
    HeldFolders& Tree(const std::string& base)
    {
        // Each base is opened on first use and kept, even when opening gave no handle, so one
        // rollback sees the same trees throughout.
        auto it = trees_.find(base);
        if (it == trees_.end())
            it = trees_
                     .emplace(
                         base,
                         HeldFolders(OpenOwnedFolder(RemoveBackslash(Folder(base)), TreeWalk::Strict, command_), false))
                     .first;
        return it->second;
    }

    InstallFolders folders_;
    std::string command_;
    std::map<std::string, HeldFolders> trees_;
    std::set<std::pair<dev_t, ino_t>> cleaned_;
};

// `run` is the run being undone, `newRun` the one that receives the displaced files. `phase` is
// "backup" while those files are being copied and "restore" once the site may be changed.
struct Journal {
    std::string run, newRun, phase;
};

bool ReadJournal(const platform::SharedFolder& backupRoot, Journal& j)
{
    // False means that no journal could be read, and the caller then starts a fresh rollback.
    std::string text;
    if (!backupRoot || !backupRoot->ReadWhole(kRollbackJournalName, text))
        return false;
    j.run = platform::FindProfileValue(text, "Rollback", "Run").value_or("");
    j.newRun = platform::FindProfileValue(text, "Rollback", "NewRun").value_or("");
    j.phase = platform::FindProfileValue(text, "Rollback", "Phase").value_or("");
    long days = 0;
    // Both names are later opened as folders below the backup root, so each must have the form of
    // a run name. The phase is not checked: anything but "restore" repeats the copying phase.
    if (!BackupFolderDate(j.run, days) || !BackupFolderDate(j.newRun, days))
        Fail(Format(Tr("The rollback journal %s is damaged; remove it to start over."), {kRollbackJournalName}),
             ErrorKind::Format);
    return true;
}

void WriteJournal(const platform::SharedFolder& backupRoot, const Journal& j)
{
    // ReadJournal looks up these same section and key names, so the two functions have to change
    // together. The whole text is replaced each time; a phase change is not appended.
    const std::string text = "[Rollback]\nRun=" + j.run + "\nNewRun=" + j.newRun + "\nPhase=" + j.phase + "\n";
    if (const int err = backupRoot->ReplaceWhole(kRollbackJournalName, text); err != 0)
        Fail(Format(Tr("Unable to write the rollback journal: %s"), {Why(err)}), ErrorKind::FileSystem, err);
}

// A fresh run name for now, after every existing one.
std::string NewRunName(const platform::SharedFolder& backupRoot)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // The text is 13 characters plus the terminator, as in "240105_101500", so it fits. It has to
    // stay in the form that BackupFolderDate accepts, or the journal naming it would be called
    // damaged on resume.
    char base[16];
    std::strftime(base, sizeof base, "%y%m%d_%H%M%S", &tm);
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? base : std::string(base) + "_" + std::to_string(n);
        // Compared without regard to case and against every kind of entry. If "240105_101500" is
        // there, the next try is "240105_101500_2".
        if (backupRoot->FindNoCase(name).empty())
            return name;
    }
    Fail(Tr("Unable to name a new backup run"), ErrorKind::FileSystem, EEXIST);
}

// Tells runs worth undoing from empty folders when no run was asked for.
bool HasContent(const BackupRunInfo& run) { return !run.records.empty() || !run.files.empty(); }

// Runs made before runs kept an index: a copy in a subfolder names its place;
// one at the top is matched by name with the files on the site, and used only
// when exactly one file of that name is found.
class Finder {
public:
    explicit Finder(Places& places) : places_(places) {}

    std::vector<std::string> Candidates(const std::string& name)
    {
        // The scan is put off until a copy at the top of the run needs it, then serves every later
        // name. COMMON is read at its top level only, the site root down to 32 levels.
        if (!scanned_) {
            Scan("COMMON", "", 1);
            Scan("ROOT", "", 32);
            scanned_ = true;
        }
        const auto it = byName_.find(platform::Utf8Upper(name));
        return it == byName_.end() ? std::vector<std::string>() : it->second;
    }

private:
    void Scan(const std::string& base, const std::string& relative, int depth)
    {
        const platform::SharedFolder folder =
            relative.empty()
                ? places_.Top(base)
                : platform::OpenShared(places_.Top(base), relative, platform::LinkPolicy::NeverFollow, false);
        if (!folder)
            return;
        for (const auto& name : folder->Names()) {
            const std::string path = relative + name;
            // The backup and update folders are left out since the copies in them carry the same
            // names as the installed files and would make nearly every match ambiguous.
            const auto kind = folder->KindOf(name);
            if (kind == platform::EntryKind::File)
                byName_[platform::Utf8Upper(name)].push_back(base + "/" + path);
            else if (kind == platform::EntryKind::Folder && depth > 1 &&
                     !(base == "ROOT" &&
                       (platform::Utf8Upper(path) == "BIN/BACKUP" || platform::Utf8Upper(path) == "BIN/UPDATES")))
                Scan(base, path + "/", depth - 1);
        }
    }
    Places& places_;
    bool scanned_ = false;
    std::map<std::string, std::vector<std::string>> byName_;
};

void PlanFromIndex(const BackupRunInfo& run, Places& places, RollbackPlan& plan)
{
    std::set<std::string> seen;
    std::vector<std::string> folders;
    // The copies really present in the run folder, used below to tell a finished backup from one
    // that was only recorded.
    const std::set<std::string> copies(run.files.begin(), run.files.end());
    for (const auto& r : run.records) {
        if (r.kind == BackupRecord::Kind::FolderMade) {
            folders.push_back(r.place);
            continue;
        }
        // The place is marked before the checks that follow, so when its first record is turned
        // down, a later record for it is not used instead.
        if (!seen.insert(r.place).second)
            continue; // the first record holds the state before the run
        if (!BackupFitsPlace(r)) {
            plan.notes.push_back(
                Format(Tr("%s: not restored, its backup copy %s was made for another place"), {r.place, r.backup}));
            continue;
        }
        RollbackStep step;
        step.place = r.place;
        step.path = places.Path(r.place);
        if (r.kind == BackupRecord::Kind::Added) {
            step.action = RollbackStep::Action::Remove;
        } else if (copies.count(r.backup)) {
            step.action = RollbackStep::Action::Restore;
            step.backup = r.backup;
        } else {
            // Recorded, but the run ended before the copy: the file was never replaced.
            continue;
        }
        plan.steps.push_back(std::move(step));
    }
    // Folders were recorded as they were made, parents first, so they are removed in reverse: with
    // "ROOT/a" and "ROOT/a/b" recorded, "ROOT/a/b" goes first. They come after all file steps
    // because a folder can go only once it is empty.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        RollbackStep step;
        step.action = RollbackStep::Action::RemoveFolder;
        step.place = *it;
        step.path = places.Path(*it);
        plan.steps.push_back(std::move(step));
    }
}

void PlanWithoutIndex(const BackupRunInfo& run, Places& places, RollbackPlan& plan)
{
    Finder finder(places);
    for (const auto& file : run.files) {
        std::string place;
        const auto slash = file.find('/');
        if (slash == std::string::npos) {
            const auto found = finder.Candidates(file);
            // A wrong guess would overwrite an unrelated file, so with no match or with two the
            // copy is skipped and a note says why.
            if (found.size() != 1) {
                plan.notes.push_back(Format(found.empty()
                                                ? Tr("%s: not restored, no file of that name is on the site")
                                                : Tr("%s: not restored, several files of that name are on the site"),
                                            {file}));
                continue;
            }
            place = found.front();
        } else {
            const std::string first = file.substr(0, slash);
            // "COMMON/x.dll" already names its base and is used as it is; "bin/x.dll" becomes
            // "ROOT/bin/x.dll".
            place = first == "COMMON" || first == "WINDOWS" || first == "SYSTEM" ? file : "ROOT/" + file;
        }
        RollbackStep step;
        step.action = RollbackStep::Action::Restore;
        step.place = place;
        step.backup = file;
        step.path = places.Path(place);
        plan.steps.push_back(std::move(step));
    }
    plan.notes.push_back(Tr("This run was made before backup runs kept an index: the files it added stay."));
}

// What planning finds out and the rollback itself needs again: the open backup root, the run as
// read, and the journal, which holds values only when `resumed` is true.
struct Context {
    platform::SharedFolder backupRoot;
    BackupRunInfo run;
    Journal journal;
    bool resumed = false;
};

RollbackPlan Plan(const RollbackRequest& request, Places& places, Context& c)
{
    const platform::SharedFolder root = places.Top("ROOT");
    if (!root)
        Fail(Format(Tr("The site folder %s cannot be opened (%s)"), {request.folders.root, Why(errno)}),
             ErrorKind::FileSystem, errno);
    c.backupRoot = platform::OpenShared(root, "bin/backup", platform::LinkPolicy::NeverFollow, false);
    if (!c.backupRoot)
        Fail(Format(Tr("The site %s has no backups."), {request.folders.root}), ErrorKind::Input);
    const std::string backupPath = AddBackslash(request.folders.root) + "bin/backup/";
    // Comes before the journal and the runs are read, since both decide what is written to the
    // site.
    RequireTrusted(c.backupRoot, backupPath);
    c.resumed = ReadJournal(c.backupRoot, c.journal);
    std::string wanted = request.run;
    // An open journal decides which run is used. A request without a name continues it, a request
    // for the same run does too, and one for another run is refused, because the site may be half
    // restored.
    if (c.resumed) {
        if (!wanted.empty() && wanted != c.journal.run)
            Fail(Format(Tr("The rollback of %s was interrupted; complete it first (run the command with --run %s)."),
                        {c.journal.run, c.journal.run}),
                 ErrorKind::Refused);
        wanted = c.journal.run;
    }
    if (wanted.empty()) {
        const auto runs = ListBackupRuns(c.backupRoot);
        // The list is oldest first, so walking it backwards finds the newest run. Runs without
        // records and copies are passed over; a run asked for by name is taken even when empty.
        for (auto it = runs.rbegin(); it != runs.rend(); ++it)
            if (HasContent(*it)) {
                c.run = *it;
                break;
            }
        if (c.run.name.empty())
            Fail(Format(Tr("The site %s has no backups."), {request.folders.root}), ErrorKind::Input);
    } else if (!ReadBackupRun(c.backupRoot, wanted, c.run)) {
        Fail(
            Format(Tr("There is no backup run %s in %s"), {wanted, AddBackslash(request.folders.root) + "bin/backup/"}),
            ErrorKind::Input);
    }
    // The run's folder gets the same check as the backup root, because the modes of the root do
    // not tell who may write inside the run.
    if (const platform::SharedFolder run =
            platform::OpenShared(c.backupRoot, c.run.name, platform::LinkPolicy::NeverFollow, false))
        RequireTrusted(run, backupPath + c.run.name + "/");
    else
        Fail(Format(Tr("There is no backup run %s in %s"), {c.run.name, backupPath}), ErrorKind::Input);
    RollbackPlan plan;
    plan.run = c.run.name;
    plan.resumed = c.resumed;
    // Empty for a fresh rollback: the name is picked only when the work starts, so a dry run or a
    // mere plan does not show one.
    plan.newRun = c.resumed ? c.journal.newRun : "";
    if (c.run.indexed)
        PlanFromIndex(c.run, places, plan);
    else
        PlanWithoutIndex(c.run, places, plan);
    return plan;
}

// Keeps what the rollback replaces in its own backup run.
class NewRun {
public:
    NewRun(const platform::SharedFolder& backupRoot, const std::string& name) : name_(name)
    {
        if (const int err = backupRoot->MakeFolder(name); err != 0)
            Fail(Format(Tr("Unable to create directory: %s"), {name}) + " (" + Why(err) + ")", ErrorKind::FileSystem,
                 err);
        folder_ = platform::OpenShared(backupRoot, name, platform::LinkPolicy::NeverFollow, false);
        if (!folder_)
            Fail(Format(Tr("Unable to create directory: %s"), {name}) + " (" + Why(errno) + ")", ErrorKind::FileSystem,
                 errno);
        // Subfolders made for copies are not synced one by one; KeepCurrent flushes the whole file
        // system after the last copy.
        folders_ = HeldFolders(folder_, false);
        std::string text;
        // When a rollback is resumed, this brings back the records already written, so that Find
        // knows the folders noted before the interruption.
        if (folder_->ReadWhole(kBackupIndexName, text))
            for (const auto& r : ParseBackupIndex(text))
                records_.emplace(r.place, r);
    }
    const platform::SharedFolder& Handle() const { return folder_; }
    // One record, synced before the change it names.
    void Record(const BackupRecord& r)
    {
        // Used while the site is being changed, when the common flush of KeepCurrent is already
        // over, so each record has to reach the disk by itself.
        if (const int err = folder_->AppendLine(kBackupIndexName, FormatBackupRecord(r), kTornRecordMark); err != 0)
            Fail(Format(Tr("Unable to write the backup index in %s"), {name_}) + " (" + Why(err) + ")",
                 ErrorKind::FileSystem, err);
        records_.emplace(r.place, r);
    }
    // The whole index at once, not flushed: it is flushed with the copies it names.
    void WriteIndex(const std::vector<BackupRecord>& records)
    {
        std::string text;
        for (const auto& r : records)
            text += FormatBackupRecord(r) + "\n";
        if (const int err = folder_->WriteUnsynced(kBackupIndexName, text); err != 0)
            Fail(Format(Tr("Unable to write the backup index in %s"), {name_}) + " (" + Why(err) + ")",
                 ErrorKind::FileSystem, err);
        // Brings the copy in memory in line with the file just written, dropping what an
        // interrupted attempt had left in it.
        records_.clear();
        for (const auto& r : records)
            records_.emplace(r.place, r);
    }
    const BackupRecord* Find(const std::string& place) const
    {
        // Several records can share a place, and which of them is returned is not fixed. Use the
        // result to learn whether the place is recorded, not to read its state.
        const auto it = records_.find(place);
        return it == records_.end() ? nullptr : &it->second;
    }
    platform::SharedFolder Folder(const std::string& backup, std::string& leaf, bool create)
    {
        // "ROOT/bin/a.exe" gives the leaf "a.exe" in the folder "ROOT/bin" of the new run; without
        // a slash the copy lies in the run folder itself.
        const auto slash = backup.rfind('/');
        leaf = backup.substr(slash == std::string::npos ? 0 : slash + 1);
        return folders_.Get(slash == std::string::npos ? "" : backup.substr(0, slash), create);
    }

private:
    std::string name_;
    platform::SharedFolder folder_;
    HeldFolders folders_;
    std::multimap<std::string, BackupRecord> records_;
};

// Keeps in the new run what the rollback is about to replace or remove, then
// flushes the copies and their index with one flush of the file system. The
// site is not touched before the journal says this is done, so after a crash
// this phase runs again from the start and writes everything anew.
void KeepCurrent(const std::vector<RollbackStep>& steps, Places& places, NewRun& kept)
{
    std::vector<BackupRecord> records;
    std::set<std::string> recorded;
    for (const auto& step : steps) {
        // Folder steps have nothing to copy, as only an empty folder is removed. A place that
        // occurs twice is kept once, since both steps would find the same file now.
        if (step.action == RollbackStep::Action::RemoveFolder || !recorded.insert(step.place).second)
            continue;
        std::string leaf;
        const platform::SharedFolder parent = places.Parent(step.place, leaf, false);
        // ENOENT means that the folder is not there, and so neither is the file. Any other error
        // could hide a file that would then be replaced without a copy, so it stops the rollback
        // while the site is untouched.
        if (!parent && errno != ENOENT)
            Fail(Format(Tr("%s cannot be reached (%s); nothing was changed on the site."), {step.path, Why(errno)}),
                 ErrorKind::FileSystem, errno);
        // The name as recorded first; another spelling only when it is missing.
        std::string name = leaf;
        auto kind = parent ? parent->KindOf(name) : platform::EntryKind::Missing;
        if (parent && kind == platform::EntryKind::Missing) {
            name = parent->FindNoCase(leaf);
            kind = name.empty() ? platform::EntryKind::Missing : parent->KindOf(name);
        }
        if (kind == platform::EntryKind::Missing) {
            // Restoring will create this file, so the new run records it as added, and undoing the
            // rollback removes it again. For a file to be removed that is already gone there is
            // nothing to undo.
            if (step.action == RollbackStep::Action::Restore)
                records.push_back({BackupRecord::Kind::Added, step.place, {}});
            continue;
        }
        // Links and folders end the rollback here, before the first change, rather than halfway
        // through the restore.
        if (kind != platform::EntryKind::File)
            Fail(Format(Tr("%s is not a plain file; nothing was changed on the site."), {step.path}),
                 ErrorKind::Refused);
        // The copy's path in the new run is the place itself, base included, as "ROOT/bin/a.exe".
        // Places are distinct here, so copies cannot collide and need no numbering.
        BackupRecord r{BackupRecord::Kind::Replaced, step.place, step.place};
        std::string copyLeaf;
        const platform::SharedFolder into = kept.Folder(r.backup, copyLeaf, true);
        if (!into)
            Fail(Format(Tr("Unable to create directory: %s"), {r.backup}) + " (" + Why(errno) + ")",
                 ErrorKind::FileSystem, errno);
        if (const int err = parent->CopyUnsynced(name, *into, copyLeaf); err != 0)
            Fail(Format(Tr("Unable to back up %s (%s)"), {step.path, Why(err)}), ErrorKind::FileSystem, err);
        records.push_back(std::move(r));
    }
    // The index is written after the last copy, but neither counts until the flush below succeeds;
    // the caller moves the journal to "restore" only after that.
    kept.WriteIndex(records);
    if (const int err = SyncFileSystem(kept.Handle()->Get()); err != 0)
        Fail(Format(Tr("Unable to flush the backups of this rollback to the disk (%s)"), {Why(err)}),
             ErrorKind::FileSystem, err);
}

// What the restore changes on the site, flushed in batches: restored files
// are written and parked, flushed with one flush of their file system, then
// put in place together; removals are flushed by the final flush of every
// file system touched, which comes before the journal goes.
class Restorer {
public:
    explicit Restorer(const std::function<void(const std::string&)>& say) : say_(say) {}

    void Add(StagedFile file, dev_t device, std::string done, std::uint64_t bytes)
    {
        // The file is written but not yet in place. Its message waits with it, so a line such as
        // "restore ..." is said only when it has become true.
        items_.push_back(Item{std::move(file), device, std::move(done)});
        bytes_ += bytes;
        if (items_.size() >= MaxFiles() || bytes_ >= kStagedBatchBytes)
            Flush();
    }

    void Touched(const platform::SharedFolder& folder, dev_t device)
    {
        // One folder per device is enough, because the final flush works on the whole file system
        // that the handle belongs to.
        if (!touched_.count(device))
            touched_.emplace(device, folder);
    }

    void Flush()
    {
        // All file systems involved are flushed before the first file is put in place, so a crash
        // cannot leave a restored name with content that never reached the disk. The map remembers
        // where that flush failed.
        std::map<dev_t, bool> synced;
        for (auto& item : items_)
            if (!synced.count(item.device))
                synced[item.device] = SyncFileSystem(item.file.Folder()->Get()) == 0;
        for (auto& item : items_) {
            // No flush for the whole file system: this file alone.
            if (!synced[item.device] && ::fsync(item.file.Fd()) != 0)
                Fail(Format(Tr("Unable to restore %s (%s)"), {item.done, Why(errno)}), ErrorKind::FileSystem, errno);
            if (const int err = item.file.Commit(); err != 0)
                Fail(Format(Tr("Unable to restore %s (%s)"), {item.done, Why(err)}), ErrorKind::FileSystem, err);
            say_(item.done);
        }
        items_.clear();
        bytes_ = 0;
    }

    // Everything in place and flushed.
    void Finish()
    {
        // Files still waiting go in place first; the loop then flushes their new names together
        // with the removals. Only after this may the journal be removed.
        Flush();
        for (const auto& [device, folder] : touched_)
            if (const int err = SyncFileSystem(folder->Get()); err != 0)
                Fail(Format(Tr("Unable to flush the changes of this rollback to the disk (%s)"), {Why(err)}),
                     ErrorKind::FileSystem, err);
    }

private:
    // Each waiting file holds its descriptor (and its lock): half of what the
    // process may open, at most 4096.
    static std::size_t MaxFiles()
    {
        static const std::size_t max = StagedBatchFiles(2, 4096);
        return max;
    }
    struct Item {
        StagedFile file;
        dev_t device;
        std::string done; // the line to say once it is in place
    };
    // Kept by reference, so the function passed to the constructor has to outlive this object.
    const std::function<void(const std::string&)>& say_;
    std::vector<Item> items_;
    std::uint64_t bytes_ = 0;
    std::map<dev_t, platform::SharedFolder> touched_;
};

std::string Describe(const RollbackStep& step, const std::string& run);

// Carries out one step. A restored file is handed to the Restorer, which reports it once it is in
// place, so that case returns early; the two removal cases leave the switch and are reported at
// the end. Steps may run again after an interruption, so a file or folder that is already gone is
// not an error.
void Apply(const RollbackStep& step, const std::string& run, Places& places, HeldFolders& source, NewRun& kept,
           Restorer& restorer, const std::function<void(const std::string&)>& say, std::vector<std::string>& notes)
{
    std::string leaf;
    switch (step.action) {
    case RollbackStep::Action::Restore: {
        std::string sourceLeaf;
        const auto slash = step.backup.rfind('/');
        sourceLeaf = step.backup.substr(slash == std::string::npos ? 0 : slash + 1);
        const platform::SharedFolder from =
            source.Get(slash == std::string::npos ? "" : step.backup.substr(0, slash), false);
        // The record is synced before the folder is made, so undoing this rollback can remove the
        // folder. The check keeps a resumed rollback from recording the same folder twice.
        const platform::SharedFolder parent = places.Parent(step.place, leaf, true, [&](const std::string& made) {
            if (!kept.Find(made))
                kept.Record({BackupRecord::Kind::FolderMade, made, {}});
        });
        if (!parent)
            Fail(Format(Tr("Unable to restore %s (%s)"), {step.path, Why(errno)}), ErrorKind::FileSystem, errno);
        const dev_t device = places.Clean(parent);
        // A file present under another spelling is replaced under that name: restoring "setup.ini"
        // over "Setup.INI" must not leave two files side by side.
        std::string name = parent->FindNoCase(leaf);
        if (name.empty())
            name = leaf;
        StagedFile file;
        std::uint64_t bytes = 0;
        const int err = from ? StageCopy(*from, sourceLeaf, parent, name, file, &bytes) : errno;
        if (err != 0)
            Fail(Format(Tr("Unable to restore %s (%s)"), {step.path, Why(err)}), ErrorKind::FileSystem, err);
        // Noted so that Finish flushes this file system once more after the file has been put in
        // place.
        restorer.Touched(parent, device);
        restorer.Add(std::move(file), device, Describe(step, run), bytes);
        return;
    }
    case RollbackStep::Action::Remove: {
        const platform::SharedFolder parent = places.Parent(step.place, leaf, false);
        if (!parent)
            break; // its folder is gone, and the file with it
        const dev_t device = places.Clean(parent);
        const std::string name = parent->FindNoCase(leaf);
        if (name.empty())
            break;
        // A folder that has taken the name since is not what the run added, so it stays and a note
        // tells the user.
        if (parent->KindOf(name) == platform::EntryKind::Folder) {
            notes.push_back(Format(Tr("%s: kept, a folder stands there now"), {step.path}));
            break;
        }
        if (const int err = parent->RemoveFile(name, false); err != 0)
            Fail(Format(Tr("Unable to remove %s (%s)"), {step.path, Why(err)}), ErrorKind::FileSystem, err);
        // The removal has not been flushed yet; noting the folder lets the final flush cover it
        // before the journal goes.
        restorer.Touched(parent, device);
        break;
    }
    case RollbackStep::Action::RemoveFolder: {
        // Restored files waiting in a folder would keep it from going.
        restorer.Flush();
        const platform::SharedFolder parent = places.Parent(step.place, leaf, false);
        if (!parent)
            break;
        const std::string name = parent->FindNoCase(leaf);
        // A file or link standing where the folder was is left alone.
        if (name.empty() || parent->KindOf(name) != platform::EntryKind::Folder)
            break;
        // ENOTEMPTY is an expected outcome, not a failure: the folder stays with the files in it,
        // and the rollback goes on.
        if (const int err = parent->RemoveFolder(name, false); err == ENOTEMPTY)
            notes.push_back(Format(Tr("%s: folder kept, it holds files the run did not add"), {step.path}));
        else if (err != 0)
            Fail(Format(Tr("Unable to remove %s (%s)"), {step.path, Why(err)}), ErrorKind::FileSystem, err);
        else
            restorer.Touched(parent, places.Clean(parent));
        break;
    }
    }
    say(Describe(step, run));
}

std::string Describe(const RollbackStep& step, const std::string& run)
{
    // The same words serve the dry run, with "would " in front, and the real one, so both lists
    // can be compared line by line.
    switch (step.action) {
    case RollbackStep::Action::Restore: return "restore " + step.path + " from " + run + "/" + step.backup;
    case RollbackStep::Action::Remove: return "remove " + step.path;
    case RollbackStep::Action::RemoveFolder: return "remove folder " + step.path + " (when empty)";
    }
    return {};
}

} // namespace

// Only the planning half: no journal, new run or run record is written. An interrupted rollback
// shows up as `resumed`, with the name of its new run.
RollbackPlan PlanRollback(const RollbackRequest& request)
{
    Places places(request.folders, request.command);
    Context c;
    return Plan(request, places, c);
}

RollbackPlan RunRollback(const RollbackRequest& request, const std::function<void(const std::string&)>& say)
{
    Places places(request.folders, request.command);
    Context c;
    // Outside the try block, so a request that cannot be planned throws without leaving a run
    // record.
    RollbackPlan plan = Plan(request, places, c);
    const std::string started = LocalTimeText();
    // Returns before the journal is written and before anything on the site changes.
    if (request.dryRun) {
        if (plan.resumed)
            say("would complete the interrupted rollback of " + plan.run);
        for (const auto& step : plan.steps)
            say("would " + Describe(step, plan.run));
        return plan;
    }
    RunRecord record;
    record.kind = "rollback";
    record.started = started;
    record.restored = plan.run;
    try {
        Journal& j = c.journal;
        if (!c.resumed) {
            // The journal names the new run before it exists: an interrupted
            // rollback never leaves a run that a later one could take for its own.
            j = {plan.run, NewRunName(c.backupRoot), "backup"};
            WriteJournal(c.backupRoot, j);
        } else {
            say("completing the interrupted rollback of " + plan.run);
        }
        plan.newRun = j.newRun;
        record.backupRun = j.newRun;
        places.Clean(c.backupRoot);
        NewRun kept(c.backupRoot, j.newRun);
        // A rollback resumed in the "restore" phase must not copy again: the site may be partly
        // restored, and the copies of the files as they were would be overwritten with restored
        // ones.
        if (j.phase != "restore") {
            KeepCurrent(plan.steps, places, kept);
            j.phase = "restore";
            WriteJournal(c.backupRoot, j);
        }
        HeldFolders source(platform::OpenShared(c.backupRoot, plan.run, platform::LinkPolicy::NeverFollow, false));
        if (!source.Top())
            Fail(Format(Tr("There is no backup run %s"), {plan.run}), ErrorKind::Input);
        Restorer restorer(say);
        // On resume the steps start from the first one again instead of where they stopped; the
        // copies in the old run are still there, so restoring a file twice gives the same result.
        for (const auto& step : plan.steps)
            Apply(step, plan.run, places, source, kept, restorer, say, plan.notes);
        restorer.Finish();
        // Recorded before the journal goes: once it is gone, the rollback is complete in every respect.
        record.outcome = "OK";
        record.ended = LocalTimeText();
        SaveRunRecord(request.folders.root, record);
        if (const int err = c.backupRoot->RemoveFile(kRollbackJournalName); err != 0)
            Fail(Format(Tr("Unable to remove the rollback journal (%s)"), {Why(err)}), ErrorKind::FileSystem, err);
    } catch (const std::exception& e) {
        // The journal is not removed here, so if it was already written, the next call finds it
        // and completes this rollback. The error goes on to the caller after the failure is
        // recorded.
        record.outcome = "Failed";
        record.message = e.what();
        record.ended = LocalTimeText();
        SaveRunRecord(request.folders.root, record);
        throw;
    }
    return plan;
}

} // namespace qx::update
