#include "login/qt/login_window.h"

#include "common/translation.h"
#include "auth/qt/password_change_dialog.h"
#include "login/qt/url_edit_dialog.h"
#include "common/messages.h"
#include "common/ui.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>

namespace qx {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
QString TrQ(const char* text) { return Q(TFormQXLogin::Tr(text)); }

QString Hex(std::uint32_t rgb) { return QStringLiteral("#%1").arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0')); }

// CR LF line ends of the texts shown as lines of the label.
QString LabelText(const std::string& text)
{
    QString s = Q(text);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

// The desktop's own sans-serif at the given pixel size.
QFont PixelFont(const QFont& base, int px, bool bold = false)
{
    QFont f = base;
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

TFormQXLogin::Key KeyOf(int key)
{
    switch (key) {
    case Qt::Key_Escape: return TFormQXLogin::Key::Escape;
    case Qt::Key_Return:
    case Qt::Key_Enter: return TFormQXLogin::Key::Enter;
    case Qt::Key_Up: return TFormQXLogin::Key::Up;
    case Qt::Key_Down: return TFormQXLogin::Key::Down;
    default: return TFormQXLogin::Key::Other;
    }
}

} // namespace

// The large flat button: a face colour, bold text, rounded corners of 2
// pixels; grey when disabled. Reports the mouse entering and leaving it.
// Painted here rather than by a style sheet, which costs start-up time.
class NextButton final : public QPushButton {
public:
    NextButton(QWidget* parent, std::function<void(bool)> hover) : QPushButton(parent), hover_(std::move(hover)) {}
    void SetColours(QColor face, QColor text)
    {
        face_ = face;
        text_ = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(isEnabled() ? face_ : QColor(0xA0, 0xA0, 0xA0));
        p.drawRoundedRect(QRectF(rect()), 2, 2);
        if (hasFocus()) {
            p.setPen(QPen(QColor(0x1F, 0x3B, 0x57), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 2, 2);
        }
        p.setPen(isEnabled() ? text_ : QColor(0x6D, 0x6D, 0x6D));
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
    void enterEvent(QEnterEvent* e) override
    {
        hover_(true);
        QPushButton::enterEvent(e);
    }
    void leaveEvent(QEvent* e) override
    {
        hover_(false);
        QPushButton::leaveEvent(e);
    }

private:
    std::function<void(bool)> hover_;
    QColor face_{0x3E, 0x9E, 0xFF}, text_{0xF0, 0xF0, 0xF0};
};

LoginWindow::LoginWindow(LoginServices services, QWidget* parent) : QWidget(parent)
{
    if (!services.postToUiThread)
        // Thread-safe: the call is queued to the application's (user-interface) thread.
        services.postToUiThread = [](std::function<void()> f) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
        };
    form_ = std::make_unique<TFormQXLogin>(*this, std::move(services));
    BuildWidgets();
}

std::uint64_t LoginWindow::NativeWindowHandle() const { return static_cast<std::uint64_t>(winId()); }

LoginWindow::~LoginWindow()
{
    // Widgets are children; the form goes first so that nothing calls back.
    form_.reset();
}

template <class F>
void LoginWindow::Guarded(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        ShowException(e.what());
    }
}

void LoginWindow::BuildWidgets()
{
    setObjectName(QStringLiteral("FormQXLogin"));
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    setFixedSize(475, 371);
    setAutoFillBackground(true);
    const QFont base = font();

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("PanelHeader"));
    header_->setGeometry(0, 0, 475, 57);
    header_->setAutoFillBackground(true);
    QPalette hp = header_->palette();
    hp.setColor(QPalette::Window, Qt::white);
    header_->setPalette(hp);
    auto* logo = new QLabel(header_);
    logo->setObjectName(QStringLiteral("LabelLogo"));
    logo->setTextFormat(Qt::RichText);
    logo->setText(QStringLiteral("<span style='color:#1F3B57'>Orv</span><span style='color:#3E9EFF'>alis</span>"));
    logo->setFont(PixelFont(base, 30, true));
    logo->setGeometry(24, 8, 300, 40);
    logo->setAccessibleName(QStringLiteral("Orvalis"));

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("PageControl"));
    pages_->setGeometry(0, 56, 475, 217);

    auto* page1 = new QWidget(pages_);
    page1->setObjectName(QStringLiteral("TabSheetHost"));
    labelHostUrl_ = new QLabel(TrQ("Connect to"), page1);
    labelHostUrl_->setObjectName(QStringLiteral("LabelHostUrl"));
    labelHostUrl_->setGeometry(20, 12, 381, 22);
    labelHostUrl_->setFont(PixelFont(base, 16));
    comboBoxHostURL_ = new QComboBox(page1);
    comboBoxHostURL_->setObjectName(QStringLiteral("ComboBoxHostURL"));
    comboBoxHostURL_->setEditable(false);
    comboBoxHostURL_->setGeometry(20, 36, 381, 25);
    comboBoxHostURL_->setFont(PixelFont(base, 13));
    comboBoxHostURL_->setAccessibleName(TrQ("Connect to"));
    labelHostUrl_->setBuddy(comboBoxHostURL_);
    buttonEdit_ = new QPushButton(QStringLiteral("..."), page1);
    buttonEdit_->setObjectName(QStringLiteral("ButtonEdit"));
    buttonEdit_->setGeometry(411, 36, 35, 25);
    buttonEdit_->setToolTip(TrQ("Edit URL List"));
    buttonEdit_->setAccessibleName(TrQ("Edit URL List"));
    buttonEdit_->setFocusPolicy(Qt::ClickFocus); // not a tab stop; Ctrl+E reaches it
    buttonEdit_->setAccessibleDescription(QStringLiteral("Ctrl+E"));
    labelLoginID_ = new QLabel(TrQ("Username"), page1);
    labelLoginID_->setObjectName(QStringLiteral("LabelLoginID"));
    labelLoginID_->setGeometry(20, 74, 425, 22);
    labelLoginID_->setFont(PixelFont(base, 16));
    editLoginID_ = new QLineEdit(page1);
    editLoginID_->setObjectName(QStringLiteral("EditLoginID"));
    editLoginID_->setGeometry(20, 98, 425, 25);
    editLoginID_->setFont(PixelFont(base, 13));
    editLoginID_->setToolTip(
        TrQ("Enter your assigned Orvalis username or your organizations email address."));
    editLoginID_->setAccessibleName(TrQ("Username"));
    editLoginID_->setAccessibleDescription(editLoginID_->toolTip());
    labelLoginID_->setBuddy(editLoginID_);
    labelSiteCode_ = new QLabel(TrQ("Site Code"), page1);
    labelSiteCode_->setObjectName(QStringLiteral("LabelSiteCode"));
    labelSiteCode_->setGeometry(20, 136, 200, 22);
    labelSiteCode_->setFont(PixelFont(base, 16));
    editSiteCode_ = new QLineEdit(page1);
    editSiteCode_->setObjectName(QStringLiteral("EditSiteCode"));
    editSiteCode_->setGeometry(20, 160, 105, 25);
    editSiteCode_->setFont(PixelFont(base, 13));
    editSiteCode_->setToolTip(TrQ("The numerical code assigned to your site or organization. Eg. 9900"));
    editSiteCode_->setAccessibleName(TrQ("Site Code"));
    editSiteCode_->setAccessibleDescription(editSiteCode_->toolTip());
    labelSiteCode_->setBuddy(editSiteCode_);
    pages_->addWidget(page1);

    auto* page2 = new QWidget(pages_);
    page2->setObjectName(QStringLiteral("TabSheetAuthen"));
    labelAuthenType_ = new QLabel(TrQ("Getting user login info..."), page2);
    labelAuthenType_->setObjectName(QStringLiteral("LabelAuthenType"));
    labelAuthenType_->setTextFormat(Qt::PlainText);
    labelAuthenType_->setGeometry(24, 12, 417, 28);
    labelAuthenType_->setFont(PixelFont(base, 19));
    labelAuthenInfo_ = new QLabel(QStringLiteral("[Authen Info]"), page2);
    labelAuthenInfo_->setObjectName(QStringLiteral("LabelAuthenInfo"));
    labelAuthenInfo_->setTextFormat(Qt::PlainText); // host texts are never markup
    labelAuthenInfo_->setWordWrap(true);
    labelAuthenInfo_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelAuthenInfo_->setGeometry(24, 44, 417, 77);
    labelAuthenInfo_->setFont(PixelFont(base, 12));
    labelAuthenInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labelPassword_ = new QLabel(TrQ("Password"), page2);
    labelPassword_->setObjectName(QStringLiteral("LabelPassword"));
    labelPassword_->setGeometry(20, 136, 200, 22);
    labelPassword_->setFont(PixelFont(base, 16));
    editPassword_ = new QLineEdit(page2);
    editPassword_->setObjectName(QStringLiteral("EditPassword"));
    editPassword_->setEchoMode(QLineEdit::Password);
    editPassword_->setGeometry(20, 160, 265, 25);
    editPassword_->setFont(PixelFont(base, 13));
    editPassword_->setToolTip(TrQ("Enter your Orvalis user password."));
    editPassword_->setAccessibleName(TrQ("Password"));
    editPassword_->setAccessibleDescription(editPassword_->toolTip());
    labelPassword_->setBuddy(editPassword_);
    pages_->addWidget(page2);

    auto* bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("PanelBottom"));
    bottom->setGeometry(0, 371 - 114, 475, 114);
    buttonNext_ = new NextButton(bottom, [this](bool in) {
        Guarded([&] { in ? form_->ButtonNextMouseEnter() : form_->ButtonNextMouseLeave(); });
    });
    buttonNext_->setObjectName(QStringLiteral("ButtonNext"));
    buttonNext_->setGeometry(24, 11, 425, 35);
    buttonNext_->setFont(PixelFont(base, 13, true));
    buttonNext_->setText(TrQ("Next"));
    buttonNext_->setFlat(true);
    chkBoxRememberMe_ = new QCheckBox(TrQ("Remember me"), bottom);
    chkBoxRememberMe_->setObjectName(QStringLiteral("ChkBoxRememberMe"));
    chkBoxRememberMe_->setGeometry(24, 56, 280, 20);
    chkBoxRememberMe_->setToolTip(TrQ("Enable to load your saved username and site code on the next launch."));
    chkBoxRememberMe_->setAccessibleDescription(chkBoxRememberMe_->toolTip());
    checkBoxCheckSoftware_ = new QCheckBox(TrQ("Force file checks"), bottom);
    checkBoxCheckSoftware_->setObjectName(QStringLiteral("CheckBoxCheckSoftware"));
    checkBoxCheckSoftware_->setGeometry(24, 80, 280, 20);
    labelVersion_ = new QLabel(QStringLiteral("qxlogin v5.6.2306.1800"), bottom);
    labelVersion_->setObjectName(QStringLiteral("LabelVersion"));
    labelVersion_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelVersion_->setGeometry(314, 56, 133, 20);
    ApplyNextStyle();
    ApplyPasswordStyle();

