#pragma once
// What one installer run is asked to do (`RunInputs`) and the services it
// reports through (`RunServices`).
//
// Contract: a caller (the login window, "qxdiag update", a test) builds one
// RunInputs before the run, completes it once (CompleteRunInputs in
// update/soft_install.h) and hands it down; from then on it is read, never
// changed: every step sees the same folders, address and backup name. What
// the run finds out on its way (problems, its backup, its verified release)
// lives in RunContext. Folders and paths end with "/"; the run's paths are
// not stored but follow from the root, so they cannot disagree with it.
#include "update/base/install_folders.h"

#include <atomic>
#include <string>

namespace qx {
class UserInterface;
}

namespace qx::update {

class DiagnosticLog;
class RunReporter;

struct RunInputs {
    InstallFolders folders; // root, common (program folder), windows, system
    std::string hostURL;    // the host's address of updates, without version and build
    std::string version;    // the release to install
    std::string build;
    std::string installType = "HOME"; // "HOME", "HOST", "REMOTE", "TPHONSOLO", "KREADER"
    std::string backupName;           // "YYMMDD_HHNNSS", the local date and time the run started
    std::string dataFolder;           // where qxsoft.log goes; empty: nowhere
    bool debug = false;               // diagnostic log on
    std::string command;              // what the user ran, named when a folder is refused
    // The program folder is the system package's or not writable by this
    // user: its login files are left to the package, never downloaded.
    bool programFilesManaged = false;
    // On a site that pins update keys: install a signed release although it
    // was published before the one the site installed last.
    bool allowDowngrade = false;

    std::string BinPath() const { return folders.root + "bin/"; }
    std::string UpdatesPath() const { return BinPath() + "updates/"; } // manifest and downloads
    std::string BackupRoot() const { return BinPath() + "backup/"; }
    std::string BackupPath() const { return BackupRoot() + backupName + "/"; }
    // Where this release's files are: hostURL + "VERSION/BUILD/".
    std::string DownloadURL() const;
};

// Whom a run talks to. Owned by the caller; each outlives the run.
struct RunServices {
    UserInterface* ui = nullptr;            // the in-use question (Abort/Retry/Ignore) and messages
    RunReporter* reporter = nullptr;        // status texts and progress
    DiagnosticLog* log = nullptr;           // qxsoft.log, writes nothing unless enabled
    std::atomic<bool>* cancelled = nullptr; // set during a transfer by the user's cancel
};

} // namespace qx::update
