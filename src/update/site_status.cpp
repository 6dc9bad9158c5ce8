/*
 * Gathers the state of one installed site from what lies on disk. The site's folders are opened
 * without following links, and one that can't be opened leaves the fields read from it at their
 * defaults instead of raising an error. The update lock is probed before the run record is judged,
 * because a record that still says Running means an interrupted update only while nobody holds
 * that lock.
 */
#include "update/site_status.h"

#include "common/text.h"
#include "platform/ini_file.h"
#include "protocol/host_text.h"
#include "update/backup/rollback.h"
#include "update/manifest.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <set>
#include <sys/file.h>

namespace qx::update {

SiteStatus ReadSiteStatus(const std::string& root, const std::string& common)
{
    SiteStatus s;
    s.root = AddBackslash(root);
    s.common = AddBackslash(common);
    const platform::SharedFolder top = OpenOwnedFolder(RemoveBackslash(root), TreeWalk::Read);
    const platform::SharedFolder bin =
        top ? platform::OpenShared(top, "bin", platform::LinkPolicy::NeverFollow, false) : platform::SharedFolder();
    std::string text;
    if (bin) {
        const std::string name = bin->FindNoCase("version.ini");
        // A file that was read counts as found even when it lacks the keys; version and build are
        // then empty.
        if (!name.empty() && bin->ReadWhole(name, text)) {
            s.versionFound = true;
            s.version = platform::FindProfileValue(text, "tessanet", "version").value_or("");
            s.build = platform::FindProfileValue(text, "tessanet", "build").value_or("");
        }
    }
    const platform::SharedFolder updates =
        top ? platform::OpenShared(top, "bin/updates", platform::LinkPolicy::NeverFollow, false)
            : platform::SharedFolder();
    if (updates && updates->ReadWhole("tnfiles.lst", text)) {
        // Folder names are put in upper case before the lookup, so a match relies on NamesInList
        // giving upper case too.
        const std::set<std::string> named = NamesInList(text);
        for (const auto& name : updates->Names())
            if (UpperText(name) != "TNFILES.LST" && named.count(UpperText(name)) &&
                updates->KindOf(name) == platform::EntryKind::File)
                s.waiting.push_back(name);
    }
    if (updates) {
        const std::string tail = ".partial";
        // ".a.zip.partial" has 14 characters, of which 14 - 8 - 1 = 5 are kept: "a.zip". The size
        // test drops "..partial", which would leave an empty name.
        for (const auto& name : updates->Names())
            if (name.size() > tail.size() + 1 && name[0] == '.' &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
                updates->KindOf(name) == platform::EntryKind::File)
                s.partial.push_back(name.substr(1, name.size() - tail.size() - 1));
        // A run holds this lock from its start to its end; a free lock means nobody runs it.
        s.updateRunning = ::flock(updates->Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!s.updateRunning)
            ::flock(updates->Get(), LOCK_UN);
    }
    const platform::SharedFolder backups =
        top ? platform::OpenShared(top, "bin/backup", platform::LinkPolicy::NeverFollow, false)
            : platform::SharedFolder();
    s.runs = ListBackupRuns(backups);
    s.lastRunKnown = LoadRunRecord(root, s.lastRun);
    // Without an updates folder updateRunning stays false, so a Running record then counts as
    // interrupted.
    s.updateInterrupted =
        s.lastRunKnown && s.lastRun.kind == "update" && s.lastRun.outcome == "Running" && !s.updateRunning;
    if (backups && backups->ReadWhole(kRollbackJournalName, text)) {
        s.rollbackInterrupted = true;
        s.rollbackRun = platform::FindProfileValue(text, "Rollback", "Run").value_or("");
    }
    return s;
}

} // namespace qx::update
