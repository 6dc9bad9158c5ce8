#pragma once
#include "net/transport.h"
#include "update/base/diag_log.h"
#include "update/base/install_folders.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx {
class UserInterface;
}

namespace qx::update {

class SiteFolders;
struct ReleaseList;

// Status and progress of a run as the installer shows them. All calls come
// from the thread that runs the sequence (the user-interface thread in the
// program), in the order the steps make them.
class RunReporter {
public:
    virtual ~RunReporter() = default;
    // The current step: status text; "File index of count" when index > 0,
    // else no file count; the transfer text cleared. Pauses briefly (with
    // events processed) so that every status can be seen.
    virtual void SetStatus(const std::string& text, int index, int count) = 0;
    // The progress bar, 0..100.
    virtual void SetProgress(int percent) = 0;
    // Empties the file count label.
    virtual void ClearFileCount() = 0;
};

// What one transfer reports while it runs (progress, "stop now?").
using TransferObserver = net::TransferObserver;

// Something of a run that did not go as it should, while the rest went on.
// Permanent: the host's odd line or entry, or a file this user may not write;
// trying again changes nothing, so the site is still marked current.
// Transient: a file in use, a full disk, a failed download; the site stays
// due, so the next run tries again.
enum class ProblemKind { Permanent, Transient };
struct RunProblem {
    ProblemKind kind;
    std::string text; // ready to show, names the file, line or entry
};

// The state of one installer run that every step shares. Paths end with "/".
// The pointers are owned by the caller and outlive the run.
struct RunContext {
    InstallFolders folders;  // root, common (program folder), windows, system
    std::string binPath;     // root + "bin/"
    std::string updatesPath; // root + "bin/updates/": manifest and downloads
    std::string backupRoot;  // root + "bin/backup/"
    std::string backupName;  // "YYMMDD_HHNNSS", the local date and time the run started
    std::string backupPath;  // backupRoot + backupName + "/"
    std::string downloadURL; // base URL of the files, ends with "/"
    std::string installType; // "HOME", "HOST", "REMOTE", "TPHONSOLO", "KREADER"
    bool debug = false;      // diagnostic log on
    std::string command;     // what the user ran, named when a folder is refused
    // The program folder is the system package's or not writable by this
    // user: its login files are left to the package, never downloaded.
    bool programFilesManaged = false;

    UserInterface* ui = nullptr;            // the in-use question (Abort/Retry/Ignore) and messages
    RunReporter* reporter = nullptr;        // status texts and progress
    DiagnosticLog* log = nullptr;           // qxsoft.log, writes nothing unless enabled
    std::atomic<bool>* cancelled = nullptr; // set during a transfer by the user's cancel

    std::vector<RunProblem> problems;         // in the order they happened
    bool backupCreated = false;               // the run's backup folder exists
    std::shared_ptr<SiteFolders> siteFolders; // see SiteOf
    // The verified signed content list when the site pins keys: the
    // manifest and every file are checked against it. Null otherwise.
    const ReleaseList* release = nullptr;

    bool Cancelled() const { return cancelled && cancelled->load(); }
    bool HasTransientProblems() const
    {
        for (const RunProblem& p : problems)
            if (p.kind == ProblemKind::Transient)
                return true;
        return false;
    }
};

} // namespace qx::update
