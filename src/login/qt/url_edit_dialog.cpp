/*
 * Shows the host list editor as a modal Qt dialog and leaves the decisions to the logic object it
 * owns. Button clicks, Escape and the close box are passed to that logic, which works back through
 * the view overrides to set texts, read the editor and end the dialog. RunURLEditDialog keeps the
 * order: construct, set the lines, run the event loop, then check the result before taking the
 * lines.
 */
#include "login/qt/url_edit_dialog.h"

#include "common/qt/least_size.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace qx::qt {

namespace {
// Takes the bytes as UTF-8; Text() converts back the same way.
QString Q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

URLEditDialog::URLEditDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      logic_(*this)
{
    setObjectName(QStringLiteral("TFormURLEdit"));
    setModal(true);

    jvMemo1_ = new QPlainTextEdit(this);
    jvMemo1_->setObjectName(QStringLiteral("JvMemo1"));
    jvMemo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long entries scroll sideways, so one row on screen is one line of the text.
    jvMemo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Tab leaves the editor, so the buttons stay reachable by keyboard.
    jvMemo1_->setTabChangesFocus(true);
    QFont memoFont = jvMemo1_->font();
    memoFont.setPointSizeF(15 * 0.75); // 15 pixels at 96 dots per inch, growing with the desktop's scale
    jvMemo1_->setFont(memoFont);

    labelEnterOneUrl_ = new QLabel(this);
    labelEnterOneUrl_->setObjectName(QStringLiteral("LabelEnterOneUrl"));
    labelExample_ = new QLabel(this);
    labelExample_->setObjectName(QStringLiteral("LabelExample"));
    for (QLabel* label : {labelEnterOneUrl_, labelExample_}) {
        QFont small = label->font();
        // 12 pixels at 96 dots per inch make 9 points.
        small.setPointSizeF(12 * 0.75);
        label->setFont(small);
    }
    labelEnterOneUrl_->setBuddy(jvMemo1_);

    buttonOk_ = new QPushButton(this);
    buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
    // Keeps QDialog from choosing this as the default button that Enter presses.
    buttonOk_->setAutoDefault(false);
    buttoCancel_ = new QPushButton(this);
    buttoCancel_->setObjectName(QStringLiteral("ButtoCancel"));
    buttoCancel_->setAutoDefault(false);
    for (QPushButton* b : {buttonOk_, buttoCancel_}) // as wide as their text needs
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // The editor grows with the dialog; the labels keep to the bottom left and
    // the buttons to the bottom right.
    auto* layout = new QGridLayout;
    layout->setContentsMargins(8, 8, 11, 10);
    layout->setHorizontalSpacing(6);
    layout->setVerticalSpacing(0);
    layout->addWidget(jvMemo1_, 0, 0, 1, 4);
    layout->setRowMinimumHeight(1, 10);
    layout->addWidget(labelEnterOneUrl_, 2, 0);
    layout->addWidget(labelExample_, 3, 0);
    // Spans both label rows, so the button is centred against the pair.
    layout->addWidget(buttonOk_, 2, 2, 2, 1, Qt::AlignVCenter);
    layout->addWidget(buttoCancel_, 2, 3, 2, 1, Qt::AlignVCenter);
    // Column 1 holds no widget of its own; taking the spare width, it pushes the buttons right.
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(0, 1);
    labelEnterOneUrl_->setIndent(8);
    labelExample_->setIndent(8);
    jvMemo1_->setMinimumHeight(80);
    LayOutAtLeast(this, layout, QSize(501, 210));

    setTabOrder(jvMemo1_, buttonOk_);
    setTabOrder(buttonOk_, buttoCancel_);

    connect(buttonOk_, &QPushButton::clicked, this, [this] { logic_.ButtonOkClick(); });
    connect(buttoCancel_, &QPushButton::clicked, this, [this] { logic_.ButtoCancelClick(); });
    // Must come last: the view overrides use the widget pointers, which are unset until the code
    // above has run.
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
    jvMemo1_->setAccessibleDescription(Q(texts.example)); // its label, the buddy, names it
}

void URLEditDialog::SetText(const std::string& text) { jvMemo1_->setPlainText(Q(text)); }
std::string URLEditDialog::Text() { return jvMemo1_->toPlainText().toStdString(); }
// Calls done() directly, since reject() is overridden to go back to the logic and would not close
// the dialog itself.
void URLEditDialog::EndModal(ModalResult result) { done(static_cast<int>(result)); }

std::optional<std::vector<std::string>> RunURLEditDialog(QWidget* parent, const std::vector<std::string>& lines)
{
    URLEditDialog dialog(parent);
    dialog.Logic().SetLines(lines);
    dialog.exec();
    // Any result but Ok gives nullopt, which stays distinct from a confirmed empty list.
    if (dialog.Logic().Result() != ModalResult::Ok)
        return std::nullopt;
    return dialog.Logic().GetLines();
}

} // namespace qx::qt
