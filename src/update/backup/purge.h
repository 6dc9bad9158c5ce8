#pragma once
#include "platform/folder.h"
#include "update/base/run_context.h"

#include <functional>
#include <string>

namespace qx::update {

// The purge step: backups are kept for 30 days after the run that made them.
// Status "Purging backup files", then an empty status.
void PurgeBackups(RunContext& ctx);

// In `backupRoot` (which may itself be a link, followed): a run's folder
// ("YYMMDD_HHNNSS") dated more than `days` calendar days before `today` (days
// since 1970-01-01) loses its files and then its emptied folders; a younger
// one is left whole. Anything else in the folder is aged by its own
// last-write date as before. Links below `backupRoot` are never followed or
// removed, hidden files never erased, hidden folders never entered; a failure
// for one file is ignored. `yield` runs every 101 names.
void PurgeBackupFolder(const std::string& backupRoot, long today, int days, const std::function<void()>& yield);
// The same in a backup folder held open.
void PurgeBackupFolderAt(const platform::Folder& backupRoot, long today, int days, const std::function<void()>& yield);

} // namespace qx::update
