#pragma once
// The backups of one update run (`RunBackups`: the run's backup folder, copies of replaced
// files and their index) and the names of backup run folders (`BackupFolderDate`).
#include "update/base/run_context.h"
#include "update/site/staged_file.h"

#include <set>
#include <string>
#include <vector>

namespace qx::update {

// The backups of one run. The run's backup folder is created on the first
// file that needs it, once per run; when a folder of that name already exists
// (an earlier run in the same second, or one that was killed) the run takes
// the name with "_2", "_3", ... appended, so no earlier backup is touched.
// Within the run a backup is never overwritten: the first replaced file of a
// target name goes to the folder itself, a later one of the same name to a
// subfolder named after its destination relative to the site root (folders
// outside the site root under "COMMON/", "WINDOWS/" or "SYSTEM/"). Used on the
// thread that runs the sequence; one object per run.
class RunBackups {
public:
    explicit RunBackups(RunContext& ctx);

    // Copies the installed file `folder` + `target` (if it exists) into the
    // backup, keeping its time and modes; synced before it returns. Raises
    // "Unable to create directory: ..." or the copy's error.
    void Backup(const std::string& folder, const std::string& target);
    // The same for the entry `name` of the folder `handle` (which is `folder`).
    // A link is kept as the link itself; nothing is read through it.
    void Backup(const platform::SharedFolder& handle, const std::string& folder, const std::string& name);
    // A file that an archive replaces: kept under its path relative to the
    // site (a numbered subfolder when that is taken), once per run: a file
    // replaced again in the same run keeps its first backup.
    void BackupReplaced(int folderFd, const std::string& folder, const std::string& name);
    // Records, before an archive is extracted, that its entry `name` in
    // `folder` will be a new file (nothing stands under that name now), so a
    // rollback removes it. Files it replaces are recorded as they are kept.
    void NoteAddedByArchive(const std::string& folder, const std::string& name);

    // Creates the run's backup folder unless it exists already (this run).
    void EnsureFolder();

    // Backups of many files made durable together. Stage notes the record of
    // `folder` + `name` and writes its copy unflushed and unnamed (a link is
    // kept at once, as Backup keeps it); WriteStaged appends the records in
    // one write and one flush; after the caller has flushed the file system
    // of Folder(), NameStaged names the copies and syncs their folders, before
    // any of the files is replaced. DropStaged forgets what was not named; a
    // crash leaves nothing of it. Raise as Backup does.
    void Stage(const platform::SharedFolder& handle, const std::string& folder, const std::string& name);
    void WriteStaged();
    void NameStaged();
    void DropStaged();
    bool HasStagedCopies() const { return !staged_.empty(); }
    // The run's backup folder, once made.
    const platform::SharedFolder& Folder() const { return folder_; }

    // The path a backup of `target` from `folder` would take now, reserving it.
    std::string Reserve(const std::string& folder, const std::string& target);

private:
    std::string RelativeFolder(const std::string& folder) const;
    bool Taken(const std::string& candidate) const;
    void Keep(int folderFd, const std::string& folder, const std::string& name, const std::string& candidate);
    RunContext& ctx_;
    platform::SharedFolder folder_;  // the run's backup folder, once made
    std::set<std::string> replaced_; // upper-cased site paths backed up for archives
    std::set<std::string> used_;     // upper-cased paths below the backup folder
    struct StagedCopy {
        StagedFile file;
        std::string shownSource, shownTarget;
    };
    std::vector<std::string> stagedRecords_;
    std::vector<StagedCopy> staged_;
};

// "YYMMDD_HHNNSS", optionally followed by "_" and digits: a run's backup
// folder name. Gives the run's date as days since 1970-01-01, or false.
bool BackupFolderDate(const std::string& name, long& days);

} // namespace qx::update
