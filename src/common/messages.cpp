/*
 * Shows messages through the UserInterface object, appends log lines and provides the two waits
 * these rest on. ShowMsg keeps a status text up for the length of a PauseTicks, while
 * AppendLogLine polls a busy file through FileStillInUse, which pauses in WaitTicks. The raise
 * mode, the debug switch and the log path are process-wide state that the setters change for later
 * calls.
 */
#include "common/messages.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "common/ui.h"
#include "platform/clock.h"
#include "platform/error.h"

#include <cmath>
#include <cstdint>

namespace qx {

namespace {
bool gRaiseMode = false;
bool gDebugLog = false;
std::string& DebugFile()
{
    static std::string file;
    return file;
}
constexpr std::uint32_t kHalfTickRange = 39045157;
} // namespace

void SetMsgRaiseMode(bool on) { gRaiseMode = on; }
bool MsgRaiseMode() { return gRaiseMode; }
void SetDebugLogEnabled(bool on) { gDebugLog = on; }
bool DebugLogEnabled() { return gDebugLog; }
void SetDebugLogFile(const std::string& file) { DebugFile() = file; }

std::string DebugLogFile()
{
    // The default is stored on first use; setting an empty path brings it back.
    if (DebugFile().empty())
        DebugFile() = GetTempFolder() + "Orvalis/debug.log";
    return DebugFile();
}

void ShowMsg(const std::string& text, unsigned char kind)
{
    // Raise mode is tested before the kind, so even kMsgNone, which otherwise shows nothing,
    // raises, and the text keeps its "|".
    if (gRaiseMode)
        throw Error("ErrMsg: " + text, ErrorKind::General);
    std::string shown = text;
    ReplaceText(shown, "|", "\n");
    UserInterface& ui = UI();
    switch (kind) {
    case kMsgFatal:
        ui.Beep();
        ui.ShowMessageBox(MessageBoxType::Error, "Error", shown, MessageButtons::Abort);
        ui.EndProgram(255);
        break;
    case kMsgError:
        ui.Beep();
        ui.ShowMessageBox(MessageBoxType::Error, "Error", shown, MessageButtons::Ok);
        break;
    case kMsgQuietWarning: ui.ShowMessageBox(MessageBoxType::Warning, "Warning", shown, MessageButtons::Ok); break;
    case kMsgWarning:
        ui.Beep();
        ui.ShowMessageBox(MessageBoxType::Warning, "Warning", shown, MessageButtons::Ok);
        break;
    case kMsgPlain: ui.ShowMessageBox(MessageBoxType::Plain, kApplicationTitle, shown, MessageButtons::Ok); break;
    case kMsgStatus:
        ui.Beep();
        ui.SetBusyCursor(true);
        ui.ShowStatus(shown, true);
        PauseTicks(110, true);
        ui.HideStatus();
        ui.SetBusyCursor(false);
        break;
    case kMsgInformation:
        ui.ShowMessageBox(MessageBoxType::Information, "Information", shown, MessageButtons::Ok);
        break;
    default: break;
    }
}

std::string ExceptionText(const std::string& message)
{
    // "." is 46, so "failed" gains a full stop while "failed)" (41) stays as it is. The cast makes
    // bytes from 128 up count as above "." where char is signed.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

void ShowException(const std::string& message)
{
    UserInterface& ui = UI();
    ui.Beep();
    ui.ShowMessageBox(MessageBoxType::Error, kApplicationTitle, ExceptionText(message), MessageButtons::Ok);
}

void DebugLog(const std::string& source, const std::string& text)
{
    if (gDebugLog)
        AppendLogLine(DebugLogFile(), source + ": " + text, true);
}

void AppendLogLine(const std::string& file, const std::string& line, bool stamp)
{
    if (FileStillInUse(file, 10))
        return;
    TextFile log = OpenTextForAppend(file);
    log.Write((stamp ? LogTimeStamp() + " " + line : line) + "\r\n");
    log.Close();
}

bool FileStillInUse(const std::string& file, int checks)
{
    if (!FileFound(file))
        return false;
    if (checks < 1)
        checks = 1;
    for (int count = 0;;) {
        if (!FileInUse(file))
            return false;
        // The wait also follows the last check: with checks = 2 a held file costs two waits of a
        // second, then gives true without another look.
        WaitTicks(18);
        if (++count >= checks)
            return true;
    }
}

void WaitTicks(int ticks)
{
    const long wait = std::lround(ticks / 18.0 * 1000.0);
    if (wait > 0)
        UI().Wait(static_cast<int>(wait));
}

void PauseTicks(int ticks, bool processMessages)
{
    if (ticks < 1)
        return;
    // The cap limits a pause to 39045157 * 55 = 2147483635 ms, less than one wrap of the 32-bit
    // counter, as the loop can account for a single wrap.
    const std::uint32_t n =
        static_cast<std::uint32_t>(ticks) > kHalfTickRange ? kHalfTickRange : static_cast<std::uint32_t>(ticks);
    auto& clock = platform::Clock();
    const std::uint32_t startMs = clock.TickCountMs();
    const std::uint64_t startTick = startMs / 55;
    for (;;) {
        // Ticks counted across a wrap of the millisecond counter, so that a
        // wrap ends the pause on time instead of weeks later.
        const std::uint32_t nowMs = clock.TickCountMs();
        const std::uint64_t nowTick = (nowMs >= startMs ? nowMs : nowMs + (std::uint64_t{1} << 32)) / 55;
        // The comparison is strict because the first tick may be partly over: from 100 ms (tick 1)
        // with n = 1 the pause ends at tick 3, 165 ms, so a full tick has passed.
        if (nowTick > startTick + n)
            return;
        if (processMessages) {
            // The rest of the pause in the event loop, in steps of at most a
            // second so that a counter that jumps is noticed.
            const std::uint64_t nowAbs = nowMs >= startMs ? nowMs : nowMs + (std::uint64_t{1} << 32);
            // Cannot underflow or be 0, since the test above has not returned: in the same example
            // 3 * 55 - 100 = 65 ms remain.
            const std::uint64_t rest = (startTick + n + 1) * 55 - nowAbs;
            UI().Wait(static_cast<int>(rest < 1000 ? rest : 1000));
        } else {
            clock.SleepMs(5); // a short nap instead of spinning the processor
        }
    }
}

} // namespace qx
