#pragma once
// The password change dialog's behaviour, `TFormPasswordChg`, apart from its widgets
// (`PasswordChangeView`): checks the typed passwords and the group's rules, sends
// "ChangePassword" and keeps the accepted password for the caller. Passwords are held in clear
// only for that exchange: never logged or shown.
#include "common/modal_result.h"
#include "common/window_observer.h"

#include <string>
#include <vector>

namespace qx {

// What the sign-in hands to the password change dialog.
struct PasswordChangeInput {
    std::string HostURL;     // service address, "<host>/ovwebsvc/"
    std::string Scribe;      // request field scribe
    std::string LoginID;     // the new password may not equal it
    std::string OldPassword; // in clear; never logged, shown or stored
    std::string PWRulesText, PWRulesValues, PastPWList;
    bool CaseSensitive = false;
};

enum class PasswordBox { Old, New, Confirm };

// The fixed texts of the dialog, translated.
struct PasswordChangeTexts {
    std::string caption, heading1, heading2, oldLabel, newLabel, confirmLabel, changeButton, closeButton;
};

// The dialog as TFormPasswordChg sees it. Called on the user-interface thread
// only, from TFormPasswordChg's handlers. EndModal closes the dialog once the
// running handler has returned.
class PasswordChangeView {
public:
    virtual ~PasswordChangeView() = default;
    virtual void SetFixedTexts(const PasswordChangeTexts& texts) = 0;
    virtual void SetCaseNote(const std::string& text) = 0;
    virtual void SetRulesLines(const std::vector<std::string>& lines) = 0;
    virtual std::string BoxText(PasswordBox box) = 0;
    virtual void SetBoxText(PasswordBox box, const std::string& text) = 0;
    virtual void FocusBox(PasswordBox box) = 0;
    virtual void SetChangeEnabled(bool enabled) = 0;
    virtual void EndModal(ModalResult result) = 0;
};

// The password change dialog's behaviour. The caller fills the properties,
// the view calls FormShow each time it is shown and the click handlers as the
// user acts. A change sends "ChangePassword" and keeps the window responsive,
// so the handlers may be called again while it runs: a second Change Password
// is ignored, and Close (or Escape, or the close box) stops the exchange and
// closes the dialog with Cancel once it has ended, unless the host already
// accepted the new password.
class TFormPasswordChg {
public:
    explicit TFormPasswordChg(PasswordChangeView& view);
    ~TFormPasswordChg();
    TFormPasswordChg(const TFormPasswordChg&) = delete;
    TFormPasswordChg& operator=(const TFormPasswordChg&) = delete;

    void Assign(const PasswordChangeInput& input);

    std::string HostURL, Scribe, LoginID, OldPassword, PWRulesText, PWRulesValues, PastPWList;
    bool CaseSensitive = false;
    bool IsQXLogin = true;
    // The accepted new password, in clear, after a successful change.
    const std::string& NewPassword() const { return newPassword_; }
    ModalResult Result() const { return result_; }
    bool Changing() const { return changing_; }

    void FormShow();
    void BitBtnOKClick();
    void BitBtnCancelClick();

private:
    // Raises the first failing check's message after its field action.
    void CheckInput(const std::string& oldTyped, const std::string& newTyped, const std::string& confirm);
    void SendChange(const std::string& newPassword);
    void Close(ModalResult result);

    PasswordChangeView& view_;
    std::string newPassword_;
    ModalResult result_ = ModalResult::None;
    bool firstShow_ = true;
    bool changing_ = false;
    bool cancelPending_ = false;
    WindowTransferObserver exchange_; // the running exchange's events and "stop now"
};

} // namespace qx
