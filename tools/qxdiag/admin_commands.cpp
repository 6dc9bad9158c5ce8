// Administering a site: what state it is in, putting a backup run back, and
// publishing a release for the update server.
#include "admin_commands.h"
#include "command.h"

#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/text.h"
#include "platform/folders.h"
#include "publish.h"
#include "update/backup/rollback.h"
#include "update/base/file_steps.h"
#include "update/signed_release.h"
#include "update/site/site_processes.h"
#include "update/site_status.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

// Turns the arguments of one command into calls of the qx::update library and prints what comes
// back. AdminCommand is the entry: it parses the arguments into an option map or PublishOptions,
// gives 2 when they do not fit, and passes control to ListSites, Status, Rollback or Publish.
// Status and ListSites read a site through ReadSiteStatus and only report. Rollback fixes the
// folders, looks for running programs and may install a step hook before it calls RunRollback.
// Exceptions from the library pass through to the caller, except for the update keys in Status.
const char* const kAdminUsage = "       qxdiag status [--root SITE --common FOLDER [--json]]\n"
                                "       qxdiag rollback --root SITE --common FOLDER [--run YYMMDD_HHNNSS] [--dry-run]\n"
                                "       qxdiag [--deployment FILE] publish RELEASE_FOLDER OUTPUT_FOLDER [--utc]\n"
                                "              [--sign PRIVATE_KEY]... [--version V] [--build B] [--verbose]\n";

namespace {

// Options "--name value" and switches "--name"; false for anything else.
bool ParseOptions(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                  const std::vector<std::string>& switches, std::map<std::string, std::string>& out)
{
    // A valued option takes the next argument whatever it looks like: "--root --common x" stores
    // "--common" as the root and then fails on "x". A valued option at the very end has nothing to
    // take and also fails. When an option is repeated, the last one wins.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(switches.begin(), switches.end(), a) != switches.end()) {
            // A switch is looked up by its presence in the map; the stored "1" is just a filler.
            out.insert_or_assign(a, std::string(1, '1'));
        } else if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size()) {
            out[a] = args[++i];
        } else {
            // `out` may already hold the options before the bad one, so a caller must not use it
            // after false.
            return false;
        }
    }
    return true;
}

// Crash tests: QXDIAG_KILL_AFTER_FILE_STEPS=n ends the command with SIGKILL
// right after the n-th step that changes files.
long gKillAfter = 0;
// Atomic, so that steps reported from different threads would still be counted one by one.
std::atomic<long> gSteps{0};

// Runs as the file step hook, which Rollback installs only for a positive count. The counter goes
// up before the comparison, so with 3 the process dies inside the third call. SIGKILL cannot be
// caught: no destructor runs and buffered output is lost, as in a real crash.
void KillAtStep() noexcept
{
    if (++gSteps == gKillAfter)
        ::kill(::getpid(), SIGKILL);
}

// Builds the four folders a rollback works on, each passed through AddBackslash. It also changes
// the installation root for the whole process, so it has an effect beyond its return value.
qx::update::InstallFolders Folders(const std::string& root, const std::string& common)
{
    // The Windows and system folders default to the running user's installation
    // root: the one above the program folder, or with the package the user's own.
    qx::SetInstallationRoot(qx::ChooseInstallationRoot(common, qx::ExtractFolder(qx::RemoveBackslash(common))));
    // The last two folders are asked for only now, because they depend on the root set just above;
    // read earlier they would belong to another installation.
    return {qx::AddBackslash(root), qx::AddBackslash(common), qx::AddBackslash(qx::GetWindowsFolder()),
            qx::AddBackslash(qx::GetSystemFolder())};
}

