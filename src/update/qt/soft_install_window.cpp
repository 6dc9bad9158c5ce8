#include "update/qt/soft_install_window.h"

#include "common/qt/least_size.h"
#include "update/base/install_texts.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace qx::update {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The product logo: painted at the screen's resolution each time, so that it
// stays sharp on high-density screens; no image file travels with the program.
class Logo final : public QLabel {
public:
    explicit Logo(QWidget* parent) : QLabel(parent)
    {
        setFixedSize(50, 50);
        setAccessibleName(QStringLiteral("Orvalis")); // a picture: no visible text of its own
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0, 94, 160));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(2, 2, 46, 46));
        p.setPen(Qt::white);
        QFont font = p.font();
        font.setPixelSize(30);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRect(0, 0, 50, 50), Qt::AlignCenter, QStringLiteral("O"));
    }
};

QLabel* MakeLabel(QWidget* parent, const std::string& text, const char* objectName)
{
    auto* label = new QLabel(Q(text), parent); // owned by its parent widget
    label->setObjectName(QString::fromUtf8(objectName));
    label->setTextFormat(Qt::PlainText); // host texts are never markup
    return label;
}

} // namespace

SoftInstallWindow::SoftInstallWindow(InstallSteps steps, RunInputs inputs, InstallOptions options, int startDelayMs)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint)
{
    SetUpWindow();
    QWidget* header = BuildHeader();
    BuildAddressLines();
    BuildProgressBox();
    BuildPathLines();
    BuildCancelButton();
    LayOutWindow(header);
    StartTimerAfter(startDelayMs);
    logic_ = std::make_unique<TFormSoftInstall>(static_cast<InstallView&>(*this), std::move(steps), std::move(inputs),
                                                options);
}

void SoftInstallWindow::SetUpWindow()
{
    setWindowTitle(Q(Tr("Installer")));
    setWindowModality(Qt::ApplicationModal);
    setObjectName(QStringLiteral("FormSoftInstall"));
}

QWidget* SoftInstallWindow::BuildHeader()
{
    // The white header keeps dark text whatever the desktop's colours are.
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("GroupBoxHeader"));
    header->setAutoFillBackground(true);
    QPalette hp = header->palette();
    hp.setColor(QPalette::Window, Qt::white);
    hp.setColor(QPalette::WindowText, Qt::black);
    header->setPalette(hp);
    labelDownloadingFiles_ = MakeLabel(header, Tr("Downloading Files"), "LabelDownloadingFiles");
    QFont bold = labelDownloadingFiles_->font();
    bold.setBold(true);
    labelDownloadingFiles_->setFont(bold);
    labelInstallType_ = MakeLabel(header, Tr("Install Type:"), "LabelInstallType");
    labelBuild_ = MakeLabel(header, Tr("Build:"), "LabelBuild");
    labelBuild_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* logo = new Logo(header);
    logo->setObjectName(QStringLiteral("ImageOrvalisLogo"));
    auto* grid = new QGridLayout(header);
    grid->setContentsMargins(12, 7, 10, 7);
    grid->setHorizontalSpacing(12);
    grid->addWidget(labelDownloadingFiles_, 0, 0, 1, 2);
    grid->addWidget(labelInstallType_, 1, 0);
    grid->addWidget(labelBuild_, 1, 1);
    grid->addWidget(logo, 0, 2, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    grid->setColumnStretch(0, 1);
    grid->setColumnMinimumWidth(0, 12); // the install type is indented under the heading
    labelInstallType_->setIndent(12);
    return header;
}

