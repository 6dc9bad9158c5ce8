/*
 * Copies each existing file a run is about to replace into the run's own backup folder and has the
 * index record it. The folder is made on first need, which also settles its final name in
 * ctx_.backupPath; after that RelativeFolder and Reserve choose a free name in it for each copy.
 * BackupFolderDate reads such a folder's name back into a day number through DaysFromCivil.
 */
#include "update/backups.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/unicode.h"
#include "update/backup_index.h"
#include "update/file_steps.h"
#include "update/path_check.h"
#include "update/safe_copy.h"

#include <cerrno>
#include <sys/stat.h>

namespace qx::update {

// Counts days since 1970-01-01, with years starting in March so that the leap day comes last. For
// 1970-01-01 itself: year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468
// = 0.
long DaysFromCivil(int year, unsigned month, unsigned day)
{
    // Howard Hinnant's days_from_civil.
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

bool BackupFolderDate(const std::string& name, long& days)
{
    if (name.size() < 13 || name[6] != '_')
        return false;
    for (std::size_t i = 0; i < 13; ++i)
        if (i != 6 && (name[i] < '0' || name[i] > '9'))
            return false;
    if (name.size() > 13) {
        // Digits must follow the second "_": "240229_120000_2" passes, "240229_120000_" does not.
        if (name[13] != '_' || name.size() == 14 || name.find_first_not_of("0123456789", 14) != std::string::npos)
            return false;
    }
    const auto two = [&](std::size_t at) { return static_cast<unsigned>((name[at] - '0') * 10 + (name[at + 1] - '0')); };
    const unsigned month = two(2), day = two(4);
    if (month < 1 || month > 12 || day < 1 || day > 31 || two(7) > 23 || two(9) > 59 || two(11) > 59)
        return false;
    days = DaysFromCivil(2000 + static_cast<int>(two(0)), month, day);
    return true;
}

RunBackups::RunBackups(RunContext& ctx) : ctx_(ctx) {}

void RunBackups::EnsureFolder()
{
    if (ctx_.backupCreated)
        return;
    MakeFolderOrFail(ctx_.backupRoot);
    const std::string base = RemoveBackslash(ctx_.backupPath);
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? base : base + "_" + std::to_string(n);
        // mkdir itself claims the name. EEXIST means it is taken, so "_2" is tried next, then
        // "_3", with no separate existence check that could go stale.
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            FileStep();
            ctx_.backupPath = candidate + "/";
            ctx_.backupCreated = true;
            return;
        }
        if (errno != EEXIST || n >= 1000)
            throw Error("Unable to create directory: " + ctx_.backupPath);
    }
}

std::string RunBackups::RelativeFolder(const std::string& folder) const
{
    const std::string real = RealLocation(AddBackslash(folder));
    const struct {
        const std::string& base;
        const char* prefix;
    } places[] = {{ctx_.folders.common, "COMMON/"},
                  {ctx_.folders.root, ""},
                  {ctx_.folders.windows, "WINDOWS/"},
                  {ctx_.folders.system, "SYSTEM/"}};
    for (const auto& p : places) {
        const std::string base = RealLocation(AddBackslash(p.base));
        if (!base.empty() && IsWithin(real, base))
            return p.prefix + real.substr(base.size());
    }
    return "OTHER/";
}

std::string RunBackups::Reserve(const std::string& folder, const std::string& target)
{
    const std::string relative = RelativeFolder(folder);
    for (int n = 1;; ++n) {
        // A second "a.dll", from bin, becomes "bin/a.dll" and a third "bin/2/a.dll". For the root,
        // relative is empty, so n = 2 repeats the plain name, already taken, and n = 3 gives
        // "2/a.dll".
        std::string candidate = n == 1 ? target : n == 2 ? relative + target : relative + std::to_string(n - 1) + "/" + target;
        // Upper-cased, so that two names differing only in case do not share a backup.
        const std::string key = platform::Utf8Upper(candidate);
        if (used_.count(key) || RegularFileExists(ctx_.backupPath + candidate))
            continue;
        used_.insert(key);
        return ctx_.backupPath + candidate;
    }
}

void RunBackups::Backup(const std::string& folder, const std::string& target)
{
    const std::string current = folder + target;
    EnsureFolder();
    if (!RegularFileExists(current))
        return RecordRestorePoint(ctx_, current, ""); // added by this run
    const std::string backup = Reserve(folder, target);
    // Recorded before the copy, so a stop in between can leave a record without a finished backup.
    RecordRestorePoint(ctx_, current, backup);
    MakeFolderOrFail(ExtractFolder(backup));
    SafeCopyFile(current, backup, CopyModes::Source, false);
}

} // namespace qx::update
