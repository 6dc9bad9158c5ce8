#include "update/compare.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "update/base/install_texts.h"
#include "update/site/installed_facts.h"
#include "update/site/site_folder.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qx::update {

namespace {

// What the comparison needs of one file.
struct Probe {
    int folderFd = -1;       // where it was found
    std::string otherCase;   // its spelling there when that is not the name asked for (always for a waiting file)
    bool found = false;      // a normal file (FileFound)
    std::int32_t stamp = -1; // FileDateStamp
    std::int64_t size = -1;  // FileSizeOf
};

// Whether the file can be opened for reading: decided from the stat for
// root and for the file's owner (the owner's bits are final), else asked.
bool Readable(int folderFd, const char* name, uid_t owner, mode_t mode)
{
    static const uid_t self = ::geteuid();
    if (self == 0)
        return true;
    if (owner == self)
        return (mode & S_IRUSR) != 0;
    return ::faccessat(folderFd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// The folder of the entries being compared, held open while consecutive
// entries share it: each file is then one stat relative to it. Reached from
// the checked site root like every folder of the site.
class CurrentFolder {
public:
    CurrentFolder(SiteFolders& site, const InstalledFacts* seen) : site_(site), seen_(seen) {}
    // The folder `folder`, empty when it does not exist.
    const platform::SharedFolder& For(std::string_view folder)
    {
        // Entries of one folder share its text, so this is mostly a pointer compare.
        if (folder.data() != name_.data() || folder.size() != name_.size()) {
            if (folder != name_) {
                handle_ = site_.Find(std::string(folder));
                files_ = seen_ && handle_ ? seen_->In(handle_->Get()) : nullptr;
            }
            name_ = folder;
        }
        return handle_;
    }
    // What was seen beforehand in the current folder, if it was listed.
    const InstalledFacts::Files* Seen() const { return files_; }

private:
    SiteFolders& site_;
    const InstalledFacts* seen_;
    std::string_view name_; // refers into the manifest being compared
    platform::SharedFolder handle_;
    const InstalledFacts::Files* files_ = nullptr;
};

// One stat in the common case; the case-insensitive lookup only when the
// exact spelling is missing. Nothing is followed: a link stands for no file,
// so it is replaced. Readability (FileSizeOf needs an open file) is checked
// only when the size is the one that matters.
Probe ProbeFile(const platform::SharedFolder& folder, const std::string& name, std::int64_t wantedSize,
                const InstalledFacts::Files* seen = nullptr)
{
    Probe p;
    if (!folder)
        return p;
    const int folderFd = folder->Get();
    if (seen) {
        if (const InstalledFacts::Facts* known = seen->Find(name)) {
            const InstalledFacts::Facts& f = *known;
            if (!S_ISREG(f.mode))
                return p;
            p.folderFd = folderFd;
            p.found = !name.empty() && name[0] != '.';
            p.stamp = DosStampFromTime(f.mtime);
            p.size = f.size;
            if (p.size == wantedSize && !Readable(folderFd, name.c_str(), f.uid, f.mode))
                p.size = -1;
            return p;
        }
    }
    const char* real = name.c_str();
    struct stat st {};
    if (::fstatat(folderFd, real, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return p;
        p.otherCase = folder->NameNoCase(name);
        if (p.otherCase == name || ::fstatat(folderFd, p.otherCase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Probe{};
        real = p.otherCase.c_str();
    }
    if (!S_ISREG(st.st_mode))
        return Probe{};
    p.folderFd = folderFd;
    p.found = real[0] != '\0' && real[0] != '.';
    p.stamp = DosStampFromTime(st.st_mtim.tv_sec);
    p.size = static_cast<std::int64_t>(st.st_size);
    if (p.size == wantedSize && !Readable(folderFd, real, st.st_uid, st.st_mode))
        p.size = -1;
    return p;
}

// The files waiting in the updates folder, listed once: most entries have none.
class WaitingFiles {
public:
    explicit WaitingFiles(platform::SharedFolder folder) : folder_(std::move(folder))
    {
        if (!folder_)
            return;
        // Only read: a comparison alone changes nothing.
        for (const auto& name : folder_->Names())
            if (name[0] != '.')
                names_.emplace(UpperText(name), name);
    }
    Probe ProbeFor(std::string_view name, std::int64_t wantedSize) const
    {
        if (names_.empty())
            return {};
        const auto it = names_.find(UpperText(name));
        if (it == names_.end())
            return {};
        Probe p = ProbeFile(folder_, it->second, wantedSize);
        if (p.folderFd >= 0 && p.otherCase.empty())
            p.otherCase = it->second; // the spelling in the folder, for a restamp
        return p;
    }

private:
    platform::SharedFolder folder_;
    std::unordered_map<std::string, std::string> names_; // upper-cased -> real spelling
};

} // namespace

std::string DateTimeText(double dateTime)
{
    const long long seconds = std::llround((dateTime - std::floor(dateTime)) * 86400.0) % 86400;
    std::string text = DateText(dateTime);
    if (seconds != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
        text += buf;
    }
    return text;
}

namespace {

bool RestampAt(int folderFd, const std::string& name, std::int32_t stamp)
{
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(TimeFromDosStamp(stamp)), 0}};
    return ::futimens(fd.Get(), times) == 0;
}

} // namespace

bool AdjustShiftedTime(const std::string& path, std::int32_t stamp, std::int32_t utcStamp, const DiagnosticLog& log,
                       bool apply, int folderFd, const std::string& name)
{
    const double a = DosStampToDateTime(stamp), b = DosStampToDateTime(utcStamp);
    if (log.Enabled()) {
        log.Line("");
        log.Line(path + " FileAgeDT=" + DateTimeText(a) + " UTCAgeDT=" + DateTimeText(b));
    }
    if (DateText(a) != DateText(b))
        return false;
    const auto u = static_cast<std::uint32_t>(stamp), v = static_cast<std::uint32_t>(utcStamp);
    // Minutes and seconds only; the hours may differ by the zone's shift.
    if ((u & 0x7FF) != (v & 0x7FF))
        return false;
    if (folderFd >= 0 ? FileInUseAt(folderFd, name) : FileInUse(path)) {
        log.Line(path + " - FILE IN USE");
        return false;
    }
    const double local = UTCToLocal(b);
    if (apply) {
        if (folderFd >= 0)
            RestampAt(folderFd, name, DateTimeToDosStamp(local));
        else
            SetFileDateStamp(path, DateTimeToDosStamp(local));
    }
    log.Line(path + (apply ? " Changed To: " : " Would change to: ") + DateTimeText(local));
    return true;
}

CompareResult CompareFiles(Manifest& manifest, RunContext& ctx, const CompareOptions& options)
{
    CompareResult result;
    if (ctx.Cancelled())
        return result;
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(Tr("Comparing files"), 0, 0);
    const double bias = TimeZoneBias() / 1440.0; // the bias in force now, for every file
    const DiagnosticLog noLog;
    const DiagnosticLog& log = ctx.services.log ? *ctx.services.log : noLog;
    SiteFolders& site = SiteOf(ctx);
    const WaitingFiles waiting(site.Find(ctx.inputs.UpdatesPath()));
    CurrentFolder folder(site, options.seen);
    std::string target; // the entry's installed name, NUL-terminated for the stat
    int count = 0;
    for (ManifestEntry& e : manifest.Entries()) {
        if (ctx.services.ui && ++count % 2000 == 0)
            ctx.services.ui->ProcessEvents(); // a long list must not freeze the window
        if (e.state == EntryState::Refused)
            continue; // skipped and reported when the list was read
        e.state = EntryState::Unselected;
        if (e.Empty() || e.name.empty())
            continue;
        const Probe update = waiting.ProbeFor(e.name, e.size);
        target.assign(e.targetName);
        const platform::SharedFolder& here = folder.For(e.folder); // first: Seen() follows it
        const Probe local = ProbeFile(here, target, e.size, folder.Seen());
        auto select = [&](bool logIt) {
            if (logIt)
                log.Line("Download File=" + std::to_string(e.index) + " " + e.line);
            e.state = EntryState::Selected;
            result.selected.push_back(e.index);
        };
        const bool missing = !local.found && !update.found;
        if (missing && e.InstallsFor(ctx.inputs.installType)) {
            select(false);
            continue;
        }
        if (!e.refresh || missing)
            continue;
        bool current = false;
        if (e.utcStamp == 0) {
            current =
                (update.stamp == e.stamp && update.size == e.size) || (local.stamp == e.stamp && local.size == e.size);
        } else {
            for (const auto* f : {&update, &local}) {
                if (f->stamp == -1 || f->size != e.size)
                    continue;
                const std::int32_t u = DateTimeToDosStamp(DosStampToDateTime(f->stamp) + bias);
                if (u == e.utcStamp) {
                    current = true;
                    break;
                }
                const std::string path = f == &update ? ctx.inputs.UpdatesPath() + e.name : e.LocalFile();
                const std::string& name = f->otherCase.empty() ? target : f->otherCase;
                if (AdjustShiftedTime(path, u, e.utcStamp, log, options.restamp, f->folderFd, name)) {
                    result.restamped.push_back(path);
                    current = true;
                    break;
                }
            }
        }
        if (!current)
            select(true);
    }
    return result;
}

} // namespace qx::update
