#pragma once
#include "update/backup/backups.h"
#include "update/base/run_context.h"

#include <string>

namespace qx::update {

// Before an archive is extracted over `folder`: every file and folder it will
// add is recorded (the files it replaces are kept as the extraction reaches
// them), so that a rollback puts the folder back as it was. An archive that
// cannot be read is left to the extraction to report.
void BackUpArchiveTargets(const RunContext& ctx, RunBackups& backups, const std::string& folder,
                          const std::string& archiveName);

} // namespace qx::update
