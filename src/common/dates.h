#pragma once
#include <chrono>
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
