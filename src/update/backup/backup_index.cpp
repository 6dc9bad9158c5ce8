/*
 * Turns each change of a run into one line of tab-separated text, appends it to the index in the
 * run's backup folder, and parses such lines back into records. Paths are first turned into
 * places, a base name plus a relative path, so records don't depend on where the site is mounted.
 * Callers record first and change afterwards: a failed append raises an error, which stops the
 * change from going ahead unrecorded. Reading is strict, and a line that doesn't parse is dropped.
 */
#include "update/backup/backup_index.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/unicode.h"
#include "update/backup/backups.h"
#include "update/base/install_texts.h"
#include "update/site/site_folder.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace qx::update {

namespace {

// Names may hold any byte but "/" and NUL: tabs and line ends are escaped.
std::string Escape(const std::string& text)
{
    // The percent sign is escaped too, or a name that really holds "%09" would come back as a tab.
    // A tab becomes "%09" and "%" becomes "%25".
    std::string out;
    for (const char c : text) {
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

// Reverses Escape. On false, out may hold the part decoded so far, so callers must drop it.
bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        // Escape writes capital digits, so "%0a" is refused while "%0A" is a line end.
        const auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        // "%25" gives 2 * 16 + 5 = 37, the percent sign.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

const char* const kBases[] = {"ROOT", "COMMON", "WINDOWS", "SYSTEM"};

void Append(const RunContext& ctx, const BackupRecord& record)
{
    const platform::SharedFolder run = SiteOf(const_cast<RunContext&>(ctx)).Find(ctx.backupPath);
    // When the run folder can't be opened, errno from Find is the reason reported, so no other
    // call may come between the two lines.
    const int err = run ? run->AppendLine(kBackupIndexName, FormatBackupRecord(record), kTornRecordMark) : errno;
    if (err != 0)
        throw Error(Format(Tr("Unable to write the backup index in %s"), {ctx.backupPath}) + " (" + std::strerror(err) +
                        ")",
                    ErrorKind::FileSystem, err);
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
    // Empty fields are kept: "R", a place and a trailing tab make three fields, and the empty
    // backup is refused at the end.
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.empty() || fields[0].size() != 1)
        return false;
    const char kind = fields[0][0];
    // The exact count matters: an "A" line closed by the torn mark has three fields instead of two
    // and is refused.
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
    // A base alone, such as "ROOT/", is refused, so no record can name a whole base folder. The
    // split names are not used; only whether the split succeeds counts.
    if (!SplitPlace(r.place, base, relative) || relative.empty() || !platform::SplitRelative(relative, names))
        return false;
    return kind != 'R' || (!r.backup.empty() && platform::SplitRelative(r.backup, names));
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
        // A refused line doesn't end the scan, so records appended after a torn one still count.
        if (ParseBackupRecord(text.substr(start, end - start), r))
            records.push_back(std::move(r));
        start = end + 1;
    }
    return records;
}

// Cuts at the first slash: "ROOT/bin/a.txt" gives "ROOT" and "bin/a.txt". Bases match by exact
// case, and the relative part may be empty on success, which callers must check themselves.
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
    // The names the run walks from the folder's handle, never where a link
    // among them leads now: that could be swapped a moment later.
    return SiteFolders(folders).Place(RemoveBackslash(path));
}

bool BackupFitsPlace(const BackupRecord& record)
{
    std::string base, relative;
    // The other kinds return true here, and a Replaced record whose place can't be split returns
    // false.
    if (record.kind != BackupRecord::Kind::Replaced || !SplitPlace(record.place, base, relative))
        return record.kind != BackupRecord::Kind::Replaced;
    if (record.backup == record.place)
        return true; // a rollback keeps what it replaces under its place
    std::string placeFolder, leaf, copyFolder, copyLeaf;
    SplitFolder(relative, placeFolder, leaf);
    SplitFolder(record.backup, copyFolder, copyLeaf);
    if (platform::Utf8Upper(leaf) != platform::Utf8Upper(copyLeaf))
        return false;
    // A copy lying directly in the run folder is accepted for a file of any folder, on its name
    // alone.
    if (copyFolder.empty())
        return true;
    // The copy lies under the place's folder, or under a numbered folder below it.
    const std::string expected = platform::Utf8Upper((base == "ROOT" ? std::string() : base + "/") + placeFolder);
    // Root places carry no base name in the backup: "ROOT/bin/a.txt" expects "BIN/", while
    // "COMMON/a.txt" expects "COMMON/". Both sides are upper-cased, so case doesn't matter.
    const std::string folder = platform::Utf8Upper(copyFolder);
    if (folder == expected)
        return true;
    // The two extra characters are at least one digit and the closing slash; without them an empty
    // number would pass the digit test.
    if (folder.size() < expected.size() + 2 || folder.compare(0, expected.size(), expected) != 0)
        return false;
    // For "BIN/12/" and expected "BIN/" this takes 7 - 4 - 1 = 2 characters, "12". "BIN/1/2/"
    // leaves "1/2", whose slash fails the test, so only one numbered level is allowed.
    const std::string number = folder.substr(expected.size(), folder.size() - expected.size() - 1);
    return number.find_first_not_of("0123456789") == std::string::npos;
}

