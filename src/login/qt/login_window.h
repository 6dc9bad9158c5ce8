#pragma once
#include "login/login_form.h"
#include "login/login_view.h"

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QFont;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProxyStyle;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace qx {

class NextButton;

// The login window: binds the widgets to TFormQXLogin, which holds the logic.
// Widget object names are the component names (ButtonNext, EditLoginID, ...).
class LoginWindow final : public QWidget, public LoginView {
public:
    explicit LoginWindow(LoginServices services = {}, QWidget* parent = nullptr);
    ~LoginWindow() override;

    // Runs the form's creation; false when the program must end.
    bool Start(const LoginStartOptions& options);
    TFormQXLogin& Form() { return *form_; }

    // The host list editor and the password change dialog (replaceable, so
    // that the dialogs of their own modules plug in).
    std::function<std::optional<std::vector<std::string>>(QWidget*, const std::vector<std::string>&)> hostListEditor;
    std::function<bool(QWidget*, const PasswordChangeRequest&)> passwordChanger;

    // LoginView
    void ShowPage(LoginPage page) override;
    void SetAuthenTypeText(const std::string& text) override;
    void SetAuthenInfoText(const std::string& text) override;
    void SetNextButton(bool enabled, const std::string& caption) override;
    void SetNextColours(std::uint32_t face, std::uint32_t text) override;
    void SetEditButtonEnabled(bool enabled) override;
    void SetPasswordVisible(bool visible) override;
    void SetPasswordEnabled(bool enabled) override;
    void SetPasswordText(const std::string& text) override;
    std::string PasswordText() const override;
    void SetPasswordColour(std::uint32_t colour) override;
    std::string LoginIDText() const override;
    void SetLoginIDText(const std::string& text) override;
    std::string SiteCodeText() const override;
    void SetSiteCodeText(const std::string& text) override;
    bool RememberMeChecked() const override;
    void SetRememberMeChecked(bool checked) override;
    bool ForceFileChecks() const override;
    std::vector<std::string> HostEntries() const override;
    void SetHostEntries(const std::vector<std::string>& entries) override;
    int HostIndex() const override;
    void SetHostIndex(int index) override;
    void SetFocus(LoginControl control) override;
    void StartFlashTimer(int intervalMs) override;
    void StopFlashTimer() override;
    void CloseWindow() override;
    void HideWindow() override;
    void ShowWindow() override;
    std::optional<std::vector<std::string>> EditHostList(const std::vector<std::string>& lines) override;
    bool RunPasswordChange(const PasswordChangeRequest& request) override;
    std::uint64_t NativeWindowHandle() const override;
    void HoldTypedKeys() override;
    void EndHoldingKeys(bool toPassword) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The window's widgets: one builder per page and panel, then the layout,
    // the signals and the keyboard order.
    void BuildWidgets();
    void SetUpWindow();
    QWidget* BuildHeader(const QFont& base);
    QWidget* BuildHostPage(const QFont& base);
    QWidget* BuildAuthenPage(const QFont& base);
    QWidget* BuildBottomPanel(const QFont& base);
    void LayOutWindow(QWidget* header, QWidget* bottom);
    void ConnectControls();
    void SetKeyboardOrder();
    void ApplyNextStyle();
    void ApplyPasswordStyle();
    void ReturnFromDialog();
    QWidget* ControlWidget(LoginControl control) const;
    // Keeps a key typed while the host is asked, or one aimed at a hidden field.
    bool HoldKey(QObject* watched, QEvent* event);
    void ReplayHeldKeys();
    // Runs a handler; an error that escapes it is shown as the program's own.
    template <class F>
    void Guarded(F&& f);

    std::unique_ptr<TFormQXLogin> form_;
    std::unique_ptr<QProxyStyle> maskStyle_; // the password box's "*" mask
    QStackedWidget* pages_ = nullptr;
    QLabel* labelHostUrl_ = nullptr;
    QComboBox* comboBoxHostURL_ = nullptr;
    QPushButton* buttonEdit_ = nullptr;
    QLabel* labelLoginID_ = nullptr;
    QLineEdit* editLoginID_ = nullptr;
    QLabel* labelSiteCode_ = nullptr;
    QLineEdit* editSiteCode_ = nullptr;
    QLabel* labelAuthenType_ = nullptr;
    QLabel* labelAuthenInfo_ = nullptr;
    QLabel* labelPassword_ = nullptr;
    QLineEdit* editPassword_ = nullptr;
    NextButton* buttonNext_ = nullptr;
    QCheckBox* chkBoxRememberMe_ = nullptr;
    QCheckBox* checkBoxCheckSoftware_ = nullptr;
    QLabel* labelVersion_ = nullptr;
    QTimer* timerPwdFlash_ = nullptr;
    std::uint32_t nextFace_ = 0x3E9EFF, nextText_ = 0xF0F0F0, passwordColour_ = 0xFFFFFF;
    bool shownOnce_ = false;
    bool holdingKeys_ = false;
    std::vector<std::unique_ptr<QKeyEvent>> heldKeys_;
};

} // namespace qx
