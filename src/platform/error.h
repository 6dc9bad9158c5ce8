#pragma once
// The program's one error type: `Error`, a text ready to show to a person plus an `ErrorKind`
// (and a number) for the code that decides what to do. Kinds are listed by the phase that
// failed: settings, the user's input, the transfer, the host's answer, the file system,
// outside data, this program's rules, an update run, other programs, cancellation.
#include <stdexcept>
#include <string>

namespace qx {

// What went wrong, for decisions; the message is for people.
enum class ErrorKind {
    General, // anything without a more precise kind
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
    Refused, // refused by a rule of this program (plain http, a hostile name, a size limit)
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
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::General, int code = 0)
        : std::runtime_error(message), kind_(kind), code_(code)
    {}
    ErrorKind Kind() const noexcept { return kind_; }
    // The HTTP status for Http, the errno for FileSystem (0 when unknown), else 0.
    int Code() const noexcept { return code_; }
    // The same failure told with another text.
    Error WithMessage(const std::string& message) const { return Error(message, kind_, code_); }

private:
    ErrorKind kind_;
    int code_;
};

} // namespace qx
