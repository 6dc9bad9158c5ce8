#include "update/backup/purge.h"

#include "common/dates.h"
#include "common/ui.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "update/backup/backups.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/site/site_folder.h"
#include "update/site/staged_file.h"

#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::update {

namespace {

constexpr int kBackupDays = 30;

long LocalDays(time_t t)
{
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return 0;
    return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

std::vector<std::string> Names(const platform::Folder& folder)
{
    std::vector<std::string> names;
    for (auto& entry : folder.List()) {
        if (entry.name[0] != '.')
            names.push_back(std::move(entry.name));
        else if (IsStaleTemp(folder.Get(), entry.name) && ::unlinkat(folder.Get(), entry.name.c_str(), 0) == 0)
            FileStep(); // half a backup copy that a killed run left
    }
    return names;
}

class Purger {
public:
    Purger(long today, int days, const std::function<void()>& yield) : today_(today), days_(days), yield_(yield) {}

    enum class Mode {
        ByDate,   // each file by its own last-write date
        All,      // an expired run: every file
        TempsOnly // a run still kept: only what a killed run left half-written
    };

    // `top`: the backup folder itself, where run folders live.
    void Folder(const platform::Folder& dir, Mode mode, bool top)
    {
        const int fd = dir.Get();
        for (const auto& name : Names(dir)) {
            Tick();
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                const bool old =
                    mode == Mode::All || (mode == Mode::ByDate && today_ - LocalDays(st.st_mtim.tv_sec) > days_);
                if (old && ::unlinkat(fd, name.c_str(), 0) == 0)
                    FileStep();
                continue;
            }
            if (!S_ISDIR(st.st_mode))
                continue; // links and everything else stay
            long runDay = 0;
            const bool run = top && BackupFolderDate(name, runDay);
            const Mode inner = !run ? mode : today_ - runDay > days_ ? Mode::All : Mode::TempsOnly;
            const platform::Folder child(
                platform::UniqueFd(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            if (!child)
                continue;
            Folder(child, inner, false);
            if (inner == Mode::All && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) // fails when something stayed
                FileStep();
        }
    }

private:
    void Tick()
    {
        if (++count_ % 101 == 0 && yield_)
            yield_();
    }
    long today_;
    int days_;
    const std::function<void()>& yield_;
    long count_ = 0;
};

} // namespace

void PurgeBackupFolder(const std::string& backupRoot, long today, int days, const std::function<void()>& yield)
{
    const platform::Folder root = platform::Folder::OpenPath(backupRoot);
    if (!root)
        return;
    Purger(today, days, yield).Folder(root, Purger::Mode::ByDate, true);
}

void PurgeBackupFolderAt(const platform::Folder& backupRoot, long today, int days, const std::function<void()>& yield)
{
    Purger(today, days, yield).Folder(backupRoot, Purger::Mode::ByDate, true);
}

void PurgeBackups(RunContext& ctx)
{
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(Tr("Purging backup files"), 0, 0);
    // Ages count from the run's own date, which its backup folder's name holds.
    long today = 0;
    if (!BackupFolderDate(ctx.inputs.backupName, today))
        today = LocalDays(std::chrono::system_clock::to_time_t(platform::Clock().Now()));
    UserInterface* ui = ctx.services.ui;
    const std::function<void()> yield = [ui] {
        if (ui)
            ui->ProcessEvents();
        platform::Clock().SleepMs(1);
    };
    // Reached like every site folder: a link planted as the backup folder is not followed.
    if (const platform::SharedFolder root = SiteOf(ctx).Find(ctx.inputs.BackupRoot()))
        PurgeBackupFolderAt(*root, today, kBackupDays, yield);
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus("", 0, 0);
}

} // namespace qx::update
