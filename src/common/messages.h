#pragma once
// Messages and diagnostics: `ShowMsg` and `ShowException` show texts in boxes ("|" breaks a
// line), `DebugLog` writes only when switched on, `AppendLogLine` appends to a log file, and the
// waits (`WaitTicks`, `PauseTicks`) can keep the windows responsive meanwhile.
#include <string>

namespace qx {

// Message kinds of ShowMsg.
enum MsgKind : unsigned char {
    kMsgFatal = 0,
    kMsgError = 1,
    kMsgQuietWarning = 2,
    kMsgWarning = 3,
    kMsgPlain = 4,
    kMsgNone = 5,
    kMsgStatus = 6,
    kMsgInformation = 7
};

// Shows a message of a kind; "|" in the text is a line break. Kind 0 ends the
// program with exit code 255 after the box is closed. With MsgRaiseMode on,
// raises "ErrMsg: " + text instead of showing anything.
void ShowMsg(const std::string& text, unsigned char kind);

// Shows an error that reached no handler: a box with the application's title,
// an error sign and OK; a "." is appended when the last character's code is
// above that of ".".
void ShowException(const std::string& message);
// The text ShowException shows.
std::string ExceptionText(const std::string& message);

void SetMsgRaiseMode(bool on);
bool MsgRaiseMode();

// Diagnostics, off unless switched on: "source: text" lines in the debug log.
void DebugLog(const std::string& source, const std::string& text);
void SetDebugLogEnabled(bool on);
bool DebugLogEnabled();
// The debug log file; by default "debug.log" in the data folder.
void SetDebugLogFile(const std::string& file);
std::string DebugLogFile();

// Appends one line (CR LF ended), optionally behind a time stamp. A file that
// another process still holds after 10 checks loses the line silently.
void AppendLogLine(const std::string& file, const std::string& line, bool stamp);

// True when the file is still held by another process after `checks` checks
// one second apart (0 counts as 1); false at once for a missing file.
bool FileStillInUse(const std::string& file, int checks);

// Waits ticks of 1/18 s while the user interface handles events.
void WaitTicks(int ticks);
// Waits ticks of 55 ms of the millisecond counter, optionally handling events meanwhile.
void PauseTicks(int ticks, bool processMessages);

} // namespace qx
