#pragma once
#include "update/backup/backups.h"
#include "update/base/run_context.h"

#include <string>

namespace qx::update {

// The apply step: installs every file waiting in the updates folder that the
// saved manifest names, in name order, with backups of the files it replaces;
// login files by rename, the update agent as "qxsoft.new", archives extracted
// after they are installed. The site's version.ini comes last, and only when
// no file was ignored or failed before it. Runs on the sequence's thread;
// reports through ctx.services.reporter and asks through ctx.services.ui (the in-use question).
// Raises qx::Error with a ready text when the run must end.
void ApplyUpdates(RunContext& ctx);

// Replaces the login file `target` in the program folder by the waiting
// update `name`: the current file is first copied to the backup (keeping its
// time), then the new one renamed over it, so the program file never goes
// missing, even while it runs. A failure is shown and the file stays waiting;
// false then, with the Windows error number in *failureCode when given.
bool UpdateLoginFile(RunContext& ctx, RunBackups& backups, const std::string& name, const std::string& target,
                     int* failureCode = nullptr);

// Extracts the archive `folder` + `fileName` into `folder`; nothing when it
// does not exist. Archive errors propagate.
// Files the archive replaces are backed up first, into the run's backups.
// Entries aimed at bin/updates/ or bin/backup/ are skipped and reported; the
// site's version.ini from an archive is written after all its other entries.
void ExtractZipFile(RunContext& ctx, const std::string& folder, const std::string& fileName);
void ExtractZipFile(RunContext& ctx, RunBackups& backups, const std::string& folder, const std::string& fileName);

} // namespace qx::update
