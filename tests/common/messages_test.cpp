/*
 * Checks message display, log writing, lock checks and timed waits without a real screen or clock.
 * ScopedUI records the boxes, beeps, status texts and processed events that the calls cause, and
 * ScopedClock adds up the time they sleep, so waits of several seconds can be compared exactly.
 * Neither is passed to the functions under test, so each must be in place before the call. The
 * file locks are real flock locks on files in a temporary folder.
 */
#include "common/messages.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

using namespace qx;
using test::ScopedClock;
using test::ScopedUI;
using test::TempDir;

TEST(ShowMsg, KindsTable)
{
    // Kind 0 differs from kind 1 in its Abort button and in ending the program. Kinds 5, 8 and 255
    // show nothing and don't beep, so their type, title and buttons are unused fillers.
    struct Case {
        unsigned char kind;
        int beeps;
        bool box;
        MessageBoxType type;
        std::string title;
        MessageButtons buttons;
    } cases[] = {
        {0, 1, true, MessageBoxType::Error, "Error", MessageButtons::Abort},
        {1, 1, true, MessageBoxType::Error, "Error", MessageButtons::Ok},
        {2, 0, true, MessageBoxType::Warning, "Warning", MessageButtons::Ok},
        {3, 1, true, MessageBoxType::Warning, "Warning", MessageButtons::Ok},
        {4, 0, true, MessageBoxType::Plain, "Orvalis: Login", MessageButtons::Ok},
        {5, 0, false, {}, "", {}},
        {7, 0, true, MessageBoxType::Information, "Information", MessageButtons::Ok},
        {8, 0, false, {}, "", {}},
        {255, 0, false, {}, "", {}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case starts the beep and box counts at zero again.
        ScopedUI ui;
        ShowMsg("Line one|Line two", c.kind);
        EXPECT_EQ(ui->beeps, c.beeps) << int(c.kind);
        // This has to be an ASSERT, because boxes[0] is read next and would not exist if no box
        // was shown.
        ASSERT_EQ(ui->boxes.size(), c.box ? 1u : 0u) << int(c.kind);
        if (c.box) {
            EXPECT_EQ(ui->boxes[0].type, c.type);
            EXPECT_EQ(ui->boxes[0].title, c.title);
            EXPECT_EQ(ui->boxes[0].text, "Line one\nLine two");
            EXPECT_EQ(ui->boxes[0].buttons, c.buttons);
        }
        // Only kind 0 asks for the program to end, with code 255; -1 is the value seen when no
        // exit was requested.
        EXPECT_EQ(ui->exitCode, c.kind == 0 ? 255 : -1);
    }
}

TEST(ShowMsg, StatusKindShowsTheStatusWindowForAboutSixSeconds)
{
    ScopedUI ui;
    ScopedClock clock;
    ShowMsg("Saving|Writing files", kMsgStatus);
    EXPECT_EQ(ui->beeps, 1);
    ASSERT_EQ(ui->statusShown.size(), 1u);
    EXPECT_EQ(ui->statusShown[0], "Saving\nWriting files");
    EXPECT_EQ(ui->statusHidden, 1);
    // 6050 ms is 110 x 55 ms, the same span as in the PauseTicks check further down; the range
    // above it leaves room for the last step of the wait.
    EXPECT_GE(clock->sleptMs, 6050);
    EXPECT_LE(clock->sleptMs, 6120);
}

TEST(ShowMsg, RaiseModeRaisesInsteadOfShowing)
{
    ScopedUI ui;
    // The mode stays on until it is switched off, so it is reset after the try block; otherwise
    // later tests would get exceptions instead of boxes. The raised text keeps its "|", which a
    // box would turn into a line break.
    SetMsgRaiseMode(true);
    try {
        ShowMsg("boom|x", 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "ErrMsg: boom|x");
    }
    SetMsgRaiseMode(false);
    EXPECT_TRUE(ui->boxes.empty());
}

TEST(DebugLog, WritesOnlyWhenSwitchedOn)
{
    ScopedClock clock;
    TempDir dir;
    SetDebugLogFile(dir / "debug.log");
    DebugLog("httpclient", "hello");
    // Naming the log file neither creates it nor turns logging on.
    EXPECT_FALSE(test::Exists(dir / "debug.log"));
    SetDebugLogEnabled(true);
    DebugLog("httpclient", "hello");
    SetDebugLogEnabled(false);
    const std::string log = test::ReadFile(dir / "debug.log");
    // The last 20 characters are the source, the message and the line end: 1 + 10 + 2 + 5 + 2.
    // What precedes them is not compared. With a shorter log the subtraction wraps and substr
    // throws, which fails the test too.
    EXPECT_EQ(log.substr(log.size() - 20), " httpclient: hello\r\n");
}

TEST(AppendLogLine, CreatesAppendsAndStamps)
{
    ScopedClock clock;
    // The stamp is compared as text, so the time zone has to be fixed as well as the clock.
    test::ScopedTimeZone tz("UTC0");
    // 2011-03-07 09:05:02.125 UTC
    clock->now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1299488702125LL));
    TempDir dir;
    AppendLogLine(dir / "a.log", "first", false);
    AppendLogLine(dir / "a.log", "text", true);
    EXPECT_EQ(test::ReadFile(dir / "a.log"), "first\r\n2011-03-07 09:05:02.125 text\r\n");
    try {
        // A missing folder is not created. The error carries Windows code 3, path not found, and
        // names the full path.
        AppendLogLine(dir / "none/a.log", "x", false);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::FileSystem);
        EXPECT_EQ(e.WinCode(), 3);
        EXPECT_NE(std::string(e.what()).find(dir / "none/a.log"), std::string::npos) << e.what();
    }
}

