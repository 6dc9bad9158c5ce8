#pragma once
#include "update/backup/backup_runs.h"
#include "update/backup/run_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::update {

// What state a site is in, read without changing anything.
struct SiteStatus {
    std::string root, common;
    bool versionFound = false; // bin/version.ini
    std::string version, build;
    std::vector<std::string> waiting; // files in bin/updates/ that the saved manifest names
    std::vector<std::string> partial; // downloads begun and not finished, by file name
    std::vector<BackupRunInfo> runs;  // oldest first
    bool lastRunKnown = false;
    RunRecord lastRun;
    bool updateRunning = false;       // an update of this site holds its lock now
    bool updateInterrupted = false;   // the last update started and never ended
    bool rollbackInterrupted = false; // a rollback's journal is there
    std::string rollbackRun;          // the run it was putting back
};

SiteStatus ReadSiteStatus(const std::string& root, const std::string& common);

} // namespace qx::update
