/*
 * Builds the dialog's widgets and leaves the decisions to its TFormStatus member. Clicks, timer
 * ticks and show or close events go to logic_, which answers through the StatusView overrides at
 * the end, and these set the widgets. The constructor has to create the widgets before it calls
 * FormCreate, because that call comes straight back to them. The one-second timer is created
 * stopped and starts when the window is first shown.
 */
#include "common/qt/status_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace qx::qt {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The turning wheel of the window: twelve spokes, one of them bright.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(32, 32);
        auto* timer = new QTimer(this);
        // Twelve steps of 80 ms make one turn in just under a second.
        timer->setInterval(80);
        connect(timer, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The origin moves to the middle of the fixed 32 by 32 square, so each turn below is about
        // the centre.
        p.translate(16, 16);
        for (int i = 0; i < 12; ++i) {
            QColor c(0x30, 0x60, 0xC0);
            // The spoke at step_ is faintest with alpha 40, and the one just behind it is
            // brightest with 40 + 11 * 18 = 238, within the limit of 255. Adding 12 keeps the
            // remainder from going negative: with step_ 5, spoke 4 gives (4 - 5 + 12) % 12 = 11.
            // As step_ grows the bright spoke moves clockwise.
            c.setAlpha(40 + ((i - step_ + 12) % 12) * 18);
            p.setPen(QPen(c, 3, Qt::SolidLine, Qt::RoundCap));
            // With its round cap of 1.5 the line reaches 15.5 from the centre, so it is not
            // clipped at 16.
            p.drawLine(0, -8, 0, -14);
            p.rotate(30);
        }
    }

private:
    int step_ = 0;
};

} // namespace

// logic_ just stores the reference to this window here; the widget pointers are not set until the
// body runs, so no StatusView call may come earlier.
StatusWindow::StatusWindow(const std::string& message, bool showCancel, std::function<void()> onCancel)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint),
      logic_(*this, message, showCancel, std::move(onCancel))
{
    setObjectName(QStringLiteral("TFormStatus"));
    setModal(false);
    setAutoFillBackground(true);
    // A white window with dark text, whatever the desktop's colours are.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
    resize(466, 170);
    setMinimumSize(230, 80);

    label1_ = new QLabel(this);
    label1_->setObjectName(QStringLiteral("Label1"));
    QFont big = label1_->font();
    big.setPointSize(14);
    label1_->setFont(big);
    spinner_ = new Spinner(this);
    spinner_->setObjectName(QStringLiteral("AdvPictureSpinner"));
    memo1_ = new QPlainTextEdit(this);
    memo1_->setObjectName(QStringLiteral("Memo1"));
    memo1_->setReadOnly(true);
    memo1_->setFrameShape(QFrame::NoFrame);
    // Has to follow setReadOnly, which sets these flags itself and would leave out selection by
    // keyboard.
    memo1_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    label1_->setBuddy(memo1_); // the message is read under its heading
    buttonCancel_ = new QPushButton(this);
    buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
    // Buttons in a QDialog are auto-default, so without this Enter could press Cancel.
    buttonCancel_->setAutoDefault(false);
    checkBoxOnTop_ = new QCheckBox(this);
    checkBoxOnTop_->setObjectName(QStringLiteral("CheckBoxOnTop"));
    // Set before toggled is connected, so logic_ is not called; it matches the stay-on-top flag
    // the window is created with.
    checkBoxOnTop_->setChecked(true);
    checkBoxOnTop_->setVisible(false);
    progressBar1_ = new QProgressBar(this);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    progressBar1_->setTextVisible(false);
    progressBar1_->setFixedHeight(7);
    timer1_ = new QTimer(this);
    timer1_->setInterval(1000);

    auto* top = new QHBoxLayout;
    top->addWidget(label1_);
    top->addStretch(1);
    top->addWidget(spinner_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(checkBoxOnTop_);
    bottom->addStretch(1);
    bottom->addWidget(buttonCancel_);
    auto* layout = new QVBoxLayout(this);
    // Without a bottom margin the progress bar lies along the window's lower edge.
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addLayout(top);
    // The stretch of 1 gives the message the spare height when the window grows.
    layout->addWidget(memo1_, 1);
    layout->addLayout(bottom);
    layout->addWidget(progressBar1_);

    connect(buttonCancel_, &QPushButton::clicked, this, [this] { logic_.ButtonCancelClick(); });
    connect(checkBoxOnTop_, &QCheckBox::toggled, this, [this](bool on) { logic_.CheckBoxOnTopClick(on); });
    connect(timer1_, &QTimer::timeout, this, [this] { logic_.Timer1Timer(); });

    logic_.FormCreate();
    // Centres the window by the size set above, in the area that panels leave free. With no screen
    // the window system places it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

StatusWindow::~StatusWindow() = default;

void StatusWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Runs at each show, so a window shown again starts its progress over.
    logic_.FormActivate();
}

void StatusWindow::closeEvent(QCloseEvent* event)
{
    if (logic_.FormCloseQuery())
        QDialog::closeEvent(event);
    else
        event->ignore();
}

void StatusWindow::reject()
{
    // Escape comes here without a close event, so the question has to be asked here as well as in
    // closeEvent.
    if (logic_.FormCloseQuery())
        QDialog::reject();
}

void StatusWindow::SetFixedTexts(const std::string& caption, const std::string& heading, const std::string& cancel,
                                 const std::string& onTop)
{
    setWindowTitle(Q(caption));
    label1_->setText(Q(heading));
    buttonCancel_->setText(Q(cancel));
    checkBoxOnTop_->setText(Q(onTop));
    // The turning wheel has no text of its own: it says what the heading says, in the same language.
    spinner_->setAccessibleName(Q(heading));
}

void StatusWindow::SetCaption(const std::string& caption) { setWindowTitle(Q(caption)); }
void StatusWindow::SetMessage(const std::string& text) { memo1_->setPlainText(Q(text)); }
void StatusWindow::SetCancelVisible(bool visible) { buttonCancel_->setVisible(visible); }
void StatusWindow::SetProgress(int position) { progressBar1_->setValue(position); }
void StatusWindow::StartTimer() { timer1_->start(); }

void StatusWindow::SetStayOnTop(bool onTop)
{
    // Read first, because the flag change hides the window. The show() below brings another
    // showEvent, and so another FormActivate.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (shown)
        show(); // changing the flags hides the window
}

// QWidget::repaint() paints at once, where update() would wait for the event loop.
void StatusWindow::Repaint() { repaint(); }

} // namespace qx::qt
