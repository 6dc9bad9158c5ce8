/*
 * Serves time, waits and clock setting from the operating system through one replaceable object. A
 * function-local slot owns the clock in use: its first use builds the system one, `Clock()` hands
 * out a reference and `ReplaceClock` swaps the owner. Wall time and tick count come from different
 * kernel clocks, so setting the date does not make the ticks jump.
 */
#include "platform/clock.h"

#include <cstdio>
#include <ctime>
#include <sys/timex.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace qx::platform {

time_t SecondsOf(const UtcTime& t)
{
    // `tm` counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm
    // carries fields that are out of range: month 13 lands in January of the next year.
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return ::timegm(&tm);
}

void ClockService::Log(const std::string& line)
{
    ::syslog(LOG_USER | LOG_WARNING, "%s", line.c_str());
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "%s\n", line.c_str());
}

namespace {

class SystemClock final : public ClockService {
public:
    std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

    std::uint32_t TickCountMs() override
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        // Widened to 64 bits before multiplying, then cut to 32, so the count wraps after about
        // 49.7 days. Differences must be taken unsigned: 5 - 4294967290 gives 11.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    }

    void SleepMs(int ms) override
    {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    bool SetSystemClockUtc(const UtcTime& t) override
    {
        const time_t secs = SecondsOf(t);
        if (secs == static_cast<time_t>(-1))
            return false;
        const timespec ts{secs, 0};
        return ::clock_settime(CLOCK_REALTIME, &ts) == 0;
    }

    bool SystemClockSynchronised() override
    {
        // With `modes` left at 0, adjtimex reads the state and changes nothing.
        timex tx{};
        const int state = ::adjtimex(&tx);
        if (state < 0)
            return false;
        // Older timedatectl: no error state and the "unsynchronised" flag
        // clear; newer ones: an estimated error below the kernel's 16 s cap
        // (timesyncd may keep the flag set so the RTC is left alone).
        return (state != TIME_ERROR && !(tx.status & STA_UNSYNC)) || tx.maxerror < 16000000;
    }
};

std::unique_ptr<ClockService>& Slot()
{
    static std::unique_ptr<ClockService> clock = MakeSystemClock();
    return clock;
}

} // namespace

std::unique_ptr<ClockService> MakeSystemClock() { return std::make_unique<SystemClock>(); }

ClockService& Clock() { return *Slot(); }

std::unique_ptr<ClockService> ReplaceClock(std::unique_ptr<ClockService> clock)
{
    // The slot is filled on first use, so even the first call returns a clock. References taken
    // from `Clock()` earlier stay valid only while the caller keeps the returned owner.
    auto old = std::move(Slot());
    Slot() = std::move(clock);
    return old;
}

} // namespace qx::platform
