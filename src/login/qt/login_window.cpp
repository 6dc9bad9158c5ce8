#include "login/qt/login_window.h"

#include "auth/qt/password_change_dialog.h"
#include "common/messages.h"
#include "common/qt/least_size.h"
#include "common/translation.h"
#include "common/ui.h"
#include "login/qt/url_edit_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProxyStyle>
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

// The desktop's own sans-serif at the size that the given pixel size has at
// 96 dots per inch: in points, so that it grows with the desktop's font scale.
QFont PixelFont(const QFont& base, int px, bool bold = false)
{
    QFont f = base;
    f.setPointSizeF(px * 0.75);
    f.setBold(bold);
    return f;
}

// The product name in two colours, dark on the header's white: painted, so
// that no rich-text document is built for it. A picture to screen readers.
class Wordmark final : public QLabel {
public:
    Wordmark(const QFont& font, QWidget* parent) : QLabel(parent), font_(font) {}
    QSize sizeHint() const override
    {
        const QFontMetrics m(font_);
        return {m.horizontalAdvance(kFirst) + m.horizontalAdvance(kSecond), m.height()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setFont(font_);
        const QFontMetrics m(font_);
        const int y = (height() - m.height()) / 2 + m.ascent();
        p.setPen(QColor(0x1F, 0x3B, 0x57));
        p.drawText(0, y, kFirst);
        p.setPen(QColor(0x3E, 0x9E, 0xFF));
        p.drawText(m.horizontalAdvance(kFirst), y, kSecond);
    }

private:
    static inline const QString kFirst = QStringLiteral("Orv");
    static inline const QString kSecond = QStringLiteral("alis");
    QFont font_;
};

// Password boxes show each typed character as "*".
class StarMaskStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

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
    installEventFilter(this); // keys that reach the window itself (no field has the focus)
}

std::uint64_t LoginWindow::NativeWindowHandle() const { return static_cast<std::uint64_t>(winId()); }

LoginWindow::~LoginWindow()
{
    // Widgets are children; the form goes first so that nothing calls back.
    form_.reset();
    editPassword_->setStyle(nullptr); // the box outlives its mask style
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
    SetUpWindow();
    const QFont base = font();
    QWidget* header = BuildHeader(base);
    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("PageControl"));
    // The text boxes' font, set once before the pages exist: what is built on
    // them takes it without a font change each (a host list rebuilds its popup
    // on every change).
    pages_->setFont(PixelFont(base, 13));
    pages_->addWidget(BuildHostPage(base));
    pages_->addWidget(BuildAuthenPage(base));
    QWidget* bottom = BuildBottomPanel(base);
    ApplyNextStyle();
    ApplyPasswordStyle();
    LayOutWindow(header, bottom);
    ConnectControls();
    SetKeyboardOrder();
}

void LoginWindow::SetUpWindow()
{
    setObjectName(QStringLiteral("FormQXLogin"));
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
    setAutoFillBackground(true);
}

