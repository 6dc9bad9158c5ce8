#pragma once
#include "update/base/install_folders.h"

#include <functional>
#include <string>
#include <vector>

namespace qx::update {

// Puts a site back as it was before one update (or rollback) run, from that
// run's backup folder: every file it replaced comes back with its content,
// permission bits and times, the files it added go, and the folders it made
// go when they are empty again. What the rollback itself replaces is first
// kept in a new backup run with its own index, so a rollback can be rolled
// back. A journal in the backup folder names the run being restored and the
// new run while the rollback lasts: run again after a crash, the same command
// completes the interrupted rollback and never takes its own new run for the
// one to restore.
struct RollbackRequest {
    InstallFolders folders; // root and common as given; windows and system for their places
    std::string run;        // "YYMMDD_HHNNSS[_n]"; empty for the newest run
    bool dryRun = false;    // only say what would be done
    std::string command;    // what the user ran, named when a folder is refused
};

struct RollbackStep {
    enum class Action { Restore, Remove, RemoveFolder };
    Action action = Action::Restore;
    std::string place;  // "ROOT/...", "COMMON/...", ...
    std::string backup; // Restore: the copy, relative to the run's folder
    std::string path;   // the absolute path on the site
};

struct RollbackPlan {
    std::string run;      // the run being put back
    bool resumed = false; // completes an interrupted rollback
    std::string newRun;   // resumed: the backup run the interrupted rollback began
    std::vector<RollbackStep> steps;
    std::vector<std::string> notes; // what cannot be put back, and why
};

// What the rollback would do, changing nothing. Raises qx::Error when there
// is no run to restore or the run asked for does not exist.
RollbackPlan PlanRollback(const RollbackRequest& request);

// Carries the plan out (after the running-program check of the caller).
// `say` receives one line per change. Returns the plan it carried out, with
// newRun set. Raises qx::Error with a ready text on failure; running the same
// request again then completes the rollback.
RollbackPlan RunRollback(const RollbackRequest& request, const std::function<void(const std::string&)>& say);

// The name of the journal in the site's backup folder.
inline constexpr const char* kRollbackJournalName = ".qxrollback";

} // namespace qx::update