    timerPwdFlash_ = new QTimer(this);
    timerPwdFlash_->setObjectName(QStringLiteral("TimerPwdFlash"));
    connect(timerPwdFlash_, &QTimer::timeout, this, [this] { Guarded([&] { form_->TimerPwdFlashTimer(); }); });
    connect(buttonNext_, &QPushButton::clicked, this, [this] { Guarded([&] { form_->ButtonNextClick(); }); });
    connect(buttonEdit_, &QPushButton::clicked, this, [this] { Guarded([&] { form_->ButtonEditClick(); }); });
    auto* editShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_E), this);
    connect(editShortcut, &QShortcut::activated, this, [this] {
        if (pages_->currentIndex() == 0 && buttonEdit_->isEnabled())
            buttonEdit_->click();
    });

    // Tab order: host list, Username, Site Code, Password, Next, check boxes.
    setTabOrder(comboBoxHostURL_, editLoginID_);
    setTabOrder(editLoginID_, editSiteCode_);
    setTabOrder(editSiteCode_, editPassword_);
    setTabOrder(editPassword_, buttonNext_);
    setTabOrder(buttonNext_, chkBoxRememberMe_);
    setTabOrder(chkBoxRememberMe_, checkBoxCheckSoftware_);

    // Key preview: the window sees every key of its controls first.
    for (QWidget* w : findChildren<QWidget*>())
        w->installEventFilter(this);
}