namespace {

// The record of `installed` replaced by `backup` ("": added by the run); false
// for a place outside the site's folders, which nothing puts back.
bool RestorePoint(const RunContext& ctx, const std::string& installed, const std::string& backup, BackupRecord& r)
{
    r.place = SiteOf(const_cast<RunContext&>(ctx)).Place(installed);
    if (r.place.empty())
        return false;
    if (!backup.empty()) {
        r.kind = BackupRecord::Kind::Replaced;
        // Drops the run folder's path to leave a relative one, which needs backupPath to end in a
        // slash. A path that doesn't start with it is stored as given.
        r.backup = backup.compare(0, ctx.backupPath.size(), ctx.backupPath) == 0 ? backup.substr(ctx.backupPath.size())
                                                                                 : backup;
    } else {
        r.kind = BackupRecord::Kind::Added;
    }
    return true;
}

} // namespace

void RecordRestorePoint(const RunContext& ctx, const std::string& installed, const std::string& backup)
{
    BackupRecord r;
    // A path outside the site's folders writes nothing and raises nothing, so returning normally
    // doesn't prove that a record exists.
    if (RestorePoint(ctx, installed, backup, r))
        Append(ctx, r);
}

std::string RestorePointLine(const RunContext& ctx, const std::string& installed, const std::string& backup)
{
    BackupRecord r;
    return RestorePoint(ctx, installed, backup, r) ? FormatBackupRecord(r) : std::string();
}

void AppendRecordLines(const RunContext& ctx, const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        // RestorePointLine returns an empty line for a path outside the site, so its results can
        // be passed on unfiltered.
        if (line.empty())
            continue;
        if (!text.empty())
            text += '\n';
        text += line;
    }
    // With nothing to record, the run folder isn't looked up, so its absence is no error here.
    if (text.empty())
        return;
    const platform::SharedFolder run = SiteOf(const_cast<RunContext&>(ctx)).Find(ctx.backupPath);
    // One line per record, the last one ended by the append itself.
    const int err = run ? run->AppendLine(kBackupIndexName, text, kTornRecordMark) : errno;
    if (err != 0)
        throw Error(Format(Tr("Unable to write the backup index in %s"), {ctx.backupPath}) + " (" + std::strerror(err) +
                        ")",
                    ErrorKind::FileSystem, err);
}

// Climbs from the folder to the first parent that exists, then writes the list backwards. With
// only "/site" present, "/site/a/b/" collects "a/b" and "a", and records "a" first.
void RecordNewFolders(const RunContext& ctx, RunBackups& backups, const std::string& folder)
{
    SiteFolders& site = SiteOf(const_cast<RunContext&>(ctx));
    std::vector<std::string> missing;
    std::string path = RemoveBackslash(folder);
    // Judged through the run's handles, one name at a time, as the run makes them.
    while (!path.empty() && path != "/" && !site.Place(path).empty()) {
        // Cleared so that an ENOENT left by an earlier call can't pass for this lookup's result.
        errno = 0;
        // An error other than ENOENT doesn't prove the folder is absent, so the climb stops rather
        // than record it as made by the run.
        if (site.Find(path) || errno != ENOENT)
            break;
        missing.push_back(path);
        path = RemoveBackslash(ExtractFolder(path));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        BackupRecord r;
        r.kind = BackupRecord::Kind::FolderMade;
        r.place = site.Place(*it);
        if (r.place.empty())
            continue;
        // Append needs the backup folder to exist. Asking for it only here means that a run with
        // no missing folders doesn't create one on this path.
        backups.EnsureFolder();
        Append(ctx, r);
    }
}

} // namespace qx::update
