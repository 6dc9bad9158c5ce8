#pragma once
#include "update/backup/backup_index.h"
#include "update/site/staged_file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::update {

// One run's folder below the site's "bin/backup/".
struct BackupRunInfo {
    std::string name;                  // "YYMMDD_HHNNSS" or with "_n"
    std::string date;                  // "YYYY-MM-DD hh:mm:ss", local time
    bool indexed = false;              // holds an index of what the run changed
    std::vector<BackupRecord> records; // the index, in order
    std::vector<std::string> files;    // the copies, relative to the run folder, sorted
    std::uint64_t bytes = 0;           // their total size
};

// The run folders in `backupRoot`, oldest first (links and other names left out).
std::vector<BackupRunInfo> ListBackupRuns(const platform::SharedFolder& backupRoot);

// Reads one run's folder; false when it is not a run folder.
bool ReadBackupRun(const platform::SharedFolder& backupRoot, const std::string& name, BackupRunInfo& info);

} // namespace qx::update
