/*
 * Builds the password form's widgets and carries calls between them and the logic object in both
 * directions. Button clicks, Escape and the close box go into `logic_`; the logic answers through
 * the view overrides, which set texts, read and fill the boxes, and end the modal loop. The
 * constructor creates structure only, and the wording arrives later through SetFixedTexts,
 * SetCaseNote and SetRulesLines. Input has to be assigned before exec(), because showing the
 * dialog starts the logic's FormShow.
 */
#include "auth/qt/password_change_dialog.h"

#include "common/qt/least_size.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace qx::qt {

namespace {

// The logic's strings are taken as UTF-8 here, and BoxText converts back to UTF-8, so accented
// letters survive the round trip.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The parent widget owns the box and deletes it; the dialog's raw pointers are only references.
QLineEdit* MakePasswordBox(QWidget* parent, const char* name)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setEchoMode(QLineEdit::Password);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setBold(true);
    box->setFont(font);
    box->setMinimumWidth(170);
    return box;
}

QLabel* MakeLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

} // namespace

// CustomizeWindowHint switches off the default title bar buttons, leaving just those listed.
// `logic_` receives this view before the body has created any widget, so no view method may be
// called until the body has run.
PasswordChangeDialog::PasswordChangeDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      logic_(*this)
{
    setObjectName(QStringLiteral("TFormPasswordChg"));
    setModal(true);
    // Each typed character shows as "*".
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));

    image1_ = MakeLabel(this, "Image1");
    image1_->setFixedSize(32, 32);
    // Passing the device pixel ratio keeps the icon sharp on scaled screens: at ratio 2 the icon
    // is asked for 64x64 real pixels and still fills the 32x32 label.
    image1_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(QSize(32, 32), devicePixelRatioF()));
    labelHeading1_ = MakeLabel(this, "LabelHeading1");
    QFont bold = labelHeading1_->font();
    bold.setBold(true);
    labelHeading1_->setFont(bold);
    KeepWrappedTextWhole(labelHeading1_);
    labelHeading2_ = MakeLabel(this, "LabelHeading2");
    memoPWRules_ = new QPlainTextEdit(this);
    memoPWRules_->setObjectName(QStringLiteral("MemoPWRules"));
    memoPWRules_->setReadOnly(true);
    memoPWRules_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoPWRules_->setFocusPolicy(Qt::ClickFocus); // not a tab stop
    labelHeading2_->setBuddy(memoPWRules_);

    auto* panel1 = new QFrame(this);
    panel1->setObjectName(QStringLiteral("Panel1"));
    labelOldPW_ = MakeLabel(panel1, "LabelOldPW");
    labelNewPW_ = MakeLabel(panel1, "LabelNewPW");
    labelConfirmPW_ = MakeLabel(panel1, "LabelConfirmPW");
    labelCaseSensitive_ = MakeLabel(panel1, "LabelCaseSensitive");
    qt::KeepWrappedTextWhole(labelCaseSensitive_);
    maskEditOld_ = MakePasswordBox(panel1, "MaskEditOld");
    maskEditNew_ = MakePasswordBox(panel1, "MaskEditNew");
    maskEditConfirm_ = MakePasswordBox(panel1, "MaskEditConfirm");
    labelOldPW_->setBuddy(maskEditOld_);
    labelNewPW_->setBuddy(maskEditNew_);
    labelConfirmPW_->setBuddy(maskEditConfirm_);
    bitBtnOK_ = new QPushButton(panel1);
    bitBtnOK_->setObjectName(QStringLiteral("BitBtnOK"));
    // Enter in a password box clicks this button.
    bitBtnOK_->setDefault(true);
    bitBtnCancel_ = new QPushButton(panel1);
    bitBtnCancel_->setObjectName(QStringLiteral("BitBtnCancel"));
    // Without this, Close would become the default button while it has the focus, and Enter would
    // press it. Now Enter stays with the OK button, and Space presses Close.
    bitBtnCancel_->setAutoDefault(false);

    auto* grid = new QGridLayout(panel1);
    grid->setContentsMargins(8, 6, 8, 8);
    grid->addWidget(labelOldPW_, 0, 0, Qt::AlignRight);
    grid->addWidget(maskEditOld_, 0, 1);
    // The note spans columns 2 and 3, above both buttons; column 2 takes the spare width, which
    // gives the note room.
    grid->addWidget(labelCaseSensitive_, 0, 2, 1, 2);
    grid->addWidget(labelNewPW_, 1, 0, Qt::AlignRight);
    grid->addWidget(maskEditNew_, 1, 1);
    grid->addWidget(labelConfirmPW_, 2, 0, Qt::AlignRight);
    grid->addWidget(maskEditConfirm_, 2, 1);
    grid->addWidget(bitBtnCancel_, 2, 2);
    grid->addWidget(bitBtnOK_, 2, 3);
    grid->setColumnStretch(2, 1);

    auto* heading = new QHBoxLayout;
    heading->addWidget(image1_, 0, Qt::AlignTop);
    heading->addWidget(labelHeading1_, 1);
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(8, 8, 8, 0);
    layout->addLayout(heading);
    layout->addWidget(labelHeading2_);
    layout->addWidget(memoPWRules_, 1);
    layout->addWidget(panel1);
    memoPWRules_->setMinimumHeight(60);
    LayOutAtLeast(this, layout, QSize(510, 314));

    // Qt's default tab order follows creation, which would put OK before Close. The calls form a
    // chain, each starting from the widget the one before ended with, so a new field has to be
    // linked in at its place.
    setTabOrder(maskEditOld_, maskEditNew_);
    setTabOrder(maskEditNew_, maskEditConfirm_);
    setTabOrder(maskEditConfirm_, bitBtnCancel_);
    setTabOrder(bitBtnCancel_, bitBtnOK_);

    connect(bitBtnOK_, &QPushButton::clicked, this, [this] { logic_.BitBtnOKClick(); });
    connect(bitBtnCancel_, &QPushButton::clicked, this, [this] { logic_.BitBtnCancelClick(); });
}

