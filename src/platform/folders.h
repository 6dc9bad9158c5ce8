#pragma once
// The program's places: `ProgramFolder`, the private per-user temporary folder
// (`PrivateTempFolder`, refused when others could reach it) and the XDG configuration and data
// homes (`ConfigHome`, `DataHome`).
#include <string>

namespace qx::platform {

// Full path of the running program file.
std::string ProgramFile();
// Its folder, with a trailing "/".
std::string ProgramFolder();

// The private per-user temporary folder, with a trailing "/":
// $XDG_RUNTIME_DIR, else the user's own private "orvalis-<uid>-XXXXXX" in
// $TMPDIR (or /tmp), made with a random name (mode 0700) when there is none. Throws qx::Error when the folder is not the user's own, is
// reachable by others, or cannot be created: another user could otherwise
// plant files the program trusts.
std::string PrivateTempFolder();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config (the home from the user database when
// HOME is unset), else "config" in the private temporary folder; no trailing "/".
std::string ConfigHome();

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (the home from the user database
// when HOME is unset), else "data" in the private temporary folder; no
// trailing "/".
std::string DataHome();

} // namespace qx::platform
