#pragma once
// What each program does with its command line before its own work: `AnswerHelpOrVersion`
// (--help, --version, exit code 0) and `UsageError` (exit code 2); plus `ProgramVersion` and
// `SetRuntimeFolderWhenUnset` for Qt programs started outside a desktop session.
#include <optional>
#include <string>
#include <vector>

namespace qx {

// The version of the programs, the same one the package carries.
const char* ProgramVersion();

// What a program prints for --help and for a wrong command line.
struct ProgramSyntax {
    std::string name;        // "qxdiag"
    std::string usage;       // one or more lines, the first beginning "usage: "
    std::string description; // printed after the usage by --help; may be empty
};

// --help (or -h) and --version anywhere among the arguments: prints the help
// or "name version" on standard output and gives exit code 0. Otherwise
// nothing, and the program goes on.
std::optional<int> AnswerHelpOrVersion(const std::vector<std::string>& args, const ProgramSyntax& syntax);

// Prints "name: PROBLEM" and the usage on standard error; gives exit code 2.
int UsageError(const ProgramSyntax& syntax, const std::string& problem);

// Qt warns on standard error when XDG_RUNTIME_DIR is unset (a root shell, a
// cron job, a terminal server session without a login manager). Points it at
// the user's private temporary folder, which meets Qt's rules (the user's own,
// mode 0700). Call before the Qt application object is made.
void SetRuntimeFolderWhenUnset();

} // namespace qx
