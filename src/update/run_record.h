#pragma once
#include "update/run_context.h"

#include <string>

namespace qx::update {

// The outcome of the last run on a site (an update or a rollback), kept in
// the site's backup folder so that an administrator can see how it ended.
inline constexpr const char* kRunRecordName = "qxlastrun.ini";

struct RunRecord {
    std::string kind;      // "update" or "rollback"
    std::string started;   // local time "YYYY-MM-DD hh:mm:ss"
    std::string ended;     // likewise
    std::string version;   // update: the version and build it installed
    std::string build;
    std::string outcome;   // "OK" or "Failed"
    std::string message;   // the failure's text
    std::string backupRun; // the backup run it made, empty when none
    std::string restored;  // rollback: the run it put back
};

// Writes the record into root + "bin/backup/"; false when it cannot (the run's
// own outcome stands either way).
bool SaveRunRecord(const std::string& rootPath, const RunRecord& record);
// Reads it; false when there is none.
bool LoadRunRecord(const std::string& rootPath, RunRecord& record);

// The end of an installer run: records its outcome.
void RecordUpdateOutcome(const RunContext& ctx, const std::string& version, const std::string& build, bool failed,
                         const std::string& message);

// The local time now as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();

} // namespace qx::update
