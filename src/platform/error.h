#pragma once
// The program's one error type: `Error`, a text ready to show to a person plus an `ErrorKind`
// (and numbers) for the code that decides what to do. Kinds are listed by the phase that
// failed: settings, the user's input, the transfer, the host's answer, the file system,
// outside data, this program's rules, an update run, other programs, cancellation.
// Every throw names its kind; code decides by kind and numbers, never by the text.
#include <stdexcept>
#include <string>

namespace qx {

// What went wrong, for decisions; the message is for people.
enum class ErrorKind {
    General, // not known: a message raised instead of shown (ShowMsg), a failure that did not
             // come as an Error
    // Setting
    Setting, // a deployment setting or settings file is missing or not valid
    // Input
    Input, // what the user typed or chose is missing or not valid
    // Transfer
    Network,  // no connection, name not resolved, connection lost
    Tls,      // the secure connection failed (certificate, handshake)
    TimedOut, // nothing moved for the allowed time
    Http,     // the server answered with an error status (Code: the status)
    // Host
    Host, // the host (or identity provider) answered with an error or refused the request
    // File system
    FileSystem, // a file could not be read or written (Code: errno, where known)
    // Format
    Format, // outside data that cannot be read
    // Refused
    Refused,     // refused by a rule of this program (plain http, a hostile name, a size limit)
    LinkRefused, // a link or folder of the site that another user can change: the run stops
                 // before it writes anything there
    // Install
    Install, // an update run could not be completed (its own window has told why)
    // Program
    Program, // another program, a library or a system service could not be used or started
    // Cancelled
    Cancelled, // the user asked to stop
};

// The one error type of the program: its message is ready to show to the user,
// its kind (and code) drive decisions.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, ErrorKind kind, int code = 0, int winCode = 0)
        : std::runtime_error(message), kind_(kind), code_(code), winCode_(winCode)
    {}
    ErrorKind Kind() const noexcept { return kind_; }
    // The HTTP status for Http, the errno for FileSystem (0 when unknown), else 0.
    int Code() const noexcept { return code_; }
    // The Windows error number that messages and logs show for a file system
    // failure (platform/win_error.h), 0 when none.
    int WinCode() const noexcept { return winCode_; }
    // The same failure told with another text.
    Error WithMessage(const std::string& message) const { return Error(message, kind_, code_, winCode_); }

private:
    ErrorKind kind_;
    int code_;
    int winCode_;
};

} // namespace qx
