#pragma once
#include <string>
#include <vector>

// qxdiag update|compare --url URL --version V --build B --root SITE --common FOLDER
//                      [--install-type HOME] [--debug]
// Returns the exit code: 0 success, 1 failure (message on standard error);
// throws UsageProblem for arguments that do not fit.
int UpdateCommand(const std::string& command, const std::vector<std::string>& args);

// The arguments as the usage line shows them.
extern const char* const kUpdateArguments;

// The installer adds VERSION/BUILD/ to the address it is given. An address
// that already ends in them (the full address of the update's files) is cut
// back to the base; any other address is kept as it is.
std::string UpdateBaseAddress(const std::string& url, const std::string& version, const std::string& build);
