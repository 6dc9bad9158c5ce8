#pragma once
// qxdiag status|rollback|publish, the tools for administering a site: `AdminCommand` runs one
// and gives its exit code; `IsAdminCommand` tells whether a command is one of them.
#include <string>
#include <vector>

// True when `command` is status, rollback or publish.
bool IsAdminCommand(const std::string& command);
// Returns the exit code: 0 success, 1 failure (message on standard error),
// 2 wrong arguments (nothing printed; the caller shows the usage).
int AdminCommand(const std::string& command, const std::vector<std::string>& args);

extern const char* const kAdminUsage;
