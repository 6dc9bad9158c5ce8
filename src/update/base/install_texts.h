#pragma once
// The installer's texts: `Tr` looks each one up in the text domain "Login.InstallProgress".
#include "common/text.h"

#include <string>

namespace qx::update {

// Every text the installer shows passes through Tr, keyed by its English
// form, so that it can be translated in the text domain "Login.InstallProgress".
std::string Tr(const char* english);

// Texts are filled in with qx::Format (common/text.h).
constexpr const char* kTextDomain = "Login.InstallProgress";

} // namespace qx::update
