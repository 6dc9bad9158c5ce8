#pragma once
// The "Change Password" dialog in Qt: `PasswordChangeDialog` only binds widgets to
// `TFormPasswordChg`, which holds the behaviour; `RunPasswordChangeDialog` runs it modally for
// one change and hands back the accepted password only on OK.
#include "auth/password_change.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qx::qt {

// The "Change Password" dialog: binds widgets to TFormPasswordChg. Fill
// Logic()'s properties, then exec(); it returns the modal result (1 OK, 2 Cancel).
class PasswordChangeDialog final : public QDialog, private PasswordChangeView {
public:
    explicit PasswordChangeDialog(QWidget* parent = nullptr);
    ~PasswordChangeDialog() override;

    TFormPasswordChg& Logic() { return logic_; }

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void SetFixedTexts(const PasswordChangeTexts& texts) override;
    void SetCaseNote(const std::string& text) override;
    void SetRulesLines(const std::vector<std::string>& lines) override;
    std::string BoxText(PasswordBox box) override;
    void SetBoxText(PasswordBox box, const std::string& text) override;
    void FocusBox(PasswordBox box) override;
    void SetChangeEnabled(bool enabled) override;
    void EndModal(ModalResult result) override;
    QLineEdit* Box(PasswordBox box) const;

    TFormPasswordChg logic_;
    QLabel* image1_;
    QLabel* labelHeading1_;
    QLabel* labelHeading2_;
    QPlainTextEdit* memoPWRules_;
    QLabel* labelOldPW_;
    QLabel* labelNewPW_;
    QLabel* labelConfirmPW_;
    QLabel* labelCaseSensitive_;
    QLineEdit* maskEditOld_;
    QLineEdit* maskEditNew_;
    QLineEdit* maskEditConfirm_;
    QPushButton* bitBtnOK_;
    QPushButton* bitBtnCancel_;
};

// Runs the dialog modally over `parent` for one change. On OK, `newPassword`
// (when given) receives the accepted password.
ModalResult RunPasswordChangeDialog(QWidget* parent, const PasswordChangeInput& input,
                                    std::string* newPassword = nullptr);

} // namespace qx::qt
