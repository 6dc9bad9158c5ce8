/*
 * Converts between time stamps, day-count date-times, packed DOS stamps and fixed texts, and sets
 * the system clock from a host's time. NowDateTime, TimeText, LogTimeStamp and TimeZoneBias take
 * the present moment from the platform clock through Local. DaysFromCivil and CivilFromDays do the
 * calendar arithmetic, with kUnixEpochDay as the step between days since 1970 and date-times;
 * DateTimeToDosStamp uses std::chrono instead. SetClockFromHost checks the texts, the tolerance,
 * the synchronisation and the size of the step, in that order, before it touches the clock.
 */
#include "common/dates.h"

#include "common/text.h"
#include "platform/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qx {

namespace {

constexpr long long kUnixEpochDay = 25569; // 1970-01-01 as a day count

struct LocalNow {
    std::tm tm;
    int ms;
};

LocalNow Local()
{
    const auto now = platform::Clock().Now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Rounds down before 1970 as well, so that the milliseconds left over stay within 0 to 999: -1
    // ms gives second -1 and 999 ms, where plain division would give second 0 and -1 ms.
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    LocalNow l{};
    ::localtime_r(&secs, &l.tm);
    l.ms = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    return l;
}

// Days since 1970-01-01 -> civil date (proleptic Gregorian).
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d)
{
    // Counts from 1 March of year 0, so a leap day falls at the end of a year, and splits the days
    // into eras of 400 years (146097 days). Day 0 becomes 719468: era 4, day 135080 of the era,
    // year 369 of it, day 306 of the March year, thus month index 10 and day 1, which is 1
    // January; the year 1969 goes up by one to 1970.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

std::string Two(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

bool AllDigits(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Howard Hinnant's days_from_civil.
    y -= m <= 2;
    // The inverse of CivilFromDays, with years that begin in March. For 1970-01-01 the year is
    // 1969 by now: era 4, year 369 of it, day 306, day 135080 of the era, and 584388 + 135080 -
    // 719468 = 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

namespace {

// The packed form of broken-down time; -1 outside the years 1980 to 2107 it holds.
std::int32_t PackDosStamp(const std::tm* tm)
{
    // Also catches the null pointer that localtime_r and gmtime_r return on failure, so the
    // callers can pass their result on unchecked. No real date packs to -1, since that would need
    // month 15.
    if (!tm || tm->tm_year < 80 || tm->tm_year > 207)
        return -1;
    // Seven bits of year, four of month, five of day: 6 May 2024 is 44, 5, 6 and packs to 0x58A6.
    // The time 13:45:30 packs to 0x6DAF; an odd second is rounded down. From 2044 on the top bit
    // is set and the stamp is negative, so stamps must not be compared as signed numbers.
    const std::uint32_t date =
        static_cast<std::uint32_t>(((tm->tm_year - 80) << 9) | ((tm->tm_mon + 1) << 5) | tm->tm_mday);
    const std::uint32_t time = static_cast<std::uint32_t>((tm->tm_hour << 11) | (tm->tm_min << 5) | (tm->tm_sec / 2));
    return static_cast<std::int32_t>((date << 16) | time);
}

} // namespace

std::int32_t DosStampFromTime(std::int64_t unixSeconds)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    return PackDosStamp(::localtime_r(&t, &tm));
}

std::int32_t DosStampUtc(std::int64_t unixSeconds)
{
    const time_t t = static_cast<time_t>(unixSeconds);
    std::tm tm{};
    return PackDosStamp(::gmtime_r(&t, &tm));
}

std::int64_t TimeFromDosStamp(std::int32_t stamp)
{
    const auto u = static_cast<std::uint32_t>(stamp);
    const std::uint32_t date = u >> 16, time = u & 0xFFFF;
    std::tm tm{};
    tm.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
    tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>(date & 0x1F);
    tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>((time & 0x1F) * 2);
    // Leaves it to mktime to find out whether daylight saving time applied on that date; a fixed 0
    // would shift summer stamps by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(::mktime(&tm));
}

double DosStampToDateTime(std::int32_t stamp)
{
    const auto u = static_cast<std::uint32_t>(stamp);
    const std::uint32_t date = u >> 16, time = u & 0xFFFF;
    const int year = static_cast<int>((date >> 9) & 0x7F) + 1980;
    const unsigned month = (date >> 5) & 0x0F, day = date & 0x1F;
    const unsigned h = (time >> 11) & 0x1F, n = (time >> 5) & 0x3F, s = (time & 0x1F) * 2;
    // Must come before the arithmetic: an all-zero stamp has month 0 and day 0, which
    // DaysFromCivil does not check.
    if (month < 1 || month > 12 || day < 1 || h > 23 || n > 59 || s > 59)
        return 0; // not a valid stamp: the date-time of zero
    return static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay) + (h * 3600 + n * 60 + s) / 86400.0;
}

std::int32_t DateTimeToDosStamp(double dateTime)
{
    // Rounds to whole seconds before the split into day and time, so that 23:59:59.9 carries into
    // the next day and never yields a second 60.
    long long seconds = std::llround(dateTime * 86400.0);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division rounds towards zero, so a negative date-time needs the day before: -0.25 gives day
    // 0 and -21600 seconds, corrected to day -1 and 64800 seconds, which is 18:00.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    using namespace std::chrono;
    const year_month_day ymd{sys_days(std::chrono::days(days - kUnixEpochDay))};
    int y = static_cast<int>(ymd.year());
    if (y < 1980)
        return (1 << 5 | 1) << 16; // the earliest stamp
    if (y > 2107)
        y = 2107;
    const std::uint32_t date = static_cast<std::uint32_t>(
        ((y - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) | static_cast<unsigned>(ymd.day()));
    const std::uint32_t time =
        static_cast<std::uint32_t>(((rest / 3600) << 11) | (((rest / 60) % 60) << 5) | ((rest % 60) / 2));
    return static_cast<std::int32_t>((date << 16) | time);
}

double DateTimeFromUnix(long long seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const long long days =
        DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    return static_cast<double>(days + kUnixEpochDay) + (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 86400.0;
}

double NowDateTime()
{
    const LocalNow l = Local();
    const long long days =
        DaysFromCivil(l.tm.tm_year + 1900, static_cast<unsigned>(l.tm.tm_mon + 1), static_cast<unsigned>(l.tm.tm_mday));
    return static_cast<double>(days + kUnixEpochDay) +
           (l.tm.tm_hour * 3600 + l.tm.tm_min * 60 + l.tm.tm_sec + l.ms / 1000.0) / 86400.0;
}

std::string DateText(double dateTime)
{
    int y;
    unsigned m, d;
    // Floor, not a cast alone, so that a time of day before the zero date stays on its own day.
    // 45292.75 gives day 19723 since 1970 and the text 01/01/2024.
    CivilFromDays(static_cast<long long>(std::floor(dateTime)) - kUnixEpochDay, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", m, d, y);
    return buf;
}

std::string TodayText() { return DateText(NowDateTime()); }

std::string DateTextToYYMMDD(const std::string& date)
{
    // Goes by length alone: "05/06/2024" and "05/06/24" both give "240506", and a text of another
    // length gives an empty one. The characters themselves are not checked.
    if (date.size() == 10)
        return date.substr(8, 2) + date.substr(0, 2) + date.substr(3, 2);
    if (date.size() == 8)
        return date.substr(6, 2) + date.substr(0, 2) + date.substr(3, 2);
    return {};
}

std::string TimeText()
{
    const LocalNow l = Local();
    return Two(l.tm.tm_hour) + ":" + Two(l.tm.tm_min) + ":" + Two(l.tm.tm_sec);
}

std::string TimeTextMs()
{
    const LocalNow l = Local();
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", l.ms);
    return Two(l.tm.tm_hour) + ":" + Two(l.tm.tm_min) + ":" + Two(l.tm.tm_sec) + "." + buf;
}

std::string TimeTextToHHNNSS(const std::string& time)
{
    std::string out;
    // The starts of hours, minutes and seconds; a part the text lacks is left out, so "13:45"
    // gives "1345".
    for (std::size_t start : {0u, 3u, 6u})
        if (start < time.size())
            out += time.substr(start, 2);
    return out;
}

std::string LogTimeStamp()
{
    const LocalNow l = Local();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d.%03d", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                  l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.ms);
    return buf;
}

int TimeZoneBias()
{
    const LocalNow l = Local();
    // tm_gmtoff counts seconds east of UTC, the bias minutes to be added to local time: two hours
    // east is 7200 and gives -120.
    return static_cast<int>(-l.tm.tm_gmtoff / 60);
}

// Both directions use the offset in force now, not the one of the date converted, so they undo
// each other while the offset stays the same.
double LocalToUTC(double dateTime) { return dateTime + TimeZoneBias() / 1440.0; }
double UTCToLocal(double dateTime) { return dateTime - TimeZoneBias() / 1440.0; }

void SetClockFromHost(const std::string& date, const std::string& time)
{
    const std::string d = TrimRightText(date);
    const std::string t = TrimRightText(time);
    if (d.empty() || t.empty() || d.size() != 10 || d[4] != '-')
        return;
    const std::string ys = d.substr(0, 4), ms = d.substr(5, 2), ds = d.substr(8, 2);
    if (!AllDigits(ys) || !AllDigits(ms) || !AllDigits(ds))
        return;
    // Eight characters hold "hh:mm:ss"; a fraction or zone behind them is cut off.
    const std::string head = t.substr(0, 8);
    platform::UtcTime u{TextToInt(ys),
                        TextToInt(ms),
                        TextToInt(ds),
                        TextToInt(GetPiece(head, 1, ':')),
                        TextToInt(GetPiece(head, 2, ':')),
                        TextToInt(GetPiece(head, 3, ':'))};
    // Out-of-range fields would roll over into another date: set nothing then.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it serves as index into monthDays; a swapped order would read
    // outside the table. February passes with 29 days here and the leap year is settled next.
    if (u.year < 1980 || u.month < 1 || u.month > 12 || u.day < 1 || u.day > monthDays[u.month - 1] || u.hour > 23 ||
        u.minute > 59 || u.second > 59 || u.hour < 0 || u.minute < 0 || u.second < 0)
        return;
    if (u.month == 2 && u.day == 29 && !((u.year % 4 == 0 && u.year % 100 != 0) || u.year % 400 == 0))
        return;
    // The host's time has whole seconds and is as old as the exchange: a
    // clock that close is right, and a synchronised one is never fought.
    const auto host = std::chrono::system_clock::from_time_t(platform::SecondsOf(u));
    const auto off = platform::Clock().Now() - host;
    if (off <= kClockTolerance && off >= -kClockTolerance)
        return;
    // Asked only once the clock is known to be off by more than the tolerance, and before the step
    // limit, so a synchronised computer logs nothing about a distant host.
    if (platform::Clock().SystemClockSynchronised())
        return;
    if (off > kLargestClockStep || off < -kLargestClockStep) {
        const auto stamp = [](std::chrono::system_clock::time_point at) {
            const std::time_t secs = std::chrono::system_clock::to_time_t(at);
            std::tm utc{};
            ::gmtime_r(&secs, &utc);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
            return std::string(text);
        };
        platform::Clock().Log("The clock was not set: the host's time " + stamp(host) + " is more than " +
                              std::to_string(kLargestClockStep.count()) + " hours from this computer's time " +
                              stamp(platform::Clock().Now()));
        return;
    }
    platform::Clock().SetSystemClockUtc(u);
}

} // namespace qx
