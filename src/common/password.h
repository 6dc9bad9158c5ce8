#pragma once
// The password forms: `ScrambleText` (its own inverse, keyed by the ScrambleKey setting) and
// `HexEncode` for requests. Scrambling only hides a password from a glance: anyone with the key
// reverses it, so every scrambled form is as secret as the password itself.
#include <string>

namespace qx {

// The password scrambling the host, the settings file and the workstation
// client share. Its own inverse; the output may hold any byte.
// Uses the ScrambleKey deployment setting (63 bytes); throws qx::Error when it
// is missing or of another length.
std::string ScrambleText(const std::string& text);
std::string ScrambleText(const std::string& text, const std::string& key);

// Two upper-case hexadecimal digits per byte.
std::string HexEncode(const std::string& text);

} // namespace qx
