#include "update/site_status.h"

#include "common/text.h"
#include "platform/ini_file.h"
#include "protocol/host_text.h"
#include "update/backup/rollback.h"
#include "update/manifest.h"
#include "update/site/site_files.h"

#include <cerrno>
#include <set>
#include <sys/file.h>

namespace qx::update {

SiteStatus ReadSiteStatus(const std::string& root, const std::string& common)
{
    SiteStatus s;
    s.root = AddBackslash(root);
    s.common = AddBackslash(common);
    const FolderHandle top = sitefs::OpenTop(RemoveBackslash(root), TreeWalk::Read);
    const FolderHandle bin = top ? sitefs::Walk(top, "bin", false) : FolderHandle();
    std::string text;
    if (bin) {
        const std::string name = sitefs::FindEntry(bin->Get(), "version.ini");
        if (!name.empty() && sitefs::ReadWhole(bin->Get(), name, text)) {
            s.versionFound = true;
            s.version = platform::FindProfileValue(text, "tessanet", "version").value_or("");
            s.build = platform::FindProfileValue(text, "tessanet", "build").value_or("");
        }
    }
    const FolderHandle updates = top ? sitefs::Walk(top, "bin/updates", false) : FolderHandle();
    if (updates && sitefs::ReadWhole(updates->Get(), "tnfiles.lst", text)) {
        text = HostCodePage().ToUtf8(text);
        std::set<std::string> named;
        std::size_t start = 0;
        for (int index = 0; start < text.size(); ++index) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const ManifestEntry e = ParseManifestLine(text.substr(start, end - start), index);
            if (!e.name.empty())
                named.insert(UpperText(e.name));
            start = end + 1;
        }
        for (const auto& name : sitefs::List(updates->Get()))
            if (UpperText(name) != "TNFILES.LST" && named.count(UpperText(name)) &&
                sitefs::KindOf(updates->Get(), name) == sitefs::Kind::File)
                s.waiting.push_back(name);
    }
    if (updates) {
        const std::string tail = ".partial";
        for (const auto& name : sitefs::List(updates->Get()))
            if (name.size() > tail.size() + 1 && name[0] == '.' &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
                sitefs::KindOf(updates->Get(), name) == sitefs::Kind::File)
                s.partial.push_back(name.substr(1, name.size() - tail.size() - 1));
        // A run holds this lock from its start to its end; a free lock means nobody runs it.
        s.updateRunning = ::flock(updates->Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!s.updateRunning)
            ::flock(updates->Get(), LOCK_UN);
    }
    const FolderHandle backups = top ? sitefs::Walk(top, "bin/backup", false) : FolderHandle();
    s.runs = ListBackupRuns(backups);
    s.lastRunKnown = LoadRunRecord(root, s.lastRun);
    s.updateInterrupted =
        s.lastRunKnown && s.lastRun.kind == "update" && s.lastRun.outcome == "Running" && !s.updateRunning;
    if (backups && sitefs::ReadWhole(backups->Get(), kRollbackJournalName, text)) {
        s.rollbackInterrupted = true;
        s.rollbackRun = platform::FindProfileValue(text, "Rollback", "Run").value_or("");
    }
    return s;
}

} // namespace qx::update