QWidget* LoginWindow::BuildHeader(const QFont& base)
{
    // The header band keeps its white face and dark-on-white logo whatever the
    // desktop's colours are.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("PanelHeader"));
    header->setAutoFillBackground(true);
    QPalette hp = header->palette();
    hp.setColor(QPalette::Window, Qt::white);
    hp.setColor(QPalette::WindowText, Qt::black);
    header->setPalette(hp);
    auto* logo = new Wordmark(PixelFont(base, 30, true), header);
    logo->setObjectName(QStringLiteral("LabelLogo"));
    logo->setAccessibleName(QStringLiteral("Orvalis"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(24, 4, 24, 4);
    headerLayout->addWidget(logo);
    headerLayout->addStretch(1);
    return header;
}

QWidget* LoginWindow::BuildHostPage(const QFont& base)
{
    auto* page = new QWidget(pages_);
    page->setObjectName(QStringLiteral("TabSheetHost"));
    labelHostUrl_ = new QLabel(TrQ("Connect to"), page);
    labelHostUrl_->setObjectName(QStringLiteral("LabelHostUrl"));
    labelHostUrl_->setFont(PixelFont(base, 16));
    comboBoxHostURL_ = new QComboBox(page);
    comboBoxHostURL_->setObjectName(QStringLiteral("ComboBoxHostURL"));
    comboBoxHostURL_->setEditable(false);
    comboBoxHostURL_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    comboBoxHostURL_->setMinimumContentsLength(20);
    comboBoxHostURL_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    labelHostUrl_->setBuddy(comboBoxHostURL_);
    buttonEdit_ = new QPushButton(QStringLiteral("..."), page);
    buttonEdit_->setObjectName(QStringLiteral("ButtonEdit"));
    // A small button as designed (35 wide), wide enough for its text at any font size.
    buttonEdit_->setFixedWidth(std::max(35, buttonEdit_->fontMetrics().horizontalAdvance(buttonEdit_->text()) + 20));
    buttonEdit_->setToolTip(TrQ("Edit URL List"));
    buttonEdit_->setAccessibleName(TrQ("Edit URL List"));
    buttonEdit_->setFocusPolicy(Qt::ClickFocus); // not a tab stop; Ctrl+E reaches it
    buttonEdit_->setAccessibleDescription(QStringLiteral("Ctrl+E"));
    labelLoginID_ = new QLabel(TrQ("Username"), page);
    labelLoginID_->setObjectName(QStringLiteral("LabelLoginID"));
    labelLoginID_->setFont(PixelFont(base, 16));
    editLoginID_ = new QLineEdit(page);
    editLoginID_->setObjectName(QStringLiteral("EditLoginID"));
    editLoginID_->setToolTip(TrQ("Enter your assigned Orvalis username or your organizations email address."));
    editLoginID_->setAccessibleDescription(editLoginID_->toolTip());
    labelLoginID_->setBuddy(editLoginID_);
    labelSiteCode_ = new QLabel(TrQ("Site Code"), page);
    labelSiteCode_->setObjectName(QStringLiteral("LabelSiteCode"));
    labelSiteCode_->setFont(PixelFont(base, 16));
    editSiteCode_ = new QLineEdit(page);
    editSiteCode_->setObjectName(QStringLiteral("EditSiteCode"));
    editSiteCode_->setMinimumWidth(105);
    editSiteCode_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    editSiteCode_->setToolTip(TrQ("The numerical code assigned to your site or organization. Eg. 9900"));
    editSiteCode_->setAccessibleDescription(editSiteCode_->toolTip());
    labelSiteCode_->setBuddy(editSiteCode_);

    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(20, 12, 29, 8);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(2);
    grid->addWidget(labelHostUrl_, 0, 0, 1, 2);
    grid->addWidget(comboBoxHostURL_, 1, 0);
    grid->addWidget(buttonEdit_, 1, 1);
    grid->addWidget(labelLoginID_, 2, 0, 1, 2);
    grid->addWidget(editLoginID_, 3, 0, 1, 2);
    grid->addWidget(labelSiteCode_, 4, 0, 1, 2);
    grid->addWidget(editSiteCode_, 5, 0, Qt::AlignLeft);
    for (int row : {2, 4}) // the gaps above the second and third field
        grid->setRowMinimumHeight(row, 36);
    for (int row : {2, 4})
        grid->setRowStretch(row, 0);
    grid->setRowStretch(6, 1);
    for (QLabel* l : {labelLoginID_, labelSiteCode_})
        l->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    return page;
}

QWidget* LoginWindow::BuildAuthenPage(const QFont& base)
{
    auto* page = new QWidget(pages_);
    page->setObjectName(QStringLiteral("TabSheetAuthen"));
    labelAuthenType_ = new QLabel(TrQ("Getting user login info..."), page);
    labelAuthenType_->setObjectName(QStringLiteral("LabelAuthenType"));
    labelAuthenType_->setTextFormat(Qt::PlainText);
    labelAuthenType_->setWordWrap(true);
    labelAuthenType_->setFont(PixelFont(base, 19));
    labelAuthenInfo_ = new QLabel(QStringLiteral("[Authen Info]"), page);
    labelAuthenInfo_->setObjectName(QStringLiteral("LabelAuthenInfo"));
    labelAuthenInfo_->setTextFormat(Qt::PlainText); // host texts are never markup
    labelAuthenInfo_->setWordWrap(true);
    labelAuthenInfo_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    labelAuthenInfo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    labelAuthenInfo_->setFont(PixelFont(base, 12));
    qt::KeepWrappedTextWhole(labelAuthenType_);
    qt::KeepWrappedTextWhole(labelAuthenInfo_);
    labelPassword_ = new QLabel(TrQ("Password"), page);
    labelPassword_->setObjectName(QStringLiteral("LabelPassword"));
    labelPassword_->setFont(PixelFont(base, 16));
    editPassword_ = new QLineEdit(page);
    editPassword_->setObjectName(QStringLiteral("EditPassword"));
    editPassword_->setEchoMode(QLineEdit::Password);
    maskStyle_ = std::make_unique<StarMaskStyle>();
    editPassword_->setStyle(maskStyle_.get());
    editPassword_->setMinimumWidth(265);
    editPassword_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    editPassword_->setToolTip(TrQ("Enter your Orvalis user password."));
    editPassword_->setAccessibleDescription(editPassword_->toolTip());
    labelPassword_->setBuddy(editPassword_);

    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(24, 12, 34, 8);
    grid->setVerticalSpacing(4);
    grid->addWidget(labelAuthenType_, 0, 0);
    grid->addWidget(labelAuthenInfo_, 1, 0);
    grid->addWidget(labelPassword_, 2, 0);
    grid->addWidget(editPassword_, 3, 0, Qt::AlignLeft);
    grid->setRowMinimumHeight(1, 77);
    grid->setRowStretch(1, 1);
    // The password row keeps its place when the row is hidden.
    for (QWidget* w : {static_cast<QWidget*>(labelPassword_), static_cast<QWidget*>(editPassword_)}) {
        QSizePolicy sp = w->sizePolicy();
        sp.setRetainSizeWhenHidden(true);
        w->setSizePolicy(sp);
    }
    return page;
}

QWidget* LoginWindow::BuildBottomPanel(const QFont& base)
{
    auto* bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("PanelBottom"));
    buttonNext_ = new NextButton(bottom, [this](bool in) {
        Guarded([&] { in ? form_->ButtonNextMouseEnter() : form_->ButtonNextMouseLeave(); });
    });
    buttonNext_->setObjectName(QStringLiteral("ButtonNext"));
    buttonNext_->setFont(PixelFont(base, 13, true));
    buttonNext_->setText(TrQ("Next"));
    buttonNext_->setFlat(true);
    buttonNext_->setAutoDefault(true); // Return presses it when it has the focus
    buttonNext_->setMinimumHeight(35);
    buttonNext_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    chkBoxRememberMe_ = new QCheckBox(TrQ("Remember me"), bottom);
    chkBoxRememberMe_->setObjectName(QStringLiteral("ChkBoxRememberMe"));
    chkBoxRememberMe_->setToolTip(TrQ("Enable to load your saved username and site code on the next launch."));
    chkBoxRememberMe_->setAccessibleDescription(chkBoxRememberMe_->toolTip());
    checkBoxCheckSoftware_ = new QCheckBox(TrQ("Force file checks"), bottom);
    checkBoxCheckSoftware_->setObjectName(QStringLiteral("CheckBoxCheckSoftware"));
    labelVersion_ = new QLabel(QStringLiteral("qxlogin v5.6.2306.1800"), bottom);
    labelVersion_->setObjectName(QStringLiteral("LabelVersion"));
    labelVersion_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* grid = new QGridLayout(bottom);
    grid->setContentsMargins(24, 11, 26, 10);
    grid->setVerticalSpacing(4);
    grid->addWidget(buttonNext_, 0, 0, 1, 2);
    grid->setRowMinimumHeight(1, 6);
    grid->addWidget(chkBoxRememberMe_, 2, 0);
    grid->addWidget(labelVersion_, 2, 1);
    grid->addWidget(checkBoxCheckSoftware_, 3, 0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(4, 1);
    return bottom;
}

void LoginWindow::LayOutWindow(QWidget* header, QWidget* bottom)
{
    // The window: the designed 475 x 371 with header 57, pages and a bottom
    // panel of 114 are the smallest sizes; larger fonts and longer texts grow them.
    auto* layout = new QGridLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header, 0, 0);
    layout->addWidget(pages_, 1, 0);
    layout->addWidget(bottom, 2, 0);
    layout->setRowMinimumHeight(0, 57);
    layout->setRowMinimumHeight(2, 114);
    layout->setRowStretch(1, 1);
    qt::LayOutAtLeast(this, layout, QSize(475, 371));
}

void LoginWindow::ConnectControls()
{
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
}

void LoginWindow::SetKeyboardOrder()
{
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
    qt::FitWrappedTexts(this);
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
    if (HoldKey(watched, event))
        return true;
    const auto type = event->type();
    if (type == QEvent::ShortcutOverride) {
        // The text boxes take Ctrl+E for "end of line"; here it opens the host list editor.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_E)) {
            event->ignore();
            return true;
        }
    }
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

void LoginWindow::HoldTypedKeys()
{
    heldKeys_.clear();
    holdingKeys_ = true;
}

void LoginWindow::EndHoldingKeys(bool toPassword)
{
    std::vector<std::unique_ptr<QKeyEvent>> keys;
    keys.swap(heldKeys_);
    holdingKeys_ = false;
    if (!toPassword)
        return;
    // The keys up to a typed Return go into the box now; the Return and what
    // follows it once the step has returned, so that the Return signs in.
    auto key = keys.begin();
    for (; key != keys.end(); ++key) {
        const int k = (*key)->key();
        if ((*key)->type() == QEvent::KeyPress && (k == Qt::Key_Return || k == Qt::Key_Enter))
            break;
        if (!editPassword_->isVisible() || !editPassword_->isEnabled())
            return;
        QCoreApplication::sendEvent(editPassword_, key->get());
    }
    if (key == keys.end())
        return;
    heldKeys_.assign(std::make_move_iterator(key), std::make_move_iterator(keys.end()));
    holdingKeys_ = true; // later keys queue behind the Return
    QTimer::singleShot(0, this, [this] { ReplayHeldKeys(); });
}

bool LoginWindow::HoldKey(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (holdingKeys_ && key->key() != Qt::Key_Escape) { // Escape still interrupts
        heldKeys_.emplace_back(key->clone());
        return true;
    }
    // A field on a page that is not showing never takes a key.
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget && widget != this && !widget->isVisible();
}

void LoginWindow::ReplayHeldKeys()
{
    holdingKeys_ = false;
    std::vector<std::unique_ptr<QKeyEvent>> keys;
    keys.swap(heldKeys_);
    for (const auto& key : keys) {
        // A Return among them may have started the sign-in, which can end the window's use of the box.
        if (!editPassword_->isVisible() || !editPassword_->isEnabled() || holdingKeys_)
            break;
        QCoreApplication::sendEvent(editPassword_, key.get());
    }
}

void LoginWindow::ApplyNextStyle() { buttonNext_->SetColours(QColor(Hex(nextFace_)), QColor(Hex(nextText_))); }

void LoginWindow::ApplyPasswordStyle()
{
    // The box's fixed light colours keep dark text under a dark desktop palette.
    QPalette p = editPassword_->palette();
    p.setColor(QPalette::Base, QColor(Hex(passwordColour_)));
    p.setColor(QPalette::Text, Qt::black);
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
void LoginWindow::SetAuthenTypeText(const std::string& text)
{
    labelAuthenType_->setText(LabelText(text));
    qt::FitWrappedText(labelAuthenType_);
}

void LoginWindow::SetAuthenInfoText(const std::string& text)
{
    // Selectable (a text control behind it) only once there is something to
    // copy: the hidden page costs nothing at start.
    labelAuthenInfo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labelAuthenInfo_->setText(LabelText(text));
    qt::FitWrappedText(labelAuthenInfo_);
}

void LoginWindow::SetNextButton(bool enabled, const std::string& caption)
{
    buttonNext_->setText(Q(caption));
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
    QWidget* w = ControlWidget(control);
    if (!w)
        return;
    w->setFocus(Qt::OtherFocusReason);
    // A box reached by Return, the arrows or the window's start has its text
    // selected, as one reached by Tab: what is typed replaces a remembered name.
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        edit->selectAll();
}

void LoginWindow::StartFlashTimer(int intervalMs) { timerPwdFlash_->start(intervalMs); }
void LoginWindow::StopFlashTimer() { timerPwdFlash_->stop(); }

void LoginWindow::CloseWindow()
{
    // Queued, so that the handler that asked returns first.
    QTimer::singleShot(0, this, [this] { close(); });
}

void LoginWindow::HideWindow() { hide(); }
void LoginWindow::ShowWindow()
{
    show();
    ReturnFromDialog(); // back from the installer window: the keyboard comes back here
}

std::optional<std::vector<std::string>> LoginWindow::EditHostList(const std::vector<std::string>& lines)
{
    const auto edited = hostListEditor ? hostListEditor(this, lines) : qt::RunURLEditDialog(this, lines);
    ReturnFromDialog();
    return edited;
}

bool LoginWindow::RunPasswordChange(const PasswordChangeRequest& request)
{
    if (passwordChanger) {
        const bool changed = passwordChanger(this, request);
        ReturnFromDialog();
        return changed;
    }
    const PasswordChangeInput& input = request;
    const bool changed = qt::RunPasswordChangeDialog(this, input) == ModalResult::Ok;
    ReturnFromDialog();
    return changed;
}

void LoginWindow::ReturnFromDialog()
{
    // The window manager need not hand the keyboard back to the window that
    // opened a dialog; the focused field must get it again.
    if (!isVisible())
        return;
    raise();
    activateWindow();
    if (QWidget* w = focusWidget())
        w->setFocus(Qt::ActiveWindowFocusReason);
}

} // namespace qx
