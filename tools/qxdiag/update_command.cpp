// The installer's run sequence without windows, for administrators.
#include "update_command.h"

#include "command.h"

#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/error.h"
#include "update/apply.h"
#include "update/backup/purge.h"
#include "update/base/file_steps.h"
#include "update/soft_install.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

const char* const kUpdateArguments =
    "--url URL --version V --build B --root SITE --common FOLDER [--install-type HOME] [--debug] [--allow-downgrade]";

namespace {

// Answers for nobody: messages go to standard error, a file in use is ignored.
class UnattendedUI final : public qx::UserInterface {
public:
    void ShowMessageBox(qx::MessageBoxType, const std::string&, const std::string& text, qx::MessageButtons) override
    {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    qx::AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override
    {
        std::printf("%s: %s - answered Ignore; the file is applied by a later run\n", title.c_str(), text.c_str());
        std::fflush(stdout);
        return qx::AbortRetryIgnore::Ignore;
    }
    void Beep() override {}
    void ProcessEvents() override {}
    void SetBusyCursor(bool) override {}
    void ShowStatus(const std::string&, bool) override {}
    void HideStatus() override {}
    bool InterruptRequested() override { return false; }
    void SetInterruptRequested(bool) override {}
    void EndProgram(int exitCode) override { std::exit(exitCode); }
};

// Status texts one per line; on a terminal, one progress line that rewrites itself.
class ConsoleView final : public qx::update::InstallView {
public:
    explicit ConsoleView(bool quiet) : quiet_(quiet), terminal_(!quiet && ::isatty(STDOUT_FILENO) == 1) {}
    void ShowHeader(const qx::update::InstallHeader&) override {}
    void SetStatusText(const std::string& text) override
    {
        ClearProgress();
        if (!text.empty() && !quiet_)
            std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    void SetFileCountText(const std::string&) override {}
    void SetTransferText(const std::string& text) override
    {
        if (!terminal_ || text.empty())
            return;
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now - last_ < std::chrono::milliseconds(100))
            return; // a terminal needs no more than ten lines a second
        last_ = now;
        std::printf("\r%s\033[K", text.c_str());
        std::fflush(stdout);
        shown_ = true;
    }
    void SetProgress(int) override {}
    void CloseWindow() override { ClearProgress(); }

private:
    void ClearProgress()
    {
        if (shown_)
            std::printf("\r\033[K");
        shown_ = false;
    }
    bool quiet_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_;
};

// Crash tests: QXDIAG_KILL_AFTER_FILE_STEPS=n ends the command with SIGKILL
// right after the n-th step that changes files, as a power cut or kill -9 would.
long gKillAfter = 0;
std::atomic<long> gFileSteps{0};

void KillAtStep() noexcept
{
    if (++gFileSteps == gKillAfter)
        ::kill(::getpid(), SIGKILL);
}

} // namespace

std::string UpdateBaseAddress(const std::string& url, const std::string& version, const std::string& build)
{
    std::string base = url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string tail = "/" + version + "/" + build;
    if (base.size() > tail.size() && base.compare(base.size() - tail.size(), tail.size(), tail) == 0)
        return base.substr(0, base.size() - tail.size() + 1);
    return url;
}

int UpdateCommand(const std::string& command, const std::vector<std::string>& args)
{
    std::map<std::string, std::string> values{{"--install-type", "HOME"}};
    bool debug = false, allowDowngrade = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--debug") {
            debug = true;
            continue;
        }
        if (args[i] == "--allow-downgrade") {
            allowDowngrade = true;
            continue;
        }
        const std::string& key = args[i];
        if (key != "--url" && key != "--version" && key != "--build" && key != "--root" && key != "--common" &&
            key != "--install-type")
            throw UsageProblem(key.rfind("-", 0) == 0 ? "unknown option " + key + " for " + command
                                                      : "unexpected argument \"" + key + "\" for " + command);
        if (i + 1 >= args.size())
            throw UsageProblem(key + " needs a value");
        values[key] = args[i + 1];
        ++i;
    }
    for (const char* required : {"--url", "--version", "--build", "--root", "--common"})
        if (values[required].empty())
            throw UsageProblem(command + " needs " + required);
    // Relative folders mean the current folder's, as typed, before any check
    // against the installation's folders sees them.
    values["--root"] = AbsolutePath(values["--root"]);
    values["--common"] = AbsolutePath(values["--common"]);
    values["--url"] = UpdateBaseAddress(values["--url"], values["--version"], values["--build"]);

    // The Windows and system folders default to the running user's installation
    // root: the one above the program folder, or with the package the user's own.
    qx::SetInstallationRoot(
        qx::ChooseInstallationRoot(values["--common"], qx::ExtractFolder(qx::RemoveBackslash(values["--common"]))));
    const auto previous = qx::ReplaceUserInterface(std::make_unique<UnattendedUI>());
    ConsoleView view(command == "compare"); // compare prints its selection only
    qx::update::InstallSteps steps;
    steps.applyUpdates = [](qx::update::RunContext& ctx) { qx::update::ApplyUpdates(ctx); };
    steps.purgeBackups = [](qx::update::RunContext& ctx) { qx::update::PurgeBackups(ctx); };
    qx::update::RunInputs named;
    named.hostURL = values["--url"];
    named.version = values["--version"];
    named.build = values["--build"];
    named.folders.root = values["--root"];
    named.folders.common = values["--common"];
    named.installType = values["--install-type"];
    named.debug = debug;
    named.allowDowngrade = allowDowngrade;
    named.command = InvokedAs();
    if (debug) {
        named.dataFolder = qx::GetTempFolder() + "Orvalis/";
        qx::MakeFolder(named.dataFolder);
    }
    const qx::update::RunInputs inputs = qx::update::CompleteRunInputs(std::move(named));
    qx::update::InstallOptions options;
    options.statusPauseTicks = 0; // nobody watches the texts go by
    options.completePauseTicks = 0;
    options.ui = &qx::UI();
    qx::update::TFormSoftInstall installer(view, steps, inputs, options);
    if (command == "compare") {
        const auto result = installer.Compare();
        for (const auto& line : result.lines)
            std::printf("%s\n", line.c_str());
        for (const auto& file : result.restamps)
            std::printf("%s: stamp shifted by whole hours; a run would correct it\n", file.c_str());
        std::printf("%zu of %zu entries selected\n", result.lines.size(), result.total);
        return 0;
    }
    if (const char* kill = std::getenv("QXDIAG_KILL_AFTER_FILE_STEPS"); kill && std::atol(kill) > 0) {
        gKillAfter = std::atol(kill);
        qx::update::SetFileStepHook(KillAtStep);
    }
    installer.Execute();
    installer.Run();
    if (debug)
        std::printf("Diagnostic log: %s\n", qx::update::DiagnosticLogFile(inputs.dataFolder).c_str());
    // A run that skipped or left anything says so in its exit code, as in its last line.
    return installer.Error() || !installer.Problems().empty() ? 1 : 0;
}
