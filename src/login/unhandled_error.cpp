#include "login/unhandled_error.h"

#include "common/ui.h"

namespace qx {

std::string UnhandledErrorText(const std::string& message)
{
    if (message.empty())
        return message;
    // A UTF-8 sequence's last byte is above "." as well, as is its character.
    if (static_cast<unsigned char>(message.back()) > '.')
        return message + ".";
    return message;
}

void ShowUnhandledError(const std::string& message)
{
    UI().Beep();
    UI().ShowMessageBox(MessageBoxType::Error, kApplicationTitle, UnhandledErrorText(message), MessageButtons::Ok);
}

} // namespace qx
