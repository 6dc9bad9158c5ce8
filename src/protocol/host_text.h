#pragma once
// The host's side of texts: `HostCodePage`, the code page requests and host files are converted
// to and from, and `RequestPasswordForm`, the form in which requests carry a password (a secret).
#include "platform/codepage.h"

#include <string>

namespace qx {

// The host's code page (deployment setting HostCodePage, default WINDOWS-1252).
const platform::CodePage& HostCodePage();

// A password in the form requests carry: the host-code-page bytes scrambled, in hexadecimal.
std::string RequestPasswordForm(const std::string& password);

} // namespace qx
