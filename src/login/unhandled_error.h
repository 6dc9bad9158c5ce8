#pragma once
#include <string>

namespace qx {

// The text an error that reached no handler is shown with: a "." appended when
// the last character's code is above that of ".".
std::string UnhandledErrorText(const std::string& message);

// Shows it in a message box with the application's title, an error sign and OK.
void ShowUnhandledError(const std::string& message);

} // namespace qx
