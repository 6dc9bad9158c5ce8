#include "login/qt/url_edit_dialog.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace qx::qt {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

URLEditDialog::URLEditDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      logic_(*this)
{
    setObjectName(QStringLiteral("TFormURLEdit"));
    setModal(true);
    setFixedSize(501, 210);

    jvMemo1_ = new QPlainTextEdit(this);
    jvMemo1_->setObjectName(QStringLiteral("JvMemo1"));
    jvMemo1_->setGeometry(8, 8, 482, 149);
    jvMemo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    jvMemo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab leaves the editor, so the buttons stay reachable by keyboard.
    jvMemo1_->setTabChangesFocus(true);
    QFont memoFont = jvMemo1_->font();
    memoFont.setPixelSize(15);
    jvMemo1_->setFont(memoFont);

    labelEnterOneUrl_ = new QLabel(this);
    labelEnterOneUrl_->setObjectName(QStringLiteral("LabelEnterOneUrl"));
    labelExample_ = new QLabel(this);
    labelExample_->setObjectName(QStringLiteral("LabelExample"));
    for (QLabel* label : {labelEnterOneUrl_, labelExample_}) {
        QFont small = label->font();
        small.setPixelSize(12);
        label->setFont(small);
    }
    labelEnterOneUrl_->setGeometry(16, 167, 290, 16);
    labelExample_->setGeometry(16, 183, 290, 16);
    labelEnterOneUrl_->setBuddy(jvMemo1_);

    buttonOk_ = new QPushButton(this);
    buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
    buttonOk_->setGeometry(321, 175, 82, 25);
    buttonOk_->setAutoDefault(false);
    buttoCancel_ = new QPushButton(this);
    buttoCancel_->setObjectName(QStringLiteral("ButtoCancel"));
    buttoCancel_->setGeometry(409, 175, 82, 25);
    buttoCancel_->setAutoDefault(false);

    setTabOrder(jvMemo1_, buttonOk_);
    setTabOrder(buttonOk_, buttoCancel_);

    connect(buttonOk_, &QPushButton::clicked, this, [this] { logic_.ButtonOkClick(); });
    connect(buttoCancel_, &QPushButton::clicked, this, [this] { logic_.ButtoCancelClick(); });
    logic_.FormCreate();
}

URLEditDialog::~URLEditDialog() = default;

// Escape and the close box.
void URLEditDialog::reject() { logic_.FormKeyPress('\x1b'); }

void URLEditDialog::SetFixedTexts(const URLEditTexts& texts)
{
    setWindowTitle(Q(texts.caption));
    labelEnterOneUrl_->setText(Q(texts.enterOneUrl));
    labelExample_->setText(Q(texts.example));
    buttonOk_->setText(Q(texts.ok));
    buttoCancel_->setText(Q(texts.cancel));
    jvMemo1_->setAccessibleName(Q(texts.caption));
    jvMemo1_->setAccessibleDescription(Q(texts.enterOneUrl + " " + texts.example));
}

void URLEditDialog::SetText(const std::string& text) { jvMemo1_->setPlainText(Q(text)); }
std::string URLEditDialog::Text() { return jvMemo1_->toPlainText().toStdString(); }
void URLEditDialog::EndModal(ModalResult result) { done(static_cast<int>(result)); }

std::optional<std::vector<std::string>> RunURLEditDialog(QWidget* parent, const std::vector<std::string>& lines)
{
    URLEditDialog dialog(parent);
    dialog.Logic().SetLines(lines);
    dialog.exec();
    if (dialog.Logic().Result() != ModalResult::Ok)
        return std::nullopt;
    return dialog.Logic().GetLines();
}

} // namespace qx::qt