bool LoginWindow::Start(const LoginStartOptions& options)
{
    bool ok = false;
    Guarded([&] { ok = form_->FormCreate(options); });
    return ok;
}

void LoginWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        Guarded([&] { form_->FormShow(); });
    }
}

void LoginWindow::closeEvent(QCloseEvent* event)
{
    bool mayClose = true;
    Guarded([&] { mayClose = form_->FormCloseQuery(); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    Guarded([&] { form_->FormClose(); });
    event->accept();
}

bool LoginWindow::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const TFormQXLogin::Key k = KeyOf(key->key());
    LoginControl sender;
    const bool control = [&] {
        if (watched == comboBoxHostURL_)
            sender = LoginControl::HostList;
        else if (watched == editLoginID_)
            sender = LoginControl::LoginID;
        else if (watched == editSiteCode_)
            sender = LoginControl::SiteCode;
        else if (watched == editPassword_)
            sender = LoginControl::Password;
        else
            return false;
        return true;
    }();
    bool handled = false;
    if (type == QEvent::KeyRelease) {
        if (control && sender == LoginControl::Password && !key->isAutoRepeat())
            Guarded([&] { handled = form_->EditPasswordKeyUp(k); });
        return handled;
    }
    // Shortcut modifiers belong to the shortcuts, not to the fields.
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    if (k == TFormQXLogin::Key::Escape) {
        Guarded([&] { handled = form_->FormKeyPress(k); });
        return handled;
    }
    if (!control)
        return false;
    if (k == TFormQXLogin::Key::Up || k == TFormQXLogin::Key::Down) {
        Guarded([&] { handled = form_->KeyDown(sender, k); });
        return handled;
    }
    const QString text = key->text();
    const char32_t ch = text.isEmpty() ? 0 : text.toUcs4().value(0);
    if (k == TFormQXLogin::Key::Enter || ch != 0)
        Guarded([&] { handled = form_->KeyPress(sender, k, k == TFormQXLogin::Key::Enter ? U'\r' : ch); });
    return handled;
}

void LoginWindow::ApplyNextStyle() { buttonNext_->SetColours(QColor(Hex(nextFace_)), QColor(Hex(nextText_))); }

void LoginWindow::ApplyPasswordStyle()
{
    QPalette p = editPassword_->palette();
    p.setColor(QPalette::Base, QColor(Hex(passwordColour_)));
    editPassword_->setPalette(p);
}

QWidget* LoginWindow::ControlWidget(LoginControl control) const
{
    switch (control) {
    case LoginControl::HostList: return comboBoxHostURL_;
    case LoginControl::LoginID: return editLoginID_;
    case LoginControl::SiteCode: return editSiteCode_;
    case LoginControl::Password: return editPassword_;
    case LoginControl::ButtonNext: return buttonNext_;
    case LoginControl::ButtonEdit: return buttonEdit_;
    }
    return nullptr;
}

void LoginWindow::ShowPage(LoginPage page) { pages_->setCurrentIndex(page == LoginPage::First ? 0 : 1); }
void LoginWindow::SetAuthenTypeText(const std::string& text) { labelAuthenType_->setText(LabelText(text)); }
void LoginWindow::SetAuthenInfoText(const std::string& text) { labelAuthenInfo_->setText(LabelText(text)); }

void LoginWindow::SetNextButton(bool enabled, const std::string& caption)
{
    buttonNext_->setText(Q(caption));
    buttonNext_->setAccessibleName(Q(caption));
    buttonNext_->setEnabled(enabled);
}

void LoginWindow::SetNextColours(std::uint32_t face, std::uint32_t text)
{
    if (face == nextFace_ && text == nextText_)
        return;
    nextFace_ = face;
    nextText_ = text;
    ApplyNextStyle();
}

void LoginWindow::SetEditButtonEnabled(bool enabled) { buttonEdit_->setEnabled(enabled); }

void LoginWindow::SetPasswordVisible(bool visible)
{
    labelPassword_->setVisible(visible);
    editPassword_->setVisible(visible);
}

void LoginWindow::SetPasswordEnabled(bool enabled) { editPassword_->setEnabled(enabled); }
void LoginWindow::SetPasswordText(const std::string& text) { editPassword_->setText(Q(text)); }
std::string LoginWindow::PasswordText() const { return S(editPassword_->text()); }

void LoginWindow::SetPasswordColour(std::uint32_t colour)
{
    passwordColour_ = colour;
    ApplyPasswordStyle();
}

std::string LoginWindow::LoginIDText() const { return S(editLoginID_->text()); }
void LoginWindow::SetLoginIDText(const std::string& text) { editLoginID_->setText(Q(text)); }
std::string LoginWindow::SiteCodeText() const { return S(editSiteCode_->text()); }
void LoginWindow::SetSiteCodeText(const std::string& text) { editSiteCode_->setText(Q(text)); }
bool LoginWindow::RememberMeChecked() const { return chkBoxRememberMe_->isChecked(); }
void LoginWindow::SetRememberMeChecked(bool checked) { chkBoxRememberMe_->setChecked(checked); }
bool LoginWindow::ForceFileChecks() const { return checkBoxCheckSoftware_->isChecked(); }

std::vector<std::string> LoginWindow::HostEntries() const
{
    std::vector<std::string> entries;
    for (int i = 0; i < comboBoxHostURL_->count(); ++i)
        entries.push_back(S(comboBoxHostURL_->itemText(i)));
    return entries;
}

void LoginWindow::SetHostEntries(const std::vector<std::string>& entries)
{
    comboBoxHostURL_->clear();
    for (const auto& e : entries)
        comboBoxHostURL_->addItem(Q(e));
    comboBoxHostURL_->setCurrentIndex(-1);
}

int LoginWindow::HostIndex() const { return comboBoxHostURL_->currentIndex(); }
void LoginWindow::SetHostIndex(int index) { comboBoxHostURL_->setCurrentIndex(index); }

void LoginWindow::SetFocus(LoginControl control)
{
    if (QWidget* w = ControlWidget(control))
        w->setFocus(Qt::OtherFocusReason);
}

void LoginWindow::StartFlashTimer(int intervalMs) { timerPwdFlash_->start(intervalMs); }
void LoginWindow::StopFlashTimer() { timerPwdFlash_->stop(); }

void LoginWindow::CloseWindow()
{
    // Queued, so that the handler that asked returns first.
    QTimer::singleShot(0, this, [this] { close(); });
}

void LoginWindow::HideWindow() { hide(); }
void LoginWindow::ShowWindow() { show(); }

std::optional<std::vector<std::string>> LoginWindow::EditHostList(const std::vector<std::string>& lines)
{
    if (hostListEditor)
        return hostListEditor(this, lines);
    return qt::RunURLEditDialog(this, lines);
}

bool LoginWindow::RunPasswordChange(const PasswordChangeRequest& request)
{
    if (passwordChanger)
        return passwordChanger(this, request);
    const PasswordChangeInput& input = request;
    return qt::RunPasswordChangeDialog(this, input) == ModalResult::Ok;
}

} // namespace qx