void SoftInstallWindow::BuildAddressLines()
{
    labelPleaseWait_ = MakeLabel(this, Tr("Please wait while files are being downloaded from:"), "LabelPleaseWait");
    labelPleaseWait_->setWordWrap(true);
    labelURL_ = MakeLabel(this, Tr("Download URL"), "LabelURL");
    labelURL_->setIndent(12);
    labelURL_->setWordWrap(true);
    labelURL_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void SoftInstallWindow::BuildProgressBox()
{
    progressBox_ = new QGroupBox(Q(Tr("Progress ")), this);
    progressBox_->setObjectName(QStringLiteral("GroupBoxProgress"));
    // Empty until the run reports: no placeholder texts.
    labelStatus_ = MakeLabel(progressBox_, "", "LabelStatus");
    labelStatus_->setWordWrap(true);
    labelTrf_ = MakeLabel(progressBox_, "", "LabelTrf");
    progressBar1_ = new QProgressBar(progressBox_);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    progressBar1_->setAccessibleName(Q(Tr("Progress ")).trimmed()); // no label of its own
    labelFileCount_ = MakeLabel(progressBox_, "", "LabelFileCount");
    labelFileCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* grid = new QGridLayout(progressBox_);
    grid->setContentsMargins(12, 8, 12, 10);
    grid->setHorizontalSpacing(6);
    grid->addWidget(labelStatus_, 0, 0, 1, 2);
    grid->addWidget(labelTrf_, 1, 0, 1, 2);
    grid->addWidget(progressBar1_, 2, 0);
    grid->addWidget(labelFileCount_, 2, 1);
    grid->setColumnStretch(0, 1);
    // Lines that are empty now keep their height, so the window does not jump.
    const int line = fontMetrics().height();
    grid->setRowMinimumHeight(0, line);
    grid->setRowMinimumHeight(1, line);
    // Room for the widest count, "File 999 of 999" in this language.
    labelFileCount_->setMinimumWidth(
        labelFileCount_->fontMetrics().horizontalAdvance(Q(Format(Tr("File %s of %s"), {"999", "999"}))) + 4);
}

void SoftInstallWindow::BuildPathLines()
{
    labelInstallPath_ = MakeLabel(this, Tr("Install Path:"), "LabelInstallPath");
    labelRootPath_ = MakeLabel(this, "", "LabelRootPath");
    labelRootPath_->setWordWrap(true);
    labelRootPath_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    labelInstallPath_->setBuddy(labelRootPath_);
    for (QLabel* label : {labelPleaseWait_, labelURL_, labelStatus_, labelRootPath_})
        qt::KeepWrappedTextWhole(label);
}

void SoftInstallWindow::BuildCancelButton()
{
    buttonCancel_ = new QPushButton(Q(Tr("Cancel")), this);
    buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
    buttonCancel_->setDefault(true);
    buttonCancel_->setEnabled(false); // only a running transfer can be cancelled
    connect(buttonCancel_, &QPushButton::clicked, this, [this] { CancelClicked(); });
}

void SoftInstallWindow::LayOutWindow(QWidget* header)
{
    auto* body = new QGridLayout;
    body->setContentsMargins(12, 8, 12, 8);
    body->setVerticalSpacing(4);
    body->setHorizontalSpacing(8);
    body->addWidget(labelPleaseWait_, 0, 0, 1, 2);
    body->addWidget(labelURL_, 1, 0, 1, 2);
    body->addWidget(progressBox_, 2, 0, 1, 2);
    body->addWidget(labelInstallPath_, 3, 0, Qt::AlignTop);
    body->addWidget(labelRootPath_, 3, 1);
    body->addWidget(buttonCancel_, 4, 1, Qt::AlignRight);
    body->setColumnStretch(1, 1);
    body->setRowStretch(2, 1);
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addLayout(body, 1);
    qt::LayOutAtLeast(this, layout, QSize(490, 273));
}

void SoftInstallWindow::StartTimerAfter(int startDelayMs)
{
    timerRun_ = new QTimer(this);
    timerRun_->setSingleShot(true);
    timerRun_->setInterval(startDelayMs);
    connect(timerRun_, &QTimer::timeout, this, [this] { StartRun(); });
}

SoftInstallWindow::~SoftInstallWindow() = default;

bool SoftInstallWindow::Execute()
{
    logic_->Execute();
    exec();
    return logic_->Error();
}

void SoftInstallWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    qt::FitWrappedTexts(this);
    if (!started_ && !timerRun_->isActive())
        timerRun_->start();
}

void SoftInstallWindow::StartRun()
{
    if (started_)
        return;
    started_ = true;
    running_ = true;
    logic_->Run(); // processes events while it works; closes the window at its end
    running_ = false;
}

void SoftInstallWindow::CancelClicked()
{
    if (!logic_->CanCancel())
        return;                  // only a download step can be stopped
    logic_->ButtonCancelClick(); // shows "Cancelled" through the view
}

void SoftInstallWindow::closeEvent(QCloseEvent* event)
{
    if (running_ && !runEnded_) {
        event->ignore(); // the run closes the window when it has ended
        return;
    }
    timerRun_->stop(); // closed before the first tick: no update, no error
    QDialog::closeEvent(event);
}

void SoftInstallWindow::reject()
{
    if (running_ && !runEnded_)
        return;
    timerRun_->stop();
    QDialog::reject();
}

void SoftInstallWindow::ShowHeader(const InstallHeader& header)
{
    labelInstallType_->setText(Q(header.installType));
    labelURL_->setText(Q(header.url));
    labelBuild_->setText(Q(header.build));
    labelInstallPath_->setText(Q(header.installPath));
    labelRootPath_->setText(Q(header.rootPath));
    qt::FitWrappedTexts(this);
}

void SoftInstallWindow::SetStatusText(const std::string& text)
{
    labelStatus_->setText(Q(text));
    qt::FitWrappedText(labelStatus_);
}

void SoftInstallWindow::SetFileCountText(const std::string& text) { labelFileCount_->setText(Q(text)); }

void SoftInstallWindow::SetTransferText(const std::string& text) { labelTrf_->setText(Q(text)); }

void SoftInstallWindow::SetProgress(int percent)
{
    // A progress bar repaints at once when its value changes; held back here,
    // it paints together with the texts beside it, so no paint shows a bar
    // that disagrees with them.
    progressBox_->setUpdatesEnabled(false);
    progressBar1_->setValue(percent);
    progressBox_->setUpdatesEnabled(true);
}

void SoftInstallWindow::SetCancelEnabled(bool enabled)
{
    if (!enabled && buttonCancel_->hasFocus())
        setFocus(Qt::OtherFocusReason); // the disabled button cannot keep the keyboard
    buttonCancel_->setEnabled(enabled);
}

void SoftInstallWindow::CloseWindow()
{
    runEnded_ = true;
    timerRun_->stop();
    if (isVisible())
        QDialog::done(QDialog::Accepted);
}

} // namespace qx::update
