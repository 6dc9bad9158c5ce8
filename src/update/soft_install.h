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

struct InstallOptions {
    bool debug = false;          // diagnostic log, "/Debug" on the command line
    std::string dataFolder;      // where qxsoft.log goes
    int statusPauseTicks = 4;    // pause after each status (1/18 s ticks), so it can be read
    int completePauseTicks = 36; // pause after "Software installation complete"
    // The in-use questions, messages and event handling of the run: the
    // program's user interface, passed in by whoever starts the run.
    UserInterface* ui = nullptr;
    // What the user ran, named when the site is refused as another user's.
    std::string command;
    // On a site that pins update keys: install a signed release although it
    // was published before the one the site installed last.
    bool allowDowngrade = false;
};

// The installer's logic: the run state, the run sequence and its failure
// guard, status texts and cancellation. Used on one thread; Execute, then
// Run once (on the window's first timer tick), then Error. ButtonCancelClick
// may be called at any time, also from inside Run while events are processed.
class TFormSoftInstall {
public:
    TFormSoftInstall(InstallView& view, InstallSteps steps, InstallOptions options);
    ~TFormSoftInstall();
    TFormSoftInstall(const TFormSoftInstall&) = delete;
    TFormSoftInstall& operator=(const TFormSoftInstall&) = delete;

    // Fills the run state (URL, folders, backup folder name, ads.ini
    // settings) and the header. The caller then shows the window.
    void Execute(const std::string& url, const std::string& version, const std::string& build,
                 const std::string& rootPath, const std::string& commonPath, const std::string& installType);
    // The run sequence: manifest, comparison, downloads, apply, purge. Any
    // failure is shown as an error message and sets Error. Runs once; a
    // second call, or one from inside a running sequence, does nothing.
    void Run();
    // The Cancel button: effective from the moment a download step starts
    // (connecting and waiting for the first byte included) until it ends; the
    // run then ends with "Operation aborted".
    void ButtonCancelClick();
    // The run state alone, without touching the disk or the view (for Compare).
    void Prepare(const std::string& url, const std::string& version, const std::string& build,
                 const std::string& rootPath, const std::string& commonPath, const std::string& installType);
    // Only compare (after Prepare or Execute): fetches the manifest into a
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
    RunContext ctx_;
    ConnectionSettings connection_;
    std::string version_, build_;
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<Reporter> reporter_;
    std::unique_ptr<Observer> observer_;
    DiagnosticLog log_;
    bool ran_ = false;
    bool transferRunning_ = false;
    bool downloadStep_ = false;
    ErrorKind errorKind_ = ErrorKind::General;
    int errorCode_ = 0;
    bool error_ = false;
    std::string errorMessage_;
    int fileCount_ = 0;
};

// The header texts for an install type, URL, version, build and root.
InstallHeader MakeInstallHeader(const std::string& installType, const std::string& url, const std::string& version,
                                const std::string& build, const std::string& rootPath);

} // namespace qx::update
