#include "update/qt/soft_install_window.h"

#include "update/install_texts.h"

#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

namespace qx::update {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The product logo: drawn, so that no image file has to travel with the program.
QPixmap Logo()
{
    QPixmap pixmap(50, 50);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0, 94, 160));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 46, 46);
    p.setPen(Qt::white);
    QFont font = p.font();
    font.setPixelSize(30);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, 50, 50), Qt::AlignCenter, QStringLiteral("O"));
    return pixmap;
}

QLabel* MakeLabel(QWidget* parent, const std::string& text, const QRect& geometry, const char* objectName,
                  const char* accessibleName)
{
    auto* label = new QLabel(Q(text), parent); // owned by its parent widget
    label->setObjectName(QString::fromUtf8(objectName));
    label->setGeometry(geometry);
    label->setAccessibleName(QString::fromUtf8(accessibleName));
    return label;
}

} // namespace

SoftInstallWindow::SoftInstallWindow(InstallSteps steps, InstallOptions options, int startDelayMs)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(Q(Tr("Installer")));
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(490, 273);
    setObjectName(QStringLiteral("FormSoftInstall"));

    auto* header = new QGroupBox(this);
    header->setObjectName(QStringLiteral("GroupBoxHeader"));
    header->setGeometry(0, 0, 490, 64);
    header->setStyleSheet(QStringLiteral("QGroupBox#GroupBoxHeader { background: white; border: none; }"));
    labelDownloadingFiles_ = MakeLabel(header, Tr("Downloading Files"), {12, 8, 300, 18}, "LabelDownloadingFiles", "Downloading Files");
    QFont bold = labelDownloadingFiles_->font();
    bold.setBold(true);
    labelDownloadingFiles_->setFont(bold);
    labelInstallType_ = MakeLabel(header, Tr("Install Type:"), {24, 32, 280, 18}, "LabelInstallType", "Install type");
    labelBuild_ = MakeLabel(header, Tr("Build:"), {250, 32, 170, 18}, "LabelBuild", "Build");
    labelBuild_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("ImageOrvalisLogo"));
    logo->setGeometry(430, 7, 50, 50);
    logo->setPixmap(Logo());
    logo->setAccessibleName(QStringLiteral("Orvalis"));

    labelPleaseWait_ = MakeLabel(this, Tr("Please wait while files are being downloaded from:"), {12, 72, 466, 18},
                                 "LabelPleaseWait", "Please wait while files are being downloaded from");
    labelURL_ = MakeLabel(this, Tr("Download URL"), {24, 90, 454, 18}, "LabelURL", "Download URL");
    labelURL_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto* progress = new QGroupBox(Q(Tr("Progress ")), this);
    progress->setObjectName(QStringLiteral("GroupBoxProgress"));
    progress->setGeometry(12, 112, 466, 96);
    labelStatus_ = MakeLabel(progress, "...", {12, 20, 442, 18}, "LabelStatus", "Status");
    labelTrf_ = MakeLabel(progress, "...", {12, 40, 442, 18}, "LabelTrf", "Transfer");
    progressBar1_ = new QProgressBar(progress);
    progressBar1_->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar1_->setGeometry(12, 64, 340, 20);
    progressBar1_->setRange(0, 100);
    progressBar1_->setValue(0);
    progressBar1_->setAccessibleName(QStringLiteral("Progress"));
    labelFileCount_ = MakeLabel(progress, "...", {358, 64, 96, 20}, "LabelFileCount", "File count");
    labelFileCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    labelInstallPath_ = MakeLabel(this, Tr("Install Path:"), {12, 216, 100, 18}, "LabelInstallPath", "Install path");
    labelRootPath_ = MakeLabel(this, Tr("...path"), {112, 216, 366, 18}, "LabelRootPath", "Install path");
    labelRootPath_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    labelInstallPath_->setBuddy(labelRootPath_);

    buttonCancel_ = new QPushButton(Q(Tr("Cancel")), this);
    buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
    buttonCancel_->setGeometry(403, 240, 75, 25);
    buttonCancel_->setAccessibleName(Q(Tr("Cancel")));
    buttonCancel_->setDefault(true);
    connect(buttonCancel_, &QPushButton::clicked, this, [this] { CancelClicked(); });

    timerRun_ = new QTimer(this);
    timerRun_->setSingleShot(true);
    timerRun_->setInterval(startDelayMs);
    connect(timerRun_, &QTimer::timeout, this, [this] { StartRun(); });

    logic_ = std::make_unique<TFormSoftInstall>(static_cast<InstallView&>(*this), std::move(steps), std::move(options));
}

SoftInstallWindow::~SoftInstallWindow() = default;

bool SoftInstallWindow::Execute(const std::string& url, const std::string& version, const std::string& build,
                                const std::string& rootPath, const std::string& commonPath,
                                const std::string& installType)
{
    logic_->Execute(url, version, build, rootPath, commonPath, installType);
    exec();
    return logic_->Error();
}

void SoftInstallWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!started_ && !timerRun_->isActive())
        timerRun_->start();
}

void SoftInstallWindow::StartRun()
{
    if (started_)
        return;
    started_ = true;
    running_ = true;
    buttonCancel_->setFocus();
    logic_->Run(); // processes events while it works; closes the window at its end
    running_ = false;
}

void SoftInstallWindow::CancelClicked()
{
    if (!logic_->TransferRunning())
        return; // only a running transfer can be stopped
    logic_->ButtonCancelClick();
    labelFileCount_->clear();
    labelTrf_->setText(Q(Tr("Cancelled")));
    progressBar1_->setValue(0);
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
}

void SoftInstallWindow::SetStatusText(const std::string& text)
{
    labelStatus_->setText(Q(text));
}

void SoftInstallWindow::SetFileCountText(const std::string& text)
{
    labelFileCount_->setText(Q(text));
}

void SoftInstallWindow::SetTransferText(const std::string& text)
{
    labelTrf_->setText(Q(text));
}

void SoftInstallWindow::SetProgress(int percent)
{
    progressBar1_->setValue(percent);
}

void SoftInstallWindow::CloseWindow()
{
    runEnded_ = true;
    timerRun_->stop();
    if (isVisible())
        QDialog::done(QDialog::Accepted);
}

} // namespace qx::update