// The boxes are child widgets, destroyed by the base class after this body, so the pointers are
// still valid here.
PasswordChangeDialog::~PasswordChangeDialog()
{
    // The typed passwords leave no copy in the widgets.
    for (QLineEdit* box : {maskEditOld_, maskEditNew_, maskEditConfirm_})
        box->clear();
}

// Runs inside exec(). The base class handles the event first, then the wrapped labels are fitted,
// and the logic starts last, when all widgets exist and it can move the focus.
void PasswordChangeDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    FitWrappedTexts(this);
    logic_.FormShow();
}

// Escape and the close box act as the Close button; the logic decides when
// the dialog really ends.
void PasswordChangeDialog::reject() { logic_.BitBtnCancelClick(); }

// An "&" in a label's text makes a shortcut that focuses its buddy: "&Old" on the first label
// would let Alt+O jump to the old password box. A literal ampersand has to be written "&&".
void PasswordChangeDialog::SetFixedTexts(const PasswordChangeTexts& texts)
{
    setWindowTitle(Q(texts.caption));
    labelHeading1_->setText(Q(texts.heading1));
    labelHeading2_->setText(Q(texts.heading2));
    labelOldPW_->setText(Q(texts.oldLabel));
    labelNewPW_->setText(Q(texts.newLabel));
    labelConfirmPW_->setText(Q(texts.confirmLabel));
    bitBtnOK_->setText(Q(texts.changeButton));
    bitBtnCancel_->setText(Q(texts.closeButton));
}

void PasswordChangeDialog::SetCaseNote(const std::string& text)
{
    labelCaseSensitive_->setText(Q(text));
    // The note may be set after the general fit in showEvent, so this label is fitted again on its
    // own.
    FitWrappedText(labelCaseSensitive_);
    // Screen readers can then announce the note when the old password box gets the focus.
    maskEditOld_->setAccessibleDescription(Q(text));
}

void PasswordChangeDialog::SetRulesLines(const std::vector<std::string>& lines)
{
    QString text;
    // The break goes before each line except the first, so "a" and "b" give "a\nb" with no empty
    // line at the end; an empty list clears the memo.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? QStringLiteral("\n") : QString()) + Q(lines[i]);
    memoPWRules_->setPlainText(text);
}

// Confirm leaves the switch and shares the final return, so the result is a valid box for any
// value.
QLineEdit* PasswordChangeDialog::Box(PasswordBox box) const
{
    switch (box) {
    case PasswordBox::Old: return maskEditOld_;
    case PasswordBox::New: return maskEditNew_;
    case PasswordBox::Confirm: break;
    }
    return maskEditConfirm_;
}

std::string PasswordChangeDialog::BoxText(PasswordBox box) { return Box(box)->text().toStdString(); }
void PasswordChangeDialog::SetBoxText(PasswordBox box, const std::string& text) { Box(box)->setText(Q(text)); }
void PasswordChangeDialog::FocusBox(PasswordBox box) { Box(box)->setFocus(Qt::OtherFocusReason); }
// While the button is disabled, Enter in a box does nothing either, as this is the default button.
void PasswordChangeDialog::SetChangeEnabled(bool enabled) { bitBtnOK_->setEnabled(enabled); }
// Must be done() and not reject(): reject() is overridden to call the logic, which could lead
// straight back here.
void PasswordChangeDialog::EndModal(ModalResult result) { done(static_cast<int>(result)); }

ModalResult RunPasswordChangeDialog(QWidget* parent, const PasswordChangeInput& input, std::string* newPassword)
{
    PasswordChangeDialog dialog(parent);
    dialog.Logic().Assign(input);
    dialog.exec();
    // The outcome is read from the logic, not from exec(). Anything other than Ok is reported as
    // Cancel, and `newPassword` is then left untouched. The password is copied out while the
    // dialog, a local object, still exists.
    const ModalResult result = dialog.Logic().Result();
    if (result == ModalResult::Ok && newPassword)
        *newPassword = dialog.Logic().NewPassword();
    return result == ModalResult::Ok ? ModalResult::Ok : ModalResult::Cancel;
}

} // namespace qx::qt