// Changes unit at ten of the next larger one, so small sizes keep their exact figure: 10239 gives
// "10239 bytes", 10240 gives "10.0 KiB", and 10485760 gives "10.0 MiB".
std::string Size(std::uint64_t bytes)
{
    char text[64];
    if (bytes < 10 * 1024)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 10ull * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

// Number of records of one kind in a backup run; Status uses it for the files marked as added.
std::size_t Count(const qx::update::BackupRunInfo& run, qx::update::BackupRecord::Kind kind)
{
    std::size_t n = 0;
    for (const auto& r : run.records)
        n += r.kind == kind ? 1 : 0;
    return n;
}

// Needs "--root" and "--common" in the map, since `at` throws without them; AdminCommand makes
// sure of both. The result is 0 whatever state the site is in, so a script has to read the report
// and not the exit code.
int Status(const std::map<std::string, std::string>& o)
{
    const auto s = qx::update::ReadSiteStatus(o.at("--root"), o.at("--common"));
    using Kind = qx::update::BackupRecord::Kind;
    // Whether updates are checked against the publisher's keys on this site.
    std::string signing;
    // Unusable key settings must not hide the rest of the report, so the exception becomes the
    // text of the signing line.
    try {
        const auto keys = qx::update::TrustedUpdateKeys();
        signing = keys.empty() ? "not signature-checked (no UpdateKeys in the deployment settings)"
                               : "signature-checked against " + std::to_string(keys.size()) + " key(s) in UpdateKeys";
    } catch (const std::exception& e) {
        signing = std::string("refused: ") + e.what();
    }
    if (o.count("--json")) {
        // The ordered variant prints the keys in the order they are set here, where the plain json
        // type would sort them by name.
        nlohmann::ordered_json j;
        j["root"] = s.root;
        j["common"] = s.common;
        j["updateSignatures"] = signing;
        // Facts that are not known are written as null and not left out, so a reader of the JSON
        // finds the same top-level keys for every site.
        j["installed"] = s.versionFound ? nlohmann::ordered_json{{"version", s.version}, {"build", s.build}}
                                        : nlohmann::ordered_json(nullptr);
        j["waiting"] = s.waiting;
        j["partialDownloads"] = s.partial;
        // Set to an array first, so that a site without backups shows [] and not null.
        j["backupRuns"] = nlohmann::ordered_json::array();
        for (const auto& run : s.runs)
            j["backupRuns"].push_back({{"name", run.name},
                                       {"date", run.date},
                                       {"files", run.files.size()},
                                       {"bytes", run.bytes},
                                       {"indexed", run.indexed},
                                       {"added", Count(run, Kind::Added)}});
        if (s.lastRunKnown) {
            const auto& r = s.lastRun;
            j["lastRun"] = {{"kind", r.kind},
                            {"started", r.started},
                            {"ended", r.ended},
                            {"version", r.version},
                            {"build", r.build},
                            {"outcome", r.outcome},
                            {"message", r.message},
                            {"backupRun", r.backupRun},
                            {"restored", r.restored},
                            {"interrupted", s.updateInterrupted},
                            {"running", s.updateRunning}};
        } else {
            j["lastRun"] = nullptr;
        }
        j["interruptedRollback"] =
            s.rollbackInterrupted ? nlohmann::ordered_json{{"run", s.rollbackRun}} : nlohmann::ordered_json(nullptr);
        // With `replace`, bytes that are not valid UTF-8, for instance in a file name, become the
        // replacement character; by default dump would throw and no report would appear.
        std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    std::printf("Site: %s\nLogin program folder: %s\n", s.root.c_str(), s.common.c_str());
    if (s.versionFound)
        std::printf("Installed: version %s build %s\n", s.version.c_str(), s.build.c_str());
    else
        std::printf("Installed: nothing yet (no bin/version.ini)\n");
    std::printf("Updates: %s\n", signing.c_str());
    if (s.waiting.empty()) {
        std::printf("Waiting updates: none\n");
    } else {
        std::printf("Waiting updates: %zu file(s), applied by the next update\n", s.waiting.size());
        for (const auto& name : s.waiting)
            std::printf("  %s\n", name.c_str());
    }
    if (!s.partial.empty()) {
        std::printf("Partial downloads: %zu file(s), continued by the next update\n", s.partial.size());
        for (const auto& name : s.partial)
            std::printf("  %s\n", name.c_str());
    }
    if (s.runs.empty()) {
        std::printf("Backup runs: none\n");
    } else {
        std::printf("Backup runs (oldest first):\n");
        for (const auto& run : s.runs) {
            std::printf("  %-16s %s  %zu file(s), %s", run.name.c_str(), run.date.c_str(), run.files.size(),
                        Size(run.bytes).c_str());
            // The added files are mentioned only when there are some; a count of zero leaves the
            // line shorter.
            if (const std::size_t added = Count(run, Kind::Added))
                std::printf(", %zu added", added);
            std::printf("%s\n", run.indexed ? "" : " (no index: made by an older version)");
        }
    }
    if (s.lastRunKnown) {
        const auto& r = s.lastRun;
        // A rollback is described by the run it restored, any other kind by its target, as in
        // "update to version 7 build 12".
        std::string what =
            r.kind == "rollback" ? "rollback of " + r.restored : "update to version " + r.version + " build " + r.build;
        // Running is tested before interrupted, so a run still at work is not reported as broken
        // off. The end time and outcome are printed only when neither flag is set.
        if (s.updateRunning)
            std::printf("Last run: %s, started %s: running now\n", what.c_str(), r.started.c_str());
        else if (s.updateInterrupted)
            std::printf("Last run: %s, started %s: Interrupted (it never ended; the next sign-in runs it again)\n",
                        what.c_str(), r.started.c_str());
        else
            std::printf("Last run: %s, started %s, ended %s: %s\n", what.c_str(), r.started.c_str(), r.ended.c_str(),
                        r.outcome.c_str());
        if (!r.message.empty())
            std::printf("  %s\n", r.message.c_str());
        for (const auto& problem : r.problems)
            std::printf("  Problem: %s\n", problem.c_str());
        if (!r.backupRun.empty())
            std::printf("  Its backup run: %s\n", r.backupRun.c_str());
    } else {
        std::printf("Last run: not recorded\n");
    }
    // Checked apart from the last run, so the hint also appears when no last run is recorded.
    if (s.rollbackInterrupted)
        std::printf("A rollback of %s was interrupted: run \"qxdiag rollback\" for this site again to complete it.\n",
                    s.rollbackRun.c_str());
    return 0;
}

// Compares without regard to case by raising both sides to upper case.
bool SameText(const std::string& a, const std::string& b) { return qx::UpperText(a) == qx::UpperText(b); }

// stat follows symbolic links, so a link to a folder counts as one; a path that is missing or
// cannot be examined gives false.
bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The site folders ("Serialno_...") directly in `root`, sorted.
std::vector<std::string> SitesIn(const std::string& root)
{
    // Names are appended directly to `root`, which therefore has to end with a separator. The "?"
    // in the pattern asks for at least one character after "Serialno_".
    std::vector<std::string> sites;
    for (const auto& name : qx::SearchNames(root + "Serialno_?*", qx::SearchKind::FolderEntries))
        if (IsFolder(root + name))
            sites.push_back(root + name + "/");
    std::sort(sites.begin(), sites.end());
    return sites;
}

// Without options: every site the running user has, in the installation tree
// the program runs from and in the user's own root.
int ListSites()
{
    const std::string common = qx::platform::ProgramFolder();
    std::vector<std::string> roots;
    const std::string folder = qx::RemoveBackslash(common);
    // The folder above the program counts as an installation root only when the program folder is
    // called COMMON, in upper or lower case.
    if (SameText(qx::ExtractFileNamePart(folder), "COMMON"))
        roots.push_back(qx::ExtractFolder(folder));
    // The user's own root is skipped when it is the one already listed, otherwise its sites would
    // be printed and counted twice.
    if (const std::string own = qx::UserInstallationRoot();
        !own.empty() && std::find(roots.begin(), roots.end(), own) == roots.end())
        roots.push_back(own);
    std::size_t found = 0;
    for (const auto& root : roots) {
        for (const auto& site : SitesIn(root)) {
            ++found;
            // Sites of both roots are read with the program folder this qxdiag runs from, the same
            // one the closing hint names.
            const auto s = qx::update::ReadSiteStatus(site, common);
            std::printf("%s\n", qx::RemoveBackslash(site).c_str());
            if (s.versionFound)
                std::printf("  Installed: version %s build %s\n", s.version.c_str(), s.build.c_str());
            else
                std::printf("  Installed: nothing yet\n");
            if (s.lastRunKnown) {
                const auto& r = s.lastRun;
                std::printf("  Last run: %s, ended %s: %s\n", r.kind.c_str(), r.ended.c_str(), r.outcome.c_str());
            } else {
                std::printf("  Last run: not recorded\n");
            }
            if (!s.waiting.empty())
                std::printf("  Waiting updates: %zu file(s)\n", s.waiting.size());
        }
    }
    if (found == 0) {
        // Joins the roots searched, as in "A or B"; with no root at all the message says "any
        // installation root".
        std::string where;
        for (const auto& root : roots)
            where += (where.empty() ? "" : " or ") + root;
        std::printf("No sites found in %s\n", where.empty() ? "any installation root" : where.c_str());
    } else {
        std::printf("Details of one site: qxdiag status --root SITE --common %s\n", common.c_str());
    }
    return 0;
}

// Gives 1 when programs of the site are running and 0 after a rollback or dry run. Failures inside
// RunRollback arrive as exceptions, which main prints before it ends with 1.
int Rollback(const std::map<std::string, std::string>& o)
{
    qx::update::RollbackRequest request;
    request.folders = Folders(o.at("--root"), o.at("--common"));
    // Empty means that no run was named; the one actually used comes back in `plan.run` and is
    // printed at the end.
    request.run = o.count("--run") ? o.at("--run") : "";
    request.dryRun = o.count("--dry-run") > 0;
    request.command = InvokedAs();
    // Looked up before anything is changed, as files must not be replaced under running programs.
    // A dry run changes nothing, so it prints the same list as a note and goes on.
    const auto running = qx::update::FindSiteProcesses(request.folders.root, request.folders.common);
    if (!running.empty()) {
        std::fprintf(stderr, "%s",
                     request.dryRun
                         ? "Note: a rollback would be refused now; programs of this site are running:\n"
                         : "Rollback refused: programs of this site are running. Close them and try again:\n");
        for (const auto& p : running)
            std::fprintf(stderr, "  process %d: %s\n", static_cast<int>(p.pid), p.program.c_str());
        if (!request.dryRun)
            return 1;
    }
    // The hook has to be in place before RunRollback starts, or the first steps would go
    // uncounted. Text that is not a number gives 0 from atol and leaves the hook out.
    if (const char* kill = std::getenv("QXDIAG_KILL_AFTER_FILE_STEPS"); kill && std::atol(kill) > 0) {
        gKillAfter = std::atol(kill);
        qx::update::SetFileStepHook(KillAtStep);
    }
    // Flushed line by line, so progress shows at once through a pipe and the lines already printed
    // survive a kill by the step hook.
    const auto say = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    const auto plan = qx::update::RunRollback(request, say);
    for (const auto& note : plan.notes)
        std::printf("Note: %s\n", note.c_str());
    if (request.dryRun)
        std::printf("Dry run: %zu change(s) for backup run %s; nothing was changed.\n", plan.steps.size(),
                    plan.run.c_str());
    else
        std::printf("Backup run %s is back in place. What the rollback replaced is kept in backup run %s.\n",
                    plan.run.c_str(), plan.newRun.c_str());
    // The site now holds an older release on purpose: the next update may install an older signed one.
    if (!request.dryRun && !qx::update::ForgetInstalledRelease(request.folders.root))
        std::printf("Note: the record of the release installed last could not be removed; an older signed release "
                    "needs qxdiag update --allow-downgrade\n");
    return 0;
}

// Warnings go to standard error with or without `verbose`. The notes on file times are otherwise
// only counted, with a pointer to --verbose.
int Publish(const std::string& tree, const std::string& output, const qx::update::PublishOptions& options, bool verbose)
{
    // The steady clock keeps the printed duration right even if the system time is set during the
    // run.
    const auto started = std::chrono::steady_clock::now();
    const auto result = qx::update::PublishRelease(tree, output, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (verbose) {
        for (const auto& line : result.lines)
            std::printf("%s\n", line.c_str());
        for (const auto& file : result.oddSeconds)
            std::printf("Note: %s: its time is kept to two seconds in the update list\n", file.c_str());
        for (const auto& file : result.removed)
            std::printf("Removed %s: the earlier release in the output folder served it, this one does not\n",
                        file.c_str());
    }
    for (const auto& warning : result.warnings)
        std::fprintf(stderr, "Warning: %s\n", warning.c_str());
    // The summary is one line put together from parts: the removed files and the signature are
    // added only when they apply, and the line break follows last.
    std::printf("Published %zu file(s), %s, in %.1f s to %s", result.lines.size(),
                Size(static_cast<std::uint64_t>(result.bytes)).c_str(), seconds, output.c_str());
    if (!result.removed.empty())
        std::printf("; %zu file(s) of the earlier release removed", result.removed.size());
    if (result.signatures > 0)
        std::printf("; signed for version %s build %s with %zu key(s)", result.version.c_str(), result.build.c_str(),
                    result.signatures);
    std::printf("\n");
    if (!verbose && (!result.oddSeconds.empty()))
        std::printf("%zu note(s); --verbose lists them\n", result.oddSeconds.size());
    return 0;
}

} // namespace

bool IsAdminCommand(const std::string& command)
{
    return command == "status" || command == "rollback" || command == "publish";
}

int AdminCommand(const std::string& command, const std::vector<std::string>& args)
{
    std::map<std::string, std::string> o;
    // Publish has its own loop because it takes two folders by position and --sign may be
    // repeated; the option map would keep only the last key.
    if (command == "publish") {
        std::vector<std::string> positional;
        qx::update::PublishOptions options;
        bool verbose = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--utc") {
                options.utc = true;
            } else if (a == "--verbose") {
                verbose = true;
            } else if ((a == "--sign" || a == "--version" || a == "--build") && i + 1 < args.size() &&
                       !args[i + 1].empty()) {
                // Moves past the value, so it is not read again as an option or a folder. An
                // option with no value or an empty one never gets here: it falls to the "--" test
                // below and gives 2.
                const std::string& value = args[++i];
                // Each --sign adds another key, while a second --version or --build replaces the
                // first.
                if (a == "--sign")
                    options.signingKeys.push_back(value);
                else
                    (a == "--version" ? options.version : options.build) = value;
            } else if (a.rfind("--", 0) == 0) {
                return 2;
            } else {
                positional.push_back(a);
            }
        }
        if (positional.size() != 2)
            return 2;
        return Publish(positional[0], positional[1], options, verbose);
    }
    // From here on, a command other than status is treated as rollback, so callers should pass
    // only names that IsAdminCommand accepts.
    const bool status = command == "status";
    if (status && args.empty())
        return ListSites();
    // ParseOptions has to run first, as the tests after it read what it stored. A missing option
    // and an empty one are treated alike, because [] creates an empty entry: "status --json" alone
    // gives 2. Past this point both folders are present and not empty.
    if (!ParseOptions(args,
                      status ? std::vector<std::string>{"--root", "--common"}
                             : std::vector<std::string>{"--root", "--common", "--run"},
                      status ? std::vector<std::string>{"--json"} : std::vector<std::string>{"--dry-run"}, o) ||
        o["--root"].empty() || o["--common"].empty())
        return 2;
    // An empty --run, perhaps from an unset shell variable, is refused here; Rollback would
    // otherwise take it as no run named. The count comes first because [] would add the key.
    if (!status && o.count("--run") && o["--run"].empty())
        return 2;
    return status ? Status(o) : Rollback(o);
}
