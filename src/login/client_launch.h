#pragma once
// Starting the workstation client: `ClientCommandLine` builds its parameters (the encoded
// password among them: never log or show them), `UnpassableClientValue` names a value that would
// add switches, and `ClientProcesses` finds, ends and starts the client by its file, never a name.
#include "login/login_session.h"

#include <memory>
#include <string>

namespace qx {

// The password as the workstation client expects it: Base64 of the scrambled
// host-code-page bytes.
std::string EncodePassword(const std::string& text);

// The client's parameter text, pieces unquoted, as the client parses it. It
// carries the encoded password: never log or show it.
std::string ClientCommandLine(const LoginSession& session);

// The switch name ("Doctor", "HostURL", ...) of the first session value that
// cannot go onto that text unchanged, or "" when all can. The text is split at
// blanks and double quotes group, so a double quote, a control character or a
// blank followed by "/" would add switches or swallow the ones after it.
std::string UnpassableClientValue(const LoginSession& session);

// Finding, ending and starting the workstation client. Tests replace it, so
// that no test ends a process it did not start.
class ClientProcesses {
public:
    virtual ~ClientProcesses() = default;
    // Running processes of this user that run the program file `program`
    // (a path): matched by the file they execute, never by their name.
    virtual int Count(const std::string& program) = 0;
    // Ends them (SIGTERM, SIGKILL after two seconds). Only the user's own
    // processes, also for root: other users' clients hold unsaved dictations.
    virtual void EndAll(const std::string& program) = 0;
    // Starts the program detached, without a shell, from the open file
    // `programFd` (checked before, never opened by its name again); `program`
    // names it. A code of 32 or less is a failure (2 not found, 5 access
    // denied, 8 out of memory, 11 bad format).
    virtual int Start(const std::string& program, int programFd, const std::string& parameters) = 0;
};

std::unique_ptr<ClientProcesses> MakeSystemClientProcesses();

} // namespace qx
