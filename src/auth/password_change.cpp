/*
 * Runs the password change from the typed text to the host's answer. A click on the change button
 * copies the boxes, checks them, sends the request and then either reports success and closes,
 * closes as cancelled, or shows the failure and leaves the dialog open. Failures travel as
 * exceptions from the checks and the exchange to that one handler. Because clicks can arrive while
 * the exchange runs, the state flags decide what a click may do, and the shared observer carries
 * the request to stop.
 */
#include "auth/password_change.h"

#include "auth/password_rules.h"
#include "common/messages.h"
#include "common/text.h"
#include "common/translation.h"
#include "common/ui.h"
#include "platform/error.h"
#include "protocol/host_text.h"
#include "protocol/http_client.h"

#include <algorithm>

namespace qx {

namespace {

// Every text of this dialog, whatever IsQXLogin says: the program has no other
// domain for it.
constexpr std::string_view kDomain = "Login.MainForm";

std::string Tr(std::string_view text) { return Translate(kDomain, text); }

// Without case sensitivity both sides are upper-cased first, so "Secret1" equals "SECRET1".
bool SamePassword(const std::string& a, const std::string& b, bool caseSensitive)
{
    return caseSensitive ? a == b : UpperText(a) == UpperText(b);
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

} // namespace

TFormPasswordChg::TFormPasswordChg(PasswordChangeView& view) : view_(view) {}

TFormPasswordChg::~TFormPasswordChg()
{
    Wipe(OldPassword);
    Wipe(newPassword_);
}

void TFormPasswordChg::Assign(const PasswordChangeInput& input)
{
    HostURL = input.HostURL;
    Scribe = input.Scribe;
    LoginID = input.LoginID;
    OldPassword = input.OldPassword;
    PWRulesText = input.PWRulesText;
    PWRulesValues = input.PWRulesValues;
    PastPWList = input.PastPWList;
    CaseSensitive = input.CaseSensitive;
}

void TFormPasswordChg::FormShow()
{
    view_.SetCaseNote(CaseSensitive ? Tr("(case sensitive)") : std::string());
    // The note and the rules are set at each showing, since Assign may have changed them; the
    // fixed texts are needed only once.
    view_.SetRulesLines(SplitLines(PWRulesText));
    if (firstShow_) {
        firstShow_ = false;
        // Only the fixed texts are translated; data values never are.
        view_.SetFixedTexts({Tr("Change Password"), Tr("Your password has either expired or needs to be changed"),
                             Tr("Password Rules for your User Group:"), Tr("OLD password:"), Tr("NEW password:"),
                             Tr("Confirm NEW password:"), Tr("Change Password"), Tr("Close")});
    }
}

void TFormPasswordChg::CheckInput(const std::string& oldTyped, const std::string& newTyped, const std::string& confirm)
{
    using B = PasswordBox;
    // Always throws, so each check below can rely on the ones before it having passed. The boxes
    // to clear are those whose text is of no more use.
    auto fail = [&](std::initializer_list<B> clear, B focus, std::string_view message) {
        for (B b : clear)
            view_.SetBoxText(b, {});
        view_.FocusBox(focus);
        throw Error(Tr(message), ErrorKind::Input);
    };
    if (oldTyped.empty())
        fail({}, B::Old, "Must enter the OLD password");
    if (!SamePassword(oldTyped, OldPassword, CaseSensitive))
        fail({B::Old}, B::Old, "OLD password is incorrect");
    if (newTyped.empty())
        fail({}, B::New, "Please enter your NEW password");
    if (confirm.empty())
        fail({}, B::Confirm, "Please enter the NEW password again to confirm");
    // Compared exactly, even where the host ignores case: "Abc1" and "abc1" do not match. Only the
    // confirmation is cleared, so the new password need not be typed again.
    if (newTyped != confirm)
        fail({B::Confirm}, B::Confirm, "Confirmation password does not match the NEW password");
    if (SamePassword(newTyped, OldPassword, CaseSensitive))
        fail({B::New, B::Confirm}, B::New, "Your NEW password cannot be the same as your OLD password");
    if (newTyped.find(' ') != std::string::npos)
        fail({B::New, B::Confirm}, B::New, "Password cannot contain spaces");
    // Ignores case whatever CaseSensitive says.
    if (SamePassword(newTyped, LoginID, false))
        fail({B::New, B::Confirm}, B::New, "Password cannot be the same as your Login ID");
    // The host keeps passwords in its code page; a character it lacks would
    // silently become "?" there, and the user could never sign in again.
    if (const auto& cp = HostCodePage(); cp.ToUtf8(cp.FromUtf8(newTyped)) != newTyped)
        fail({B::New, B::Confirm}, B::New, "Password contains characters that the host cannot store");
    try {
        CheckPasswordRules(newTyped, PWRulesValues, PastPWList);
    } catch (const Error&) {
        // The rule check knows nothing of the boxes, so they are cleared here. Its message is
        // already translated, hence the plain rethrow, which also keeps the error's type.
        view_.SetBoxText(B::New, {});
        view_.SetBoxText(B::Confirm, {});
        view_.FocusBox(B::New);
        throw;
    }
}

void TFormPasswordChg::SendChange(const std::string& newPassword)
{
    THTTPClient client;
    // The observer is a member, so a cancel click can reach the exchange through it while this
    // function is still waiting.
    client.SetObserver(&exchange_);
    client.HostURL = HostURL;
    client.Response().Clear();
    client.Request().Clear();
    client.Request().scribe = Scribe;
    client.Request().password = RequestPasswordForm(newPassword);
    client.Request().request = "ChangePassword";
    // Returning without an exception is what the caller takes as the host's acceptance.
    client.SendRequest(kHostTimeoutSeconds);
}

void TFormPasswordChg::BitBtnOKClick()
{
    // Handlers run during the exchange; a second change must not start inside the first.
    if (changing_ || result_ != ModalResult::None)
        return;
    changing_ = true;
    view_.SetChangeEnabled(false);
    // The checks and the request use these copies, so typing during the exchange cannot change
    // what was checked.
    std::string oldTyped = view_.BoxText(PasswordBox::Old);
    std::string newTyped = view_.BoxText(PasswordBox::New);
    std::string confirm = view_.BoxText(PasswordBox::Confirm);
    bool changed = false;
    std::string failure;
    try {
        CheckInput(oldTyped, newTyped, confirm);
        exchange_.Reset();
        SendChange(newTyped);
        changed = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    changing_ = false;
    view_.SetChangeEnabled(true);
    if (changed) {
        // The host holds the new password now, even if the user asked to close meanwhile.
        newPassword_ = newTyped;
        ShowMsg(Tr("Thank you for changing your password"), kMsgPlain);
        Close(ModalResult::Ok);
    } else if (cancelPending_) {
        // The stopped exchange ended in an exception; its text is dropped because the user asked
        // for the stop.
        exchange_.Reset();
        Close(ModalResult::Cancel);
    } else {
        // result_ is still None, so the dialog stays open and the user can try again.
        ShowException(failure);
    }
    // Only the local copies go here; newPassword_ stays for the caller until the destructor
    // overwrites it.
    Wipe(oldTyped);
    Wipe(newTyped);
    Wipe(confirm);
}

void TFormPasswordChg::BitBtnCancelClick()
{
    if (result_ != ModalResult::None)
        return;
    if (changing_) {
        // The running exchange stops; the dialog closes when it has ended.
        cancelPending_ = true;
        exchange_.RequestStop();
        return;
    }
    Close(ModalResult::Cancel);
}

void TFormPasswordChg::Close(ModalResult result)
{
    // Set before EndModal, so a click handler called while the dialog closes sees the result and
    // returns.
    result_ = result;
    view_.EndModal(result);
}

} // namespace qx
