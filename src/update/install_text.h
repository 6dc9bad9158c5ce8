#pragma once
#include <initializer_list>
#include <string>

namespace qx::update {

// Every text of the installer that a user sees passes through here, keyed by
// its English form, so that the text domain "Login.InstallProgress" can
// translate them all in one place.
std::string InstallText(const char* english);

// InstallText of a format, then each "%s" replaced by the next argument in
// order ("%%" gives "%"). Arguments are data and are never translated.
std::string InstallFormat(const char* english, std::initializer_list<std::string> args);

} // namespace qx::update
