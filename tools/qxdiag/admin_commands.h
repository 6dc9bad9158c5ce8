#pragma once
#include <string>
#include <vector>

// qxdiag status|rollback|publish: tools for administering a site.
// True when `command` is one of them.
bool IsAdminCommand(const std::string& command);
// Returns the exit code: 0 success, 1 failure (message on standard error),
// 2 wrong arguments (nothing printed; the caller shows the usage).
int AdminCommand(const std::string& command, const std::vector<std::string>& args);

extern const char* const kAdminUsage;
