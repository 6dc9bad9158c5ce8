#pragma once
#include "platform/error.h"
#include "update/base/run_context.h"
#include "update/fetch/connection_settings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qx::update {

// The header of the installer window.
struct InstallHeader {
    std::string installType; // "Install Type: Workstation Client", ...
    std::string url;         // the download URL
    std::string build;       // "Build: <version> <build>"
    std::string installPath; // "Install Path:"
    std::string rootPath;    // the site root
};

// What the installer window shows. Every call comes from the thread that
// drives TFormSoftInstall (the user-interface thread): ShowHeader once from
// Execute; during Run any number of the setters; CloseWindow exactly once,
// when Run has ended (successfully or after the error message was shown).
class InstallView {
public:
    virtual ~InstallView() = default;
    virtual void ShowHeader(const InstallHeader& header) = 0;
    virtual void SetStatusText(const std::string& text) = 0;    // LabelStatus
    virtual void SetFileCountText(const std::string& text) = 0; // LabelFileCount
    virtual void SetTransferText(const std::string& text) = 0;  // LabelTrf
    virtual void SetProgress(int percent) = 0;                  // 0..100
    // ButtonCancel: enabled only while pressing it would stop something.
    virtual void SetCancelEnabled(bool) {}
    virtual void CloseWindow() = 0;
};

// The steps of a run that apply what was downloaded. Both receive the run's
// context; failures are raised as qx::Error.
struct InstallSteps {
    std::function<void(RunContext&)> applyUpdates;
    std::function<void(RunContext&)> purgeBackups;
};

// How the run is paced and whom it asks: what is not the run's own input.
struct InstallOptions {
    int statusPauseTicks = 4;    // pause after each status (1/18 s ticks), so it can be read
    int completePauseTicks = 36; // pause after "Software installation complete"
    // The in-use questions, messages and event handling of the run: the
    // program's user interface, passed in by whoever starts the run.
    UserInterface* ui = nullptr;
};

// Completes the inputs a caller has named (folders.root and .common, hostURL,
// version, build, installType, dataFolder, debug, command, allowDowngrade)
// with what follows from them, this machine and the site: root and program
// folder made whole, the Windows and system folders when not given, whether
// the system package keeps the program folder, the backup name from the local
// time now when not given, and the site's own update address (InstallURL in
// bin/ads.ini) in place of hostURL when it names one. Changes nothing on disk.
RunInputs CompleteRunInputs(RunInputs named);

// The installer's logic: the run state, the run sequence and its failure
// guard, status texts and cancellation, for one run of completed inputs.
// Used on one thread; Execute, then Run once (on the window's first timer
// tick), then Error. ButtonCancelClick may be called at any time, also from
// inside Run while events are processed.
class TFormSoftInstall {
public:
    TFormSoftInstall(InstallView& view, InstallSteps steps, RunInputs inputs, InstallOptions options);
    ~TFormSoftInstall();
    TFormSoftInstall(const TFormSoftInstall&) = delete;
    TFormSoftInstall& operator=(const TFormSoftInstall&) = delete;

    // Makes the download folder and fills the header. The caller then shows the window.
    void Execute();
    // The run sequence: manifest, comparison, downloads, apply, purge. Any
    // failure is shown as an error message and sets Error. Runs once; a
    // second call, or one from inside a running sequence, does nothing.
    void Run();
    // The Cancel button: effective from the moment a download step starts
    // (connecting and waiting for the first byte included) until it ends; the
    // run then ends with "Operation aborted".
    void ButtonCancelClick();
    // Only compare (instead of Execute and Run): fetches the manifest into a
    // private temporary folder and selects; nothing of the site changes, and
    // a file whose shifted stamp would be corrected is only reported.
    struct CompareOnly {
        std::vector<std::string> lines; // "index line" of each selected entry
        std::size_t total = 0;          // entries in the manifest
        std::vector<std::string> restamps;
    };
    CompareOnly Compare();

    bool Error() const { return error_; }
    // What of a run that ended went wrong without ending it (skipped lines
    // and entries, files left waiting), in order.
    const std::vector<RunProblem>& Problems() const { return ctx_.problems; }
    // The failure's kind and code (errno for FileSystem) when Error is set.
    ErrorKind FailureKind() const { return errorKind_; }
    int FailureCode() const { return errorCode_; }
    const std::string& ErrorMessage() const { return errorMessage_; }
    const RunContext& Context() const { return ctx_; }
    const ConnectionSettings& Connection() const { return connection_; }
    bool TransferRunning() const { return transferRunning_; }
    // True while Cancel would stop something: a download step, connecting included.
    bool CanCancel() const { return (transferRunning_ || downloadStep_) && !cancelled_; }
    // The number of lines selected for download in this run.
    int FileCount() const { return fileCount_; }

    // The status of the run: every step reports through it.
    void SetStatus(const std::string& text, int index, int count);

private:
    class Reporter;
    void SetDownloadStep(bool on);
    class Observer;

    InstallView& view_;
    InstallSteps steps_;
    InstallOptions options_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<Reporter> reporter_;
    std::unique_ptr<Observer> observer_;
    DiagnosticLog log_;
    RunContext ctx_; // after the services it points to
    ConnectionSettings connection_;
    bool ran_ = false;
    bool transferRunning_ = false;
    bool downloadStep_ = false;
    ErrorKind errorKind_ = ErrorKind::General;
    int errorCode_ = 0;
    bool error_ = false;
    std::string errorMessage_;
    int fileCount_ = 0;
};

// The header texts for a run's inputs.
InstallHeader MakeInstallHeader(const RunInputs& inputs);

} // namespace qx::update
