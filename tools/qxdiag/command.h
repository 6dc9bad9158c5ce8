#pragma once
// What qxdiag's commands share about the command line: `UsageProblem` (the usage and exit code 2),
// `InvokedAs` for refusals that tell to run it as another user, and `AbsolutePath`.
#include <stdexcept>
#include <string>

// A command line that does not fit a qxdiag command: main prints the text and
// the usage on standard error and ends with exit code 2.
class UsageProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line as the user typed it (program name without its folder),
// quoted for a shell: a refusal tells to run it as another user.
const std::string& InvokedAs();

// A path from the command line made absolute against the current folder, so
// that a relative one means what the user typed wherever it is used later.
std::string AbsolutePath(const std::string& path);
