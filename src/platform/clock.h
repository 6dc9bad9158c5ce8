#pragma once
// `ClockService`: the time, the waits and the setting of the system clock behind one interface,
// so that tests install a fake and never touch the real clock or sleep. `Clock()` is the one in
// use; setting the clock may be refused and says so.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace qx::platform {

struct UtcTime {
    int year, month, day, hour, minute, second;
};

// The seconds since 1970 of `t` (timegm); -1 when it cannot be expressed.
time_t SecondsOf(const UtcTime& t);

// Time and waiting. Tests install a fake so that nothing touches the real
// system clock and waits take no real time.
class ClockService {
public:
    virtual ~ClockService() = default;
    virtual std::chrono::system_clock::time_point Now() = 0;
    // Millisecond counter that wraps at 2^32, like the Windows tick count.
    virtual std::uint32_t TickCountMs() = 0;
    virtual void SleepMs(int ms) = 0;
    // Sets the system clock; false when refused (for example without the right to).
    virtual bool SetSystemClockUtc(const UtcTime& t) = 0;
    // True while the system's time synchronisation keeps the clock (the
    // kernel's clock status, as timedatectl reports it).
    virtual bool SystemClockSynchronised() = 0;
    // Notes a decision about the clock for the administrator: the system log
    // (and standard error when it is a terminal).
    virtual void Log(const std::string& line);
};

std::unique_ptr<ClockService> MakeSystemClock();

ClockService& Clock();
// Installs another clock and returns the one it replaces.
std::unique_ptr<ClockService> ReplaceClock(std::unique_ptr<ClockService> clock);

} // namespace qx::platform
