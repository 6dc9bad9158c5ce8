#pragma once
#include <stdexcept>
#include <string>

namespace qx {

// What went wrong, for decisions; the message is for people.
enum class ErrorKind {
    General,    // anything without a more precise kind
    Cancelled,  // the user asked to stop
    TimedOut,   // nothing moved for the allowed time
    Tls,        // the secure connection failed (certificate, handshake)
    Http,       // the server answered with an error status (Code: the status)
    Network,    // no connection, name not resolved, connection lost
    FileSystem, // a file could not be read or written (Code: errno)
    Format,     // outside data that cannot be read
    Refused,    // refused by a rule of this program (plain http, a hostile name, a size limit)
    Setting,    // a deployment setting is missing or not valid
};

// The one error type of the program: its message is ready to show to the user,
// its kind (and code) drive decisions.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::General, int code = 0)
        : std::runtime_error(message), kind_(kind), code_(code)
    {}
    ErrorKind Kind() const noexcept { return kind_; }
    // The HTTP status for Http, the errno for FileSystem, else 0.
    int Code() const noexcept { return code_; }
    // The same failure told with another text.
    Error WithMessage(const std::string& message) const { return Error(message, kind_, code_); }

private:
    ErrorKind kind_;
    int code_;
};

} // namespace qx
