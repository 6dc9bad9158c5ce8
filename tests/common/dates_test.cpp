/*
 * Checks the fixed date and time texts, the conversion between local time and UTC, and the setting
 * of the computer's clock from a host's date and time texts. A scoped object installs a fake
 * clock, so a test picks the moment by assigning `now` and reads requested settings back from
 * `setTimes`. Tests that expect local times also fix the time zone with a POSIX rule string. The
 * clock-setting tests put the fake a known number of seconds away from the host's time and check
 * whether a setting was recorded or a log line written.
 */
#include "common/dates.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;
using test::ScopedClock;
using test::ScopedTimeZone;

namespace {
// POSIX offsets count westwards, so CET-1 means one hour ahead of UTC; summer time runs from the
// last Sunday in March to the last Sunday in October.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
std::chrono::system_clock::time_point At(long long unixMs)
{
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs));
}
} // namespace

TEST(Dates, FixedFormatsWhateverTheLocale)
{
    ScopedTimeZone tz(kBerlin);
    ScopedClock clock;
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    clock->now = At(1299485102125LL); // 2011-03-07 08:05:02.125 UTC = 09:05:02 CET
    EXPECT_EQ(TodayText(), "03/07/2011");
    EXPECT_EQ(TimeText(), "09:05:02");
    EXPECT_EQ(TimeTextMs(), "09:05:02.125");
    EXPECT_EQ(LogTimeStamp(), "2011-03-07 09:05:02.125");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(DateText(40609.75), "03/07/2011"); // the time part is ignored
    // Day 0 of this numbering is 1899-12-30, so 2.0 falls on 1 January 1900.
    EXPECT_EQ(DateText(2.0), "01/01/1900");
}

TEST(Dates, TextConversions)
{
    EXPECT_EQ(DateTextToYYMMDD("12/31/2026"), "261231");
    EXPECT_EQ(DateTextToYYMMDD("12/31/26"), "261231");
    // One-digit months and days are not padded: the text is refused with an empty result.
    EXPECT_EQ(DateTextToYYMMDD("1/1/26"), "");
    EXPECT_EQ(TimeTextToHHNNSS("14:05:09"), "140509");
}

TEST(Dates, BiasInForceNowAppliesToEveryDate)
{
    ScopedTimeZone tz(kBerlin);
    ScopedClock clock;
    clock->now = At(1593597600000LL); // July: summer time, UTC+2
    EXPECT_EQ(TimeZoneBias(), -120);
    const double winter = 40609.5; // a March date
    // The offset comes from the clock's present moment, not from the date converted. In July 120
    // minutes are taken off even a March date, whose own offset would be 60.
    EXPECT_DOUBLE_EQ(LocalToUTC(winter), winter - 120 / 1440.0);
    EXPECT_DOUBLE_EQ(UTCToLocal(LocalToUTC(winter)), winter);
    clock->now = At(1299485102000LL); // March: standard time
    EXPECT_EQ(TimeZoneBias(), -60);
}

TEST(SetClockFromHost, ParsesHostTextsAndRefusesBadOnes)
{
    ScopedClock clock;
    clock->now = At(1797242400000LL); // 2026-12-14 10:00:00 UTC: hours off, within a day
    SetClockFromHost("2026-12-14", "14:05");
    SetClockFromHost("2026-12-14  ", "14:05:09xyz");
    SetClockFromHost("12/14/2026", "14:05:00"); // "/" separators: nothing
    SetClockFromHost("2026-12-14", "   ");
    SetClockFromHost("2026-13-01", "10:00:00"); // no such month: nothing
    SetClockFromHost("2026-02-29", "10:00:00"); // not a leap year
    SetClockFromHost("2026-ab-01", "10:00:00");
    // Only the first two calls count. Both are recorded only while the fake's `now` stays at
    // 10:00:00: had the first call moved it to 14:05:00, the second would be 9 seconds off and
    // within the tolerance.
    ASSERT_EQ(clock->setTimes.size(), 2u);
    const auto& a = clock->setTimes[0];
    EXPECT_EQ((std::vector<int>{a.year, a.month, a.day, a.hour, a.minute, a.second}),
              (std::vector<int>{2026, 12, 14, 14, 5, 0}));
    EXPECT_EQ(clock->setTimes[1].second, 9);
}

