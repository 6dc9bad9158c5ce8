#pragma once
#include "platform/codepage.h"

#include <string>

namespace qx {

// The host's code page (deployment setting HostCodePage, default WINDOWS-1252).
const platform::CodePage& HostCodePage();

// A password in the form requests carry: the host-code-page bytes scrambled, in hexadecimal.
std::string RequestPasswordForm(const std::string& password);

} // namespace qx
