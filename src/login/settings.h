#pragma once
// The settings file qxlogin.ini: `LoadSettings` at start and `SaveSettings` at close, the user's
// own copy read over the administrator's and written instead when that one cannot be written
// (`UserSettingsFileFor`); and `FindRootFolder`, the installation root above COMMON.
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

// qxlogin.ini beside the program holds the administrator's defaults. When it
// cannot be written (its folder, after links, is not writable by this user),
// the user's own $XDG_CONFIG_HOME/orvalis/qxlogin.ini is read over it and
// written instead; this gives that file's path, else "".
std::string UserSettingsFileFor(const std::string& settingsFile);

// The user's own $XDG_CONFIG_HOME/orvalis/qxlogin.ini: where a stored
// password is written and read, whichever file holds the other settings.
std::string PrivateSettingsFile();

// True when session.SettingsFile or session.UserSettingsFile exists.
bool SettingsFound(const LoginSession& session);

// Reads session.SettingsFile, with session.UserSettingsFile's values over
// it, into the session and returns the window's part. The host list comes
// whole from the file that has NumItems, the user's first. A stored password
// comes from session.PasswordFile alone.
LoadedSettings LoadSettings(LoginSession& session);

// Writes the settings by their rules into session.UserSettingsFile when set
// (its folder made private to the user), else into session.SettingsFile
// (through a link, so a link to the system's copy stays a link); does nothing
// when that cannot be written. A password (with autologin.flg) goes to
// session.PasswordFile alone, mode 0600, so no other user can read it even
// where the shared file is this user's. Raises qx::Error when a write fails.
void SaveSettings(LoginSession& session, const WindowSettings& window);

} // namespace qx
