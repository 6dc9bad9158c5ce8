#pragma once
// `CheckComponent`: the authentication component is code that runs as whoever signs in, so it
// is loaded only when no user but root and the one running the program could have changed it,
// nor any folder on its way from "/" (then nobody else can swap it before it is loaded).
#include <string>

namespace qx {

// Judges the library at the absolute `path` (a link at its last name is
// refused, never followed). Raises qx::Error, ready to show: kind LinkRefused when a folder on
// the way could be changed by another user (`command` is what to run as that
// user instead), Refused when the file belongs to another user or others can
// write it, Program when it is missing or not a regular file.
void CheckComponent(const std::string& path, const std::string& command);

} // namespace qx
