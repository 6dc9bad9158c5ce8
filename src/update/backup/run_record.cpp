/*
 * Keeps a small ini text in the site's backup folder that tells how the last run ended, and saves
 * the update list the run replaces among that run's backups. An update builds a SavedManifest
 * before it fetches a new list, calls RecordUpdateStart before its first change, and ends with
 * RecordUpdateOutcome, which files the old list and then overwrites the "Running" record.
 * RunLeftWorkUndone judges a loaded record, so a run that died midway is still noticed through its
 * "Running" outcome. Folders are reached from the site root without following links.
 */
#include "update/backup/run_record.h"

#include "common/text.h"
#include "platform/ini_file.h"
#include "update/backup/backup_index.h"
#include "update/backup/backups.h"
#include "update/site/site_folder.h"
#include "update/site/tree_owner.h"

#include <ctime>

namespace qx::update {

namespace {

constexpr const char* kSection = "LastRun";

// One line per value: line breaks inside a value would add keys.
std::string OneLine(std::string text)
{
    // Each break character becomes one space, so "a\r\nb" turns into "a" and "b" with two spaces
    // between and the length stays the same.
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// Turns "240131_154502" into "2024-01-31 15:45:02"; a "_n" suffix is ignored. The fixed offsets
// count on BackupFolderDate having accepted the name first, and a refused name gives an empty
// text.
std::string FromBackupName(const std::string& name)
{
    long days = 0;
    if (!BackupFolderDate(name, days))
        return {};
    return "20" + name.substr(0, 2) + "-" + name.substr(2, 2) + "-" + name.substr(4, 2) + " " + name.substr(7, 2) +
           ":" + name.substr(9, 2) + ":" + name.substr(11, 2);
}

} // namespace

std::string LocalTimeText()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    // The text takes 19 characters and its end mark, so it fits the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

bool SaveRunRecord(const std::string& rootPath, const RunRecord& r)
{
    platform::SharedFolder root;
    try {
        root = OpenOwnedFolder(RemoveBackslash(rootPath));
    } catch (const Error& e) {
        // Only a refused link becomes a plain false; other errors still reach the caller.
        if (e.Kind() != ErrorKind::LinkRefused)
            throw;
        return false; // nothing is written into a tree that another user can change
    }
    const platform::SharedFolder folder =
        root ? platform::OpenShared(root, "bin/backup", platform::LinkPolicy::NeverFollow, true)
             : platform::SharedFolder();
    if (!folder)
        return false;
    std::string text = std::string("[") + kSection + "]\n";
    const std::pair<const char*, const std::string*> values[] = {
        {"Kind", &r.kind},       {"Started", &r.started},     {"Ended", &r.ended},
        {"Version", &r.version}, {"Build", &r.build},         {"Outcome", &r.outcome},
        {"Message", &r.message}, {"BackupRun", &r.backupRun}, {"Restored", &r.restored}};
    for (const auto& [key, value] : values)
        text += std::string(key) + "=" + OneLine(*value) + "\n";
    // Problem keys count from 1 without gaps, because LoadRunRecord stops at the first number it
    // does not find.
    for (std::size_t i = 0; i < r.problems.size(); ++i)
        text += "Problem" + std::to_string(i + 1) + "=" + OneLine(r.problems[i]) + "\n";
    // The whole text is replaced, so no Problem lines of a longer earlier record stay behind.
    return folder->ReplaceWhole(kRunRecordName, text) == 0;
}

bool LoadRunRecord(const std::string& rootPath, RunRecord& r)
{
    const platform::SharedFolder root = OpenOwnedFolder(RemoveBackslash(rootPath), TreeWalk::Read);
    const platform::SharedFolder folder =
        root ? platform::OpenShared(root, "bin/backup", platform::LinkPolicy::NeverFollow, false)
             : platform::SharedFolder();
    std::string text;
    if (!folder || !folder->ReadWhole(kRunRecordName, text))
        return false;
    // A missing key reads as an empty text, so a record without it still loads.
    const auto get = [&](const char* key) { return platform::FindProfileValue(text, kSection, key).value_or(""); };
    r.kind = get("Kind");
    r.started = get("Started");
    r.ended = get("Ended");
    r.version = get("Version");
    r.build = get("Build");
    r.outcome = get("Outcome");
    r.message = get("Message");
    r.backupRun = get("BackupRun");
    r.restored = get("Restored");
    for (int i = 1;; ++i) {
        const auto problem = platform::FindProfileValue(text, kSection, "Problem" + std::to_string(i));
        if (!problem)
            break;
        // Problems are appended to what the caller's record already holds, so pass a fresh one.
        r.problems.push_back(*problem);
    }
    // Kind is the one value a record must have; without it the result is false, although the other
    // fields have been filled in.
    return !r.kind.empty();
}

SavedManifest::SavedManifest(const RunContext& ctx)
{
    // Reached from the site root without following links: a link planted at
    // bin/updates must not make root read another folder's list.
    const std::string root = AddBackslash(ctx.inputs.folders.root), updates = AddBackslash(ctx.inputs.UpdatesPath());
    // The updates folder must lie under the root, because the walk below starts there:
    // "/srv/site/" and "/srv/site/bin/updates/" leave "bin/updates". The closing slash keeps
    // "/srv/site2/" from matching. Otherwise found_ stays false.
    if (root.size() <= 1 || updates.compare(0, root.size(), root) != 0)
        return;
    // Only read: the run itself refuses a tree that another user can change.
    platform::SharedFolder top;
    try {
        top = OpenOwnedFolder(RemoveBackslash(root), TreeWalk::Read);
    } catch (const Error& e) {
        if (e.Kind() != ErrorKind::LinkRefused)
            throw;
        return; // the run names the link when it starts
    }
    const platform::SharedFolder folder = top ? platform::OpenShared(top, RemoveBackslash(updates.substr(root.size())),
                                                                     platform::LinkPolicy::NeverFollow, false)
                                              : platform::SharedFolder();
    struct stat st {};
    if (!folder || folder->KindOf("tnfiles.lst", &st) != platform::EntryKind::File)
        return;
    found_ = folder->ReadWhole("tnfiles.lst", bytes_);
    mode_ = st.st_mode & 0777;
    // Access time first, then modification time; KeepIn hands the pair on in this order with the
    // copy.
    times_[0] = st.st_atim;
    times_[1] = st.st_mtim;
}

void SavedManifest::KeepIn(const RunContext& ctx) const
{
    const std::string place = PlaceOf(ctx.inputs.folders, ctx.inputs.UpdatesPath() + "tnfiles.lst");
    std::string base, relative;
    const platform::SharedFolder run = SiteOf(const_cast<RunContext&>(ctx)).Find(ctx.backupPath);
    // For a list in the site's bin/updates, place is "ROOT/bin/updates/tnfiles.lst" and relative
    // is "bin/updates/tnfiles.lst". A place under another base is not kept.
    if (!run || place.empty() || !SplitPlace(place, base, relative) || base != "ROOT")
        return;
    // With no earlier list found, the index says the run added the file, so a rollback removes it
    // instead of restoring a copy.
    BackupRecord record{BackupRecord::Kind::Added, place, {}};
    if (found_) {
        // In a subfolder named after its folder, as the run's other copies of a second name.
        const auto slash = relative.rfind('/');
        const platform::SharedFolder folder =
            platform::OpenShared(run, relative.substr(0, slash), platform::LinkPolicy::NeverFollow, true);
        const std::string name = relative.substr(slash + 1);
        // A copy already in the run's folder is never overwritten. If the copy cannot be written,
        // the method leaves before the index line, so the index does not name a copy that failed.
        if (!folder || folder->KindOf(name) != platform::EntryKind::Missing ||
            folder->ReplaceWhole(name, bytes_, mode_, times_) != 0)
            return;
        record = {BackupRecord::Kind::Replaced, place, relative};
    }
    run->AppendLine(kBackupIndexName, FormatBackupRecord(record), kTornRecordMark);
}

void RecordUpdateStart(const RunContext& ctx, const std::string& version, const std::string& build)
{
    RunRecord r;
    r.kind = "update";
    r.started = FromBackupName(ctx.inputs.backupName);
    r.version = version;
    r.build = build;
    // This outcome stays on disk until RecordUpdateOutcome replaces it, which is how an
    // interrupted run is recognised later.
    r.outcome = "Running";
    SaveRunRecord(ctx.inputs.folders.root, r);
}

bool RunLeftWorkUndone(const RunRecord& record)
{
    // "Problems" is left out because what was skipped for good would not change with another run;
    // a rollback's record never asks for one.
    return record.kind == "update" &&
           (record.outcome == "Running" || record.outcome == "Failed" || record.outcome == "Incomplete");
}

void RecordUpdateOutcome(const RunContext& ctx, const std::string& version, const std::string& build, bool failed,
                         const std::string& message, const SavedManifest& previous)
{
    // Without a backup run there is no folder or index to keep the old list in.
    if (ctx.backupCreated)
        previous.KeepIn(ctx);
    RunRecord r;
    r.kind = "update";
    r.started = FromBackupName(ctx.inputs.backupName);
    r.ended = LocalTimeText();
    r.version = version;
    r.build = build;
    // The order decides: failure wins over everything, then a problem that may pass, then any
    // other. A finished run with one transient and two lasting problems is "Incomplete", so the
    // next run tries again.
    r.outcome = failed                       ? "Failed"
                : ctx.HasTransientProblems() ? "Incomplete"
                : !ctx.problems.empty()      ? "Problems"
                                             : "OK";
    r.message = failed || !ctx.problems.empty() ? message : "";
    // The trailing slash is taken off first so that the last part of the path is the run's name,
    // such as "240131_154502".
    if (ctx.backupCreated)
        r.backupRun = ExtractFileNamePart(RemoveBackslash(ctx.backupPath));
    for (const RunProblem& p : ctx.problems)
        r.problems.push_back(p.text);
    SaveRunRecord(ctx.inputs.folders.root, r);
}

} // namespace qx::update