TEST(AppendLogLine, AHeldFileLosesTheLineAfterTenChecks)
{
    ScopedClock clock;
    ScopedUI ui;
    TempDir dir;
    test::WriteFile(dir / "held.log", "");
    platform::UniqueFd holder(::open((dir / "held.log").c_str(), O_RDWR));
    // A flock lock belongs to the open file description, so opening the same file again conflicts
    // with it even inside one process. The holder lives to the end of the test, so the lock is
    // never released during the wait.
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    AppendLogLine(dir / "held.log", "lost", false);
    EXPECT_EQ(test::ReadFile(dir / "held.log"), "");
    EXPECT_EQ(clock->sleptMs, 10 * 1000); // ten checks, one second apart
    // Events are handled while waiting, so windows keep responding.
    EXPECT_GT(ui->eventsProcessed, 0);
}

TEST(FileStillInUse, ReleasedWhileWaiting)
{
    ScopedClock clock;
    ScopedUI ui;
    TempDir dir;
    // A file that does not exist counts as free at once, with no sleep.
    EXPECT_FALSE(FileStillInUse(dir / "missing", 10));
    EXPECT_EQ(clock->sleptMs, 0);
    test::WriteFile(dir / "f", "");
    auto holder = std::make_unique<platform::UniqueFd>(::open((dir / "f").c_str(), O_RDWR));
    ASSERT_EQ(::flock(holder->Get(), LOCK_EX), 0);
    // The other process lets go after about three seconds.
    ui->onProcessEvents = [&] {
        // Runs whenever the wait handles events. Destroying the holder closes the descriptor, and
        // that drops the lock.
        if (clock->sleptMs >= 3000)
            holder.reset();
    };
    EXPECT_FALSE(FileStillInUse(dir / "f", 10));
    // Exactly 3000 shows that the wait ends as soon as the lock is gone, although seven more
    // checks were allowed.
    EXPECT_EQ(clock->sleptMs, 3000);
    holder = std::make_unique<platform::UniqueFd>(::open((dir / "f").c_str(), O_RDWR));
    ::flock(holder->Get(), LOCK_EX);
    // Without the hook nothing can release the second lock, so the next call must report the file
    // as in use.
    ui->onProcessEvents = nullptr;
    clock->sleptMs = 0;
    EXPECT_TRUE(FileStillInUse(dir / "f", 0)); // 0 checks act as 1
    EXPECT_EQ(clock->sleptMs, 1000);
}

TEST(Waits, SlicesAndTicks)
{
    ScopedClock clock;
    ScopedUI ui;
    struct Case {
        int ticks;
        long long slept;
        // A tick is 1/18 second, rounded to whole milliseconds: 1 tick gives 56, 6 give 333 and 18
        // give 1000. The event counts match slices of 250 ms: 333 ms needs two and 1000 ms needs
        // four. Zero and negative ticks return at once.
        int events;
    } cases[] = {{0, 0, 0}, {-3, 0, 0}, {1, 56, 1}, {6, 333, 2}, {18, 1000, 4}};
    for (const auto& c : cases) {
        clock->sleptMs = 0;
        ui->eventsProcessed = 0;
        WaitTicks(c.ticks);
        EXPECT_EQ(clock->sleptMs, c.slept) << c.ticks;
        EXPECT_EQ(ui->eventsProcessed, c.events) << c.ticks;
    }
    clock->sleptMs = 0;
    PauseTicks(0, true);
    EXPECT_EQ(clock->sleptMs, 0);
    PauseTicks(110, true);
    // The bounds are 5995 and 6110 ms, which allows for a pause that begins in the middle of a
    // tick.
    EXPECT_GE(clock->sleptMs, 110 * 55 - 55);
    EXPECT_LE(clock->sleptMs, 111 * 55 + 5);
}

TEST(Waits, PauseSurvivesTheCounterWrapping)
{
    ScopedClock clock;
    // Ten ticks are about 550 ms, so the 32-bit counter passes zero during the pause. After 550 ms
    // it reads 449, less than at the start, yet the unsigned difference is still 550.
    clock->ticks = 0xFFFFFFFFu - 100; // wraps after about 100 ms
    PauseTicks(10, false);
    EXPECT_GE(clock->sleptMs, 450);
    EXPECT_LE(clock->sleptMs, 700);
}

// A full stop is added when the last character sorts after "." in ASCII. So "/" and letters get
// one, while ")", "-", "!" and "." itself do not. An empty message stays empty but still opens a
// box.
TEST(ShowException, ApplicationTitleErrorSignAndFullStopRule)
{
    struct Case {
        std::string message, shown;
    } cases[] = {
        {"OLD password is incorrect", "OLD password is incorrect."},
        {"Done.", "Done."},
        {"Really?", "Really?."}, // "?" comes after "."
        {"Stop!", "Stop!"},      // "!" comes before "."
        {"List index out of bounds (6)", "List index out of bounds (6)"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"Größe", "Größe."},
        {"", ""},
    };
    for (const auto& c : cases) {
        ScopedUI ui;
        ShowException(c.message);
        ASSERT_EQ(ui->boxes.size(), 1u);
        EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error);
        EXPECT_EQ(ui->boxes[0].title, "Orvalis: Login");
        EXPECT_EQ(ui->boxes[0].text, c.shown) << c.message;
        EXPECT_EQ(ui->boxes[0].buttons, MessageButtons::Ok);
    }
}
