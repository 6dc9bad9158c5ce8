#pragma once
#include "login/login_session.h"

#include <optional>
#include <string>
#include <vector>

namespace qx {

// The root of the installation: `programFolder` up to and including the "/"
// that begins its first "/COMMON/" (any case, real case kept); nothing when the
// program is not in such a folder.
std::optional<std::string> FindRootFolder(const std::string& programFolder);

// What qxlogin.ini puts into the window at start.
struct LoadedSettings {
    bool rememberMe = false;
    std::string user, siteCode;     // filled only when remembered
    std::vector<std::string> hosts; // non-empty [Items] 1..NumItems
    int selected = -1;              // first host equal to Selection, ignoring case
};

// What the window holds at close.
struct WindowSettings {
    bool rememberMe = false;
    std::string user, siteCode, password;
    std::vector<std::string> hosts;
    int selected = -1;
};

// Reads session.SettingsFile (it must exist) into the session and returns the
// window's part.
LoadedSettings LoadSettings(LoginSession& session);

// Writes qxlogin.ini by its rules; does nothing when the program folder is not
// writable. Raises qx::Error when a write fails.
void SaveSettings(LoginSession& session, const WindowSettings& window);

} // namespace qx