TEST(SetClockFromHost, OnlyAWrongClockThatNothingElseKeepsIsSet)
{
    const struct {
        const char* name;
        long long offSeconds; // the clock's time minus the host's
        bool synchronised, set;
    } cases[] = {
        {"an hour behind", -3600, false, true},
        {"an hour ahead", 3600, false, true},
        {"just beyond the tolerance", 61, false, true},
        {"within the tolerance", 59, false, false},
        {"within the tolerance, behind", -60, false, false},
        {"a second off (the host's whole seconds)", 1, false, false},
        {"an hour off but synchronised", 3600, true, false},
    };
    const long long host = 1797257109; // 2026-12-14 14:05:09 UTC
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedClock clock;
        // The extra 760 ms give the clock a fraction that the host's text lacks, so the 59 second
        // case is really 59.76 seconds ahead and must still be left alone.
        clock->now = At((host + c.offSeconds) * 1000 + 760);
        clock->synchronised = c.synchronised;
        SetClockFromHost("2026-12-14", "14:05:09");
        EXPECT_EQ(clock->setTimes.size(), c.set ? 1u : 0u);
        if (c.set && !clock->setTimes.empty()) {
            EXPECT_EQ(clock->setTimes[0].second, 9);
        }
    }
}

namespace {
// The test clock, also keeping what is logged about the clock.
struct LoggingClock : test::FakeClock {
    std::vector<std::string> logged;
    void Log(const std::string& line) override { logged.push_back(line); }
};
struct ScopedLoggingClock {
    ScopedLoggingClock()
    {
        auto owned = std::make_unique<LoggingClock>();
        // The raw pointer must be taken before ownership moves to the platform; it stays usable
        // until the destructor puts the old clock back.
        fake = owned.get();
        old = platform::ReplaceClock(std::move(owned));
    }
    ~ScopedLoggingClock() { platform::ReplaceClock(std::move(old)); }
    LoggingClock* operator->() { return fake; }
    LoggingClock* fake = nullptr;
    std::unique_ptr<platform::ClockService> old;
};
} // namespace

TEST(SetClockFromHost, NeverStepsMoreThanADayAndLogsBothTimes)
{
    const struct {
        const char* name;
        long long offSeconds;  // the clock's time minus the host's
        bool set;              // the step is made
        const char* clockText; // the clock's time in the log line, when not set
    } cases[] = {
        {"400 days behind the host", -400LL * 86400, false, "2025-11-09 14:05:09 UTC"},
        {"400 days ahead of the host", 400LL * 86400, false, "2028-01-18 14:05:09 UTC"},
        {"25 hours ahead", 25LL * 3600, false, "2026-12-15 15:05:09 UTC"},
        {"23 hours behind", -23LL * 3600, true, ""},
    };
    const long long host = 1797257109; // 2026-12-14 14:05:09 UTC
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLoggingClock clock;
        clock->now = At((host + c.offSeconds) * 1000 + 760);
        SetClockFromHost("2026-12-14", "14:05:09");
        EXPECT_EQ(clock->setTimes.size(), c.set ? 1u : 0u);
        if (c.set) {
            EXPECT_TRUE(clock->logged.empty());
            continue;
        }
        // Stops the test here if nothing was logged, since the next lines index the first entry.
        ASSERT_EQ(clock->logged.size(), 1u);
        EXPECT_NE(clock->logged[0].find("2026-12-14 14:05:09 UTC"), std::string::npos) << clock->logged[0];
        EXPECT_NE(clock->logged[0].find(c.clockText), std::string::npos) << clock->logged[0];
    }
}
