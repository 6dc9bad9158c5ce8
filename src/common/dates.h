#pragma once
// Dates and times of the common library: date-times as day counts, the fixed date and time
// texts, time zones, days of a calendar date, the packed MS-DOS date and time values of the
// update manifest and file stamps, and setting the clock from the host's time.
#include <chrono>
#include <cstdint>
#include <string>

namespace qx {

// Date-times are day counts since 30 December 1899 (the fraction is the time
// of day). Date texts are always "MM/dd/yyyy" and times "hh:mm:ss", whatever
// the user's locale. "Now" comes from the platform clock service.

double NowDateTime();                       // local
double DateTimeFromUnix(long long seconds); // local date-time of a time stamp
std::string DateText(double dateTime);
std::string TodayText();
std::string DateTextToYYMMDD(const std::string& date);
std::string TimeText();
std::string TimeTextMs();
std::string TimeTextToHHNNSS(const std::string& time);
std::string LogTimeStamp();
int TimeZoneBias(); // minutes; UTC = local time + bias
double LocalToUTC(double dateTime);
double UTCToLocal(double dateTime);

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
long long DaysFromCivil(long long year, unsigned month, unsigned day);

// MS-DOS date and time values: the packed 32-bit form (date in the high 16 bits,
// time in the low 16, two-second steps) of the years 1980 to 2107.
// Of a time stamp (seconds since the epoch) in local time, or in UTC; -1 outside those years.
std::int32_t DosStampFromTime(std::int64_t unixSeconds);
std::int32_t DosStampUtc(std::int64_t unixSeconds);
// The time stamp of a local stamp.
std::int64_t TimeFromDosStamp(std::int32_t stamp);
// A stamp as a date-time and back; a stamp that names no valid date-time gives 0, and
// date-times outside the years the form holds give its first or last year.
double DosStampToDateTime(std::int32_t stamp);
std::int32_t DateTimeToDosStamp(double dateTime);
// How far the clock may be from the host's time before the sign-in sets it:
// the host's whole seconds and the exchange's round trip fit in it.
inline constexpr std::chrono::seconds kClockTolerance{60};
// The largest step the sign-in makes: a host that is further off is wrong
// itself, or lying, and certificates, backups and logs would follow it.
inline constexpr std::chrono::hours kLargestClockStep{24};

// Sets the system clock (UTC) from the host's "yyyy-mm-dd" and "hh:mm[:ss]"
// when it is further than kClockTolerance from that time and the system's own
// time synchronisation is not active; does nothing for texts that do not make
// a valid date and time, or when the system refuses. A step of more than
// kLargestClockStep is not made; the clock's log (ClockService::Log) gets both
// times.
void SetClockFromHost(const std::string& date, const std::string& time);

} // namespace qx
