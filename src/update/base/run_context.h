#pragma once
#include "net/transport.h"
#include "update/base/diag_log.h"
#include "update/base/run_inputs.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// One installer run as every step sees it: what it was asked to do (read
// only), whom it reports to, and what it has found out so far.
struct RunContext {
    RunContext(RunInputs runInputs, RunServices runServices) : inputs(std::move(runInputs)), services(runServices) {}

    const RunInputs inputs;
    RunServices services;

    // The run's backup folder: inputs.BackupPath(), or with "_2", "_3", ...
    // when a run of the same second took that name.
    std::string backupPath = inputs.BackupPath();
    std::vector<RunProblem> problems;         // in the order they happened
    bool backupCreated = false;               // the run's backup folder exists
    std::shared_ptr<SiteFolders> siteFolders; // see SiteOf
    // The verified signed content list when the site pins keys: the
    // manifest and every file are checked against it. Null otherwise.
    const ReleaseList* release = nullptr;

    bool Cancelled() const { return services.cancelled && services.cancelled->load(); }
    bool HasTransientProblems() const
    {
        for (const RunProblem& p : problems)
            if (p.kind == ProblemKind::Transient)
                return true;
        return false;
    }
};

} // namespace qx::update
