/*
 * Turns the run folders below the backup root into `BackupRunInfo` values. The listing tries each
 * name in the root through the single-run reader, which checks the name and the entry's kind,
 * parses the index and gathers the copies with a recursive walk. Names that are not run folders
 * drop out quietly, and what remains is sorted by time.
 */
#include "update/backup/backup_runs.h"

#include "update/backup/backups.h"
#include "update/site/tree_owner.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <tuple>

namespace qx::update {

namespace {

// Sort key: date and time, then the "_n" of runs started in the same second.
std::tuple<std::string, long> Key(const std::string& name)
{
    // The number is compared as a number: "240105_101500" counts as 1, "240105_101500_2" as 2 and
    // "240105_101500_10" as 10, where plain text order would put "_10" before "_2".
    return {name.substr(0, 13), name.size() > 14 ? std::atol(name.c_str() + 14) : 1};
}

bool Temporary(const std::string& name)
{
    return name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

void Collect(const platform::Folder& folder, const std::string& prefix, BackupRunInfo& info, int depth)
{
    for (const auto& name : folder.Names()) {
        // The index is left out only at the top of the run; a file of that name in a subfolder is
        // a copy like the others.
        if (Temporary(name) || (depth == 0 && name == kBackupIndexName))
            continue;
        struct stat st {};
        const auto kind = folder.KindOf(name, &st);
        if (kind == platform::EntryKind::File) {
            info.files.push_back(prefix + name);
            info.bytes += static_cast<std::uint64_t>(st.st_size);
        } else if (kind == platform::EntryKind::Folder && depth < 64) {
            const platform::Folder child = folder.Open(name, platform::LinkPolicy::NeverFollow);
            if (child)
                Collect(child, prefix + name + "/", info, depth + 1);
        }
    }
}

} // namespace

bool ReadBackupRun(const platform::SharedFolder& backupRoot, const std::string& name, BackupRunInfo& info)
{
    long days = 0;
    if (!backupRoot || !BackupFolderDate(name, days) || backupRoot->KindOf(name) != platform::EntryKind::Folder)
        return false;
    const platform::SharedFolder run = platform::OpenShared(backupRoot, name, platform::LinkPolicy::NeverFollow, false);
    if (!run)
        return false;
    // Cleared only after the checks, so a false return leaves the caller's `info` as it was.
    info = {};
    info.name = name;
    info.date = "20" + name.substr(0, 2) + "-" + name.substr(2, 2) + "-" + name.substr(4, 2) + " " + name.substr(7, 2) +
                ":" + name.substr(9, 2) + ":" + name.substr(11, 2);
    std::string index;
    if (run->ReadWhole(kBackupIndexName, index)) {
        info.indexed = true;
        info.records = ParseBackupIndex(index);
    }
    Collect(*run, "", info, 0);
    std::sort(info.files.begin(), info.files.end());
    return true;
}

std::vector<BackupRunInfo> ListBackupRuns(const platform::SharedFolder& backupRoot)
{
    std::vector<BackupRunInfo> runs;
    if (!backupRoot)
        return runs;
    for (const auto& name : backupRoot->Names()) {
        BackupRunInfo info;
        if (ReadBackupRun(backupRoot, name, info))
            runs.push_back(std::move(info));
    }
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return Key(a.name) < Key(b.name); });
    return runs;
}

} // namespace qx::update
