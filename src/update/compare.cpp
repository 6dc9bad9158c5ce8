#include "update/compare.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/folder_index.h"
#include "update/install_texts.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

constexpr long long kDelphiEpochOffset = 25569; // days from 30 December 1899 to 1 January 1970

long long DaysFromCivil(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
}

// What the comparison needs of one file, from one lookup and one stat.
struct Probe {
    bool found = false;       // a normal file (FileFound)
    std::int32_t stamp = -1;  // FileDateStamp
    std::int64_t size = -1;   // FileSizeOf
};

Probe ProbeFile(const std::string& path)
{
    Probe p;
    const std::string real = platform::ResolvePath(path);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return p;
    const std::string name = ExtractFileNamePart(real);
    p.found = !name.empty() && name.front() != '.';
    p.stamp = DosStampFromTime(st.st_mtim.tv_sec);
    // A file that cannot be opened for reading has no size.
    p.size = ::faccessat(AT_FDCWD, real.c_str(), R_OK, AT_EACCESS) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    return p;
}

} // namespace

double DosStampToDateTime(std::int32_t stamp)
{
    const auto u = static_cast<std::uint32_t>(stamp);
    const std::uint32_t date = u >> 16, time = u & 0xFFFF;
    const int year = static_cast<int>((date >> 9) & 0x7F) + 1980;
    const unsigned month = (date >> 5) & 0x0F, day = date & 0x1F;
    const unsigned h = (time >> 11) & 0x1F, n = (time >> 5) & 0x3F, s = (time & 0x1F) * 2;
    if (month < 1 || month > 12 || day < 1 || h > 23 || n > 59 || s > 59)
        return 0; // not a valid stamp: the date-time of zero
    return static_cast<double>(DaysFromCivil(year, month, day) + kDelphiEpochOffset) + (h * 3600 + n * 60 + s) / 86400.0;
}

std::int32_t DateTimeToDosStamp(double dateTime)
{
    long long seconds = std::llround(dateTime * 86400.0);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    using namespace std::chrono;
    const year_month_day ymd{sys_days(std::chrono::days(days - kDelphiEpochOffset))};
    int y = static_cast<int>(ymd.year());
    if (y < 1980)
        return (1 << 5 | 1) << 16; // the earliest stamp
    if (y > 2107)
        y = 2107;
    const std::uint32_t date = static_cast<std::uint32_t>(((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                                          static_cast<unsigned>(ymd.day()));
    const std::uint32_t time =
        static_cast<std::uint32_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
    return static_cast<std::int32_t>((date << 16) | time);
}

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

bool AdjustShiftedTime(const std::string& path, std::int32_t stamp, std::int32_t utcStamp, const DiagnosticLog& log,
                       bool apply)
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
    if (FileInUse(path)) {
        log.Line(path + " - FILE IN USE");
        return false;
    }
    const double local = UTCToLocal(b);
    if (apply)
        SetFileDateStamp(path, DateTimeToDosStamp(local));
    log.Line(path + (apply ? " Changed To: " : " Would change to: ") + DateTimeText(local));
    return true;
}

CompareResult CompareFiles(Manifest& manifest, RunContext& ctx, const CompareOptions& options)
{
    CompareResult result;
    if (ctx.Cancelled())
        return result;
    if (ctx.reporter)
        ctx.reporter->SetStatus(Tr("Comparing files"), 0, 0);
    const double bias = TimeZoneBias() / 1440.0; // the bias in force now, for every file
    const DiagnosticLog noLog;
    const DiagnosticLog& log = ctx.log ? *ctx.log : noLog;
    int count = 0;
    for (ManifestEntry& e : manifest.Entries()) {
        if (ctx.ui && ++count % 2000 == 0)
            ctx.ui->ProcessEvents(); // a long list must not freeze the window
        e.state = EntryState::Unselected;
        if (e.Empty() || e.name.empty())
            continue;
        const std::string localFile = e.LocalFile();
        const std::string updateFile = ctx.updatesPath + e.name;
        const Probe update = ProbeFile(updateFile);
        const Probe local = ProbeFile(localFile);
        auto select = [&](bool logIt) {
            if (logIt)
                log.Line("Download File=" + std::to_string(e.index) + " " + e.line);
            e.state = EntryState::Selected;
            result.selected.push_back(e.index);
        };
        const bool missing = !local.found && !update.found;
        if (missing && e.InstallsFor(ctx.installType)) {
            select(false);
            continue;
        }
        if (!e.refresh || missing)
            continue;
        bool current = false;
        if (e.utcStamp == 0) {
            current = (update.stamp == e.stamp && update.size == e.size) ||
                      (local.stamp == e.stamp && local.size == e.size);
        } else {
            for (const auto* f : {&update, &local}) {
                const std::string& path = f == &update ? updateFile : localFile;
                if (f->stamp == -1 || f->size != e.size)
                    continue;
                const std::int32_t u = DateTimeToDosStamp(DosStampToDateTime(f->stamp) + bias);
                if (u == e.utcStamp) {
                    current = true;
                    break;
                }
                if (AdjustShiftedTime(path, u, e.utcStamp, log, options.restamp)) {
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
