#pragma once
#include <string>
#include <vector>

// qxdiag update|compare --url URL --version V --build B --root SITE --common FOLDER
//                      [--install-type HOME] [--debug]
// Returns the exit code: 0 success, 1 failure (message on standard error),
// 2 wrong arguments.
int UpdateCommand(const std::string& command, const std::vector<std::string>& args);

extern const char* const kUpdateUsage;
