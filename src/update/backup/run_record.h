#pragma once
#include "update/base/run_context.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace qx::update {

// The outcome of the last run on a site (an update or a rollback), kept in
// the site's backup folder so that an administrator can see how it ended.
inline constexpr const char* kRunRecordName = "qxlastrun.ini";

struct RunRecord {
    std::string kind;    // "update" or "rollback"
    std::string started; // local time "YYYY-MM-DD hh:mm:ss"
    std::string ended;   // likewise
    std::string version; // update: the version and build it installed
    std::string build;
    // "OK"; "Problems": finished, something skipped for good; "Incomplete":
    // finished, something left for the next run; "Failed"; "Running": the
    // run started and has not ended (interrupted when nobody runs it).
    std::string outcome;
    std::string message;               // the failure's text, or the summary of the problems
    std::string backupRun;             // the backup run it made, empty when none
    std::string restored;              // rollback: the run it put back
    std::vector<std::string> problems; // update: what it skipped or left, one line each
};

// Writes the record into root + "bin/backup/"; false when it cannot (the run's
// own outcome stands either way).
bool SaveRunRecord(const std::string& rootPath, const RunRecord& record);
// Reads it; false when there is none.
bool LoadRunRecord(const std::string& rootPath, RunRecord& record);

// The update list an installer run found saved from the run before, read
// before the run fetches the host's. When the run changes the site, it is
// kept in the run's backup, so a rollback puts it back with the files.
class SavedManifest {
public:
    explicit SavedManifest(const RunContext& ctx);
    // Called at the end of a run that made a backup run.
    void KeepIn(const RunContext& ctx) const;

private:
    bool found_ = false;
    std::string bytes_;
    mode_t mode_ = 0644;
    timespec times_[2] = {};
};

// The start of an installer run, recorded before it changes anything.
void RecordUpdateStart(const RunContext& ctx, const std::string& version, const std::string& build);

// The end of an installer run: records its outcome, and keeps the update list
// it replaced with the run's backups.
void RecordUpdateOutcome(const RunContext& ctx, const std::string& version, const std::string& build, bool failed,
                         const std::string& message, const SavedManifest& previous);

// Whether the record asks for another run although the version is current:
// the last update was interrupted, failed or left files for the next run.
bool RunLeftWorkUndone(const RunRecord& record);

// The local time now as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();

} // namespace qx::update
