/*
 * Writes and reads the index in a run's backup folder that tells how to undo the run: one line for
 * each file replaced, file added or folder made. The recorders turn a path into a place, a base
 * name plus a relative path, and append the escaped record through the site's folder handle.
 * Reading goes the other way: ParseBackupIndex cuts the text into lines, ParseBackupRecord splits
 * and then unescapes each, and SplitPlace accepts just the bases in kBases. The backup folder must
 * exist, and ctx.backupPath must hold its final name, before a record is written.
 */
#include "update/backup_index.h"

#include "common/text.h"
#include "platform/error.h"
#include "update/backups.h"
#include "update/install_texts.h"
#include "update/path_check.h"
#include "update/site_files.h"
#include "update/site_folder.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace qx::update {

namespace {

// Names may hold any byte but "/" and NUL: tabs and line ends are escaped.
std::string Escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // The escape character is escaped too, which keeps decoding unambiguous: "50%" becomes
        // "50%25" and a tab becomes "%09".
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[(static_cast<unsigned char>(c) >> 4) & 15];
            out += hex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: "%4" fails at i = 0 because 0 + 2 >= 2, while "%41" has size 3
        // and gives "A".
        if (i + 2 >= text.size())
            return false;
        const auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The bases a record may start with. PlaceOf writes the same four; one missing here would make its
// records unreadable.
const char* const kBases[] = {"ROOT", "COMMON", "WINDOWS", "SYSTEM"};

void Append(const RunContext& ctx, const BackupRecord& record)
{
    const FolderHandle run = SiteOf(const_cast<RunContext&>(ctx)).Find(ctx.backupPath);
    const int err =
        run ? sitefs::AppendLine(run->Get(), kBackupIndexName, FormatBackupRecord(record), kTornRecordMark) : errno;
    if (err != 0)
        throw Error(Format(Tr("Unable to write the backup index in %s"), {ctx.backupPath}) + " (" + std::strerror(err) +
                    ")");
}

} // namespace

std::string FormatBackupRecord(const BackupRecord& r)
{
    switch (r.kind) {
    case BackupRecord::Kind::Replaced: return "R\t" + Escape(r.place) + "\t" + Escape(r.backup);
    case BackupRecord::Kind::Added: return "A\t" + Escape(r.place);
    case BackupRecord::Kind::FolderMade: return "D\t" + Escape(r.place);
    }
    return {};
}

bool ParseBackupRecord(const std::string& line, BackupRecord& r)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        // Splitting comes before unescaping, so a tab inside a name, still "%09" here, cannot pass
        // for a separator.
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.empty() || fields[0].size() != 1)
        return false;
    const char kind = fields[0][0];
    const std::size_t wanted = kind == 'R' ? 3 : 2;
    if ((kind != 'R' && kind != 'A' && kind != 'D') || fields.size() != wanted)
        return false;
    r = {};
    r.kind = kind == 'R'   ? BackupRecord::Kind::Replaced
             : kind == 'A' ? BackupRecord::Kind::Added
                           : BackupRecord::Kind::FolderMade;
    if (!Unescape(fields[1], r.place) || (kind == 'R' && !Unescape(fields[2], r.backup)))
        return false;
    std::string base, relative;
    std::vector<std::string> names;
    // A base alone, as in "ROOT/", is refused: a record must name something below it.
    if (!SplitPlace(r.place, base, relative) || relative.empty() || !sitefs::SplitRelative(relative, names))
        return false;
    return kind != 'R' || (!r.backup.empty() && sitefs::SplitRelative(r.backup, names));
}

std::vector<BackupRecord> ParseBackupIndex(const std::string& text)
{
    std::vector<BackupRecord> records;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // torn by a crash: its change was never made
        BackupRecord r;
        // A malformed line is dropped alone; the records around it keep their file order.
        if (ParseBackupRecord(text.substr(start, end - start), r))
            records.push_back(std::move(r));
        start = end + 1;
    }
    return records;
}

bool SplitPlace(const std::string& place, std::string& base, std::string& relative)
{
    const auto slash = place.find('/');
    if (slash == std::string::npos)
        return false;
    base = place.substr(0, slash);
    relative = place.substr(slash + 1);
    for (const char* known : kBases)
        if (base == known)
            return true;
    return false;
}

std::string PlaceOf(const InstallFolders& folders, const std::string& path)
{
    const std::string real = RealLocation(path);
    // The first match wins, so COMMON comes before ROOT: with root "/s/" and common "/s/login/",
    // "/s/login/a" becomes "COMMON/a", not "ROOT/login/a".
    const struct {
        const std::string& folder;
        const char* base;
    } bases[] = {
        {folders.common, "COMMON"}, {folders.root, "ROOT"}, {folders.windows, "WINDOWS"}, {folders.system, "SYSTEM"}};
    for (const auto& b : bases) {
        if (b.folder.empty())
            continue;
        const std::string folder = RealLocation(AddBackslash(b.folder));
        // Strictly longer, so the folder itself has no place.
        if (!folder.empty() && real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0)
            return std::string(b.base) + "/" + real.substr(folder.size());
    }
    return {};
}

void RecordRestorePoint(const RunContext& ctx, const std::string& installed, const std::string& backup)
{
    BackupRecord r;
    r.place = PlaceOf(ctx.folders, installed);
    if (r.place.empty())
        return; // the guard keeps installs inside the folders; nothing to put back elsewhere
    if (!backup.empty()) {
        r.kind = BackupRecord::Kind::Replaced;
        // Stored relative to the run's folder: with backupPath "/b/r/", "/b/r/bin/a" is kept as
        // "bin/a".
        r.backup = backup.compare(0, ctx.backupPath.size(), ctx.backupPath) == 0 ? backup.substr(ctx.backupPath.size())
                                                                                 : backup;
    } else {
        r.kind = BackupRecord::Kind::Added;
    }
    Append(ctx, r);
}

// Must run before the folders are made, since it finds them by their absence. It climbs until an
// ancestor exists or lstat fails with something other than ENOENT. For "/s/x/y" with only "/s"
// there, missing is "/s/x/y", "/s/x"; the reversed loop then records the parent first.
void RecordNewFolders(const RunContext& ctx, RunBackups& backups, const std::string& folder)
{
    std::vector<std::string> missing;
    std::string path = RemoveBackslash(folder);
    struct stat st {};
    while (!path.empty() && path != "/" && ::lstat(RealLocation(path).c_str(), &st) != 0 && errno == ENOENT) {
        missing.push_back(path);
        path = RemoveBackslash(ExtractFolder(path));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        BackupRecord r;
        r.kind = BackupRecord::Kind::FolderMade;
        r.place = PlaceOf(ctx.folders, *it);
        if (r.place.empty())
            continue;
        // Left until a record is certain, so a call with nothing to record makes no backup folder;
        // later rounds return at once.
        backups.EnsureFolder();
        Append(ctx, r);
    }
}

} // namespace qx::update
