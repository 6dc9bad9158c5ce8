#include "update/soft_install.h"

#include "common/failure_text.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/messages.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/win_error.h"
#include "update/backup/run_record.h"
#include "update/base/install_texts.h"
#include "update/base/run_problems.h"
#include "update/compare.h"
#include "update/downloads.h"
#include "update/fetch/downloader.h"
#include "update/signed_release.h"
#include "update/site/installed_facts.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

namespace qx::update {

namespace {

// Takes the login files out of the selection; true when there were any.
bool LeaveLoginFilesToThePackage(Manifest& manifest, std::vector<int>& selected)
{
    const auto before = selected.size();
    std::erase_if(selected, [&](int index) {
        ManifestEntry& e = manifest.Entries()[static_cast<std::size_t>(index)];
        if (!e.loginFile)
            return false;
        e.state = EntryState::Unselected;
        return true;
    });
    return selected.size() != before;
}

} // namespace

// Status and progress, as the steps report them, onto the view.
class TFormSoftInstall::Reporter : public RunReporter {
public:
    explicit Reporter(TFormSoftInstall& owner) : owner_(owner) {}
    void SetStatus(const std::string& text, int index, int count) override { owner_.SetStatus(text, index, count); }
    void SetProgress(int percent) override { owner_.view_.SetProgress(percent); }
    void ClearFileCount() override { owner_.view_.SetFileCountText(""); }

private:
    TFormSoftInstall& owner_;
};

// One transfer's events onto the view; the user's cancel is read here.
class TFormSoftInstall::Observer : public TransferObserver {
public:
    explicit Observer(TFormSoftInstall& owner) : owner_(owner) {}
    void Started() override
    {
        owner_.transferRunning_ = true;
        owner_.view_.SetTransferText("");
        owner_.view_.SetProgress(0);
        owner_.view_.SetCancelEnabled(!owner_.cancelled_);
    }
    void Progress(std::int64_t received, std::int64_t expected) override
    {
        if (owner_.cancelled_)
            return; // the view shows "Cancelled" now
        const TransferProgress p = MakeTransferProgress(received, expected);
        owner_.view_.SetTransferText(p.text);
        owner_.view_.SetProgress(p.percent);
    }
    void Ended() override
    {
        owner_.transferRunning_ = false;
        owner_.view_.SetCancelEnabled(owner_.downloadStep_ && !owner_.cancelled_);
        if (!owner_.cancelled_) {
            owner_.view_.SetTransferText("");
            owner_.view_.SetProgress(0);
        }
    }
    bool StopRequested() override
    {
        // The window stays alive during a transfer; its Cancel button runs here.
        if (owner_.ctx_.services.ui)
            owner_.ctx_.services.ui->ProcessEvents();
        return owner_.cancelled_;
    }

private:
    TFormSoftInstall& owner_;
};

InstallHeader MakeInstallHeader(const RunInputs& inputs)
{
    InstallHeader h;
    if (inputs.installType == "REMOTE")
        h.installType = Tr("Install Type: Relay Services");
    else if (inputs.installType == "HOST")
        h.installType = Tr("Install Type: Routing Server");
    else if (inputs.installType == "HOME")
        h.installType = Tr("Install Type: Workstation Client");
    else
        h.installType = Tr("Install Type:");
    h.url = inputs.DownloadURL();
    h.build = Format(Tr("Build: %s %s"), {inputs.version, inputs.build});
    h.installPath = Tr("Install Path:");
    // The real case: a lower-cased path would name a folder that does not exist here.
    h.rootPath = inputs.folders.root;
    return h;
}

RunInputs CompleteRunInputs(RunInputs named)
{
    RunInputs in = std::move(named);
    in.folders.root = AddBackslash(TrimText(in.folders.root));
    in.folders.common = AddBackslash(in.folders.common);
    if (in.folders.windows.empty())
        in.folders.windows = GetWindowsFolder();
    if (in.folders.system.empty())
        in.folders.system = GetSystemFolder();
    in.programFilesManaged = in.programFilesManaged || ProgramFilesAreManaged(in.folders.common);
    if (in.backupName.empty())
        in.backupName = DateTextToYYMMDD(TodayText()) + "_" + TimeTextToHHNNSS(TimeText());
    const ConnectionSettings connection = ConnectionSettings::Read(in.BinPath() + "ads.ini");
    if (!connection.installURL.empty())
        in.hostURL = connection.installURL;
    return in;
}

TFormSoftInstall::TFormSoftInstall(InstallView& view, InstallSteps steps, RunInputs inputs, InstallOptions options)
    : view_(view), steps_(std::move(steps)), options_(options), reporter_(std::make_unique<Reporter>(*this)),
      observer_(std::make_unique<Observer>(*this)),
      log_(inputs.dataFolder.empty() ? std::string() : DiagnosticLogFile(inputs.dataFolder), inputs.debug),
      ctx_(std::move(inputs), RunServices{options_.ui, reporter_.get(), &log_, &cancelled_}),
      connection_(ConnectionSettings::Read(ctx_.inputs.BinPath() + "ads.ini"))
{}

TFormSoftInstall::~TFormSoftInstall() = default;

void TFormSoftInstall::Execute()
{
    try {
        // Nothing is made in a bin/ that is not the user's own; the run names it.
        SiteFolders& site = SiteOf(ctx_);
        if (const platform::SharedFolder bin = site.Find(ctx_.inputs.BinPath()))
            RequireOwnFolder(*bin, ctx_.inputs.BinPath(), ctx_.inputs.command);
        site.Make(ctx_.inputs.UpdatesPath()); // a failure shows later, when files cannot be written
    } catch (const std::exception&) {
        // a planted link or a foreign bin/ shows when the run starts
    }
    view_.ShowHeader(MakeInstallHeader(ctx_.inputs));
}

void TFormSoftInstall::SetStatus(const std::string& text, int index, int count)
{
    view_.SetStatusText(text);
    view_.SetFileCountText("");
    view_.SetTransferText("");
    if (index > 0)
        view_.SetFileCountText(Format(Tr("File %s of %s"), {std::to_string(index), std::to_string(count)}));
    if (options_.statusPauseTicks > 0)
        WaitTicks(options_.statusPauseTicks);
}

void TFormSoftInstall::SetDownloadStep(bool on)
{
    downloadStep_ = on;
    view_.SetCancelEnabled(on && !cancelled_);
}

void TFormSoftInstall::ButtonCancelClick()
{
    if (!transferRunning_ && !downloadStep_)
        return; // only a download can be cancelled
    cancelled_ = true;
    view_.SetCancelEnabled(false);
    view_.SetFileCountText("");
    view_.SetTransferText(Tr("Cancelled"));
    view_.SetProgress(0);
}

void TFormSoftInstall::Run()
{
    if (ran_)
        return;
    ran_ = true;
    const RunUmask umask; // read once, not for every file
    const SavedManifest previous(ctx_);
    bool recordOutcome = true;
    bool startRecorded = false;
    try {
        // Links planted in the site are judged before anything changes.
        SiteFolders& site = SiteOf(ctx_);
        for (const std::string& folder : {ctx_.inputs.BinPath(), ctx_.inputs.UpdatesPath(), ctx_.inputs.BackupRoot()})
            site.Check(folder);
        // What waits in bin/updates is installed as it stands: nobody else may put anything
        // there. A bin/ of someone else's is refused before bin/updates is made in it.
        if (const platform::SharedFolder bin = site.Find(ctx_.inputs.BinPath()))
            RequireOwnFolder(*bin, ctx_.inputs.BinPath(), ctx_.inputs.command);
        const platform::SharedFolder updates = site.Open(ctx_.inputs.UpdatesPath(), true);
        RequireOwnFolder(*updates, ctx_.inputs.UpdatesPath(), ctx_.inputs.command);
        // One run per site at a time: the other's temporary files are not stale.
        // A look by "qxdiag status" holds the lock for a moment only.
        bool locked = false;
        for (int attempt = 0; attempt < 3 && !locked; ++attempt) {
            locked = ::flock(updates->Get(), LOCK_EX | LOCK_NB) == 0;
            if (!locked && errno == EWOULDBLOCK && attempt < 2)
                ::usleep(10000); // 20 ms at most: the window stays responsive
        }
        if (!locked)
            throw qx::Error(Tr("Another update of this installation is running. Try again when it has ended."),
                            ErrorKind::Refused);
        struct Unlock {
            int fd;
            ~Unlock() { ::flock(fd, LOCK_UN); }
        } unlock{updates->Get()};
        // Before anything changes: a run that never ends shows as interrupted.
        RecordUpdateStart(ctx_, ctx_.inputs.version, ctx_.inputs.build);
        startRecorded = true;
        Downloader downloader(connection_, ctx_.inputs.DownloadURL(), ctx_.inputs.UpdatesPath());
        downloader.UseFolder(updates);
        downloader.WhileWaiting([this] {
            if (ctx_.services.ui)
                ctx_.services.ui->ProcessEvents(); // the window answers while the disk catches up
        });
        RemoveStaleTemporaries(*updates);
        struct StepEnd {
            TFormSoftInstall& owner;
            ~StepEnd() { owner.SetDownloadStep(false); }
        } stepEnd{*this};
        SetDownloadStep(true);
        // A site that pins keys takes only what the publisher signed: the
        // signed list is checked before anything else is fetched.
        std::optional<ReleaseList> release;
        ctx_.release = nullptr;
        if (const auto keys = TrustedUpdateKeys(); !keys.empty()) {
            downloader.HashBodies(true);
            release = FetchVerifiedReleaseList(ctx_, downloader, *observer_, keys, ctx_.inputs.version,
                                               ctx_.inputs.build, ctx_.inputs.allowDowngrade);
            ctx_.release = &*release;
        }
        struct Forget {
            RunContext& ctx;
            ~Forget() { ctx.release = nullptr; }
        } forget{ctx_};
        Manifest manifest = DownloadFileList(ctx_, downloader, *observer_);
        SetDownloadStep(false);
        for (const std::string& refusal : manifest.Refusals())
            ReportProblem(ctx_, ProblemKind::Permanent, refusal);
        if (release)
            DropUnverifiedWaitingFiles(manifest, *release, ctx_);
        CompareResult compared = CompareFiles(manifest, ctx_);
        if (ctx_.inputs.programFilesManaged && LeaveLoginFilesToThePackage(manifest, compared.selected))
            SetStatus(Tr("Program files are updated by the system's package manager"), 0, 0);
        fileCount_ = static_cast<int>(compared.selected.size());
        SetDownloadStep(!compared.selected.empty());
        DownloadUpdates(manifest, compared.selected, ctx_, downloader, *observer_);
        SetDownloadStep(false);
        if (ctx_.Cancelled())
            throw Aborted();
        if (steps_.applyUpdates)
            steps_.applyUpdates(ctx_);
        if (steps_.purgeBackups)
            steps_.purgeBackups(ctx_);
        if (release)
            RememberInstalledRelease(ctx_, *release);
        SetStatus(RunSummary(ctx_.problems), 0, 0);
        if (options_.completePauseTicks > 0)
            WaitTicks(options_.completePauseTicks);
    } catch (const qx::Error& e) {
        // A link refused before the run was recorded leaves the site exactly as
        // it was; refused later, the record that says "running" is ended truthfully.
        if (e.Kind() == ErrorKind::LinkRefused)
            recordOutcome = startRecorded;
        error_ = true;
        errorKind_ = e.Kind();
        errorCode_ = e.Code();
        if (e.Kind() == ErrorKind::FileSystem && e.WinCode() == platform::kDiskFull)
            errorCode_ = ENOSPC;
        errorMessage_ = TextForPeople(e, ctx_.inputs.DownloadURL(), "Login.InstallProgress");
        try {
            ShowMsg(errorMessage_, kMsgError);
        } catch (...) {
        }
    } catch (const std::exception& e) {
        error_ = true;
        errorMessage_ = e.what();
        try {
            ShowMsg(errorMessage_, kMsgError);
        } catch (...) {
        }
    }
    if (recordOutcome)
        RecordUpdateOutcome(ctx_, ctx_.inputs.version, ctx_.inputs.build, error_,
                            error_ ? errorMessage_ : RunSummary(ctx_.problems), previous);
    view_.CloseWindow();
}

TFormSoftInstall::CompareOnly TFormSoftInstall::Compare()
{
    CompareOnly result;
    // The installed files are looked at while the HTTPS client loads and the
    // list downloads and is compared: a report may use facts as old as the
    // download, a run may not.
    const platform::SharedFolder root = SiteOf(ctx_).Find(ctx_.inputs.folders.root);
    InstalledFacts seen(root ? root->Get() : -1);
    // The manifest goes to a private folder of its own: nothing of the site changes.
    std::string pattern = GetTempFolder() + "compare-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw qx::Error("Unable to create a temporary folder in " + GetTempFolder(), ErrorKind::FileSystem, errno);
    struct Remove {
        std::string folder;
        ~Remove()
        {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } remove{pattern};
    Downloader downloader(connection_, ctx_.inputs.DownloadURL(), pattern);
    SetStatus(Format(Tr("Downloading files list from %s"), {ctx_.inputs.DownloadURL()}), 0, 0);
    Manifest manifest = FetchManifest(downloader, *observer_, ctx_.inputs.folders);
    CompareOptions options;
    options.restamp = false;
    options.seen = &seen;
    const CompareResult compared = CompareFiles(manifest, ctx_, options);
    seen.Stop();
    for (int index : compared.selected)
        result.lines.push_back(std::to_string(index) + " " + manifest.Entries()[static_cast<std::size_t>(index)].line);
    for (const ManifestEntry& e : manifest.Entries())
        result.total += e.Empty() ? 0 : 1;
    result.restamps = compared.restamped;
    return result;
}

} // namespace qx::update
