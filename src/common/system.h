#pragma once
// The program's surroundings: its command line and options, the environment variables
// under their Windows names, and whether the user is an administrator (root).
#include <string>
#include <vector>

namespace qx {

// Remembers the program's arguments (argv[1..]) for GetCmdLineOption.
void SetCommandLineArgs(int argc, const char* const* argv);
void SetCommandLineArgs(std::vector<std::string> args);

// Looks for the key, without regard to case, anywhere inside each argument;
// the value is what follows it, in its own case, at most 99 characters.
bool GetCmdLineOption(const std::string& key, std::string& value);

// Environment variable, empty when unset or longer than 255 characters. Names
// match without regard to case, as on Windows; "username" is $USER (then
// $LOGNAME) and "AppData" the user's configuration folder.
std::string GetEnvVar(const std::string& name);

bool IsAdministrator();

} // namespace qx
