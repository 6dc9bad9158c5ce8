#include "login/url_edit.h"

#include "auth/password_rules.h"
#include "common/translation.h"

namespace qx {

namespace {
constexpr std::string_view kDomain = "Login.HostList";
std::string Tr(std::string_view text) { return Translate(kDomain, text); }
} // namespace

const char* const kExampleHostURL = "https://appserver.example.com";

void TFormURLEdit::FormCreate()
{
    // The example address is data and stays as it is.
    view_.SetFixedTexts(
        {Tr("Hosts List"), Tr("Enter one URL per line."), Tr("Example: ") + kExampleHostURL, Tr("&OK"), Tr("&Cancel")});
}

void TFormURLEdit::SetLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    // A last entry that is empty needs its own line break to survive.
    if (!lines.empty() && lines.back().empty())
        text += "\n";
    view_.SetText(text);
}

std::vector<std::string> TFormURLEdit::GetLines() { return SplitLines(view_.Text()); }

void TFormURLEdit::ButtonOkClick() { Close(ModalResult::Ok); }
void TFormURLEdit::ButtoCancelClick() { Close(ModalResult::Cancel); }

bool TFormURLEdit::FormKeyPress(char key)
{
    if (key != '\x1b')
        return false;
    Close(ModalResult::Cancel);
    return true;
}

void TFormURLEdit::Close(ModalResult result)
{
    if (result_ != ModalResult::None)
        return;
    result_ = result;
    view_.EndModal(result);
}

} // namespace qx
