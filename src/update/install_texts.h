#pragma once
#include <initializer_list>
#include <string>

namespace qx::update {

// Every text the installer shows passes through Tr, keyed by its English
// form, so that it can be translated in the text domain "Login.InstallProgress".
std::string Tr(const char* english);

// Replaces each "%s" in turn by the next argument and "%%" by "%".
std::string Format(const std::string& format, std::initializer_list<std::string> args);

constexpr const char* kTextDomain = "Login.InstallProgress";

} // namespace qx::update
