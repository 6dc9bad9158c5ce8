#pragma once
#include "update/soft_install.h"

#include <QDialog>
#include <memory>

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qx::update {

// The installer window: binds the widgets to TFormSoftInstall, which does the
// work. A top-level window of its own (its own taskbar entry, since the login
// window hides while it runs), modal for the application. About a second
// after it is shown a one-shot timer starts the run; the run closes the window
// when it has ended. Closing it earlier (title bar, Escape) before that tick
// ends it without an update and without an error; once the run has started,
// closing waits for the run's end. Everything happens on the GUI thread.
class SoftInstallWindow : public QDialog, private InstallView {
    Q_OBJECT
public:
    SoftInstallWindow(InstallSteps steps, RunInputs inputs, InstallOptions options, int startDelayMs = 1000);
    ~SoftInstallWindow() override;

    // Fills the header, shows the window and returns when it has closed;
    // true when the run failed (the user has seen why).
    bool Execute();

    TFormSoftInstall& Logic() { return *logic_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    void reject() override;

private:
    void ShowHeader(const InstallHeader& header) override;
    void SetStatusText(const std::string& text) override;
    void SetFileCountText(const std::string& text) override;
    void SetTransferText(const std::string& text) override;
    void SetProgress(int percent) override;
    void SetCancelEnabled(bool enabled) override;
    void CloseWindow() override;

    // The constructor's steps, in order.
    void SetUpWindow();
    QWidget* BuildHeader();
    void BuildAddressLines();
    void BuildProgressBox();
    void BuildPathLines();
    void BuildCancelButton();
    void LayOutWindow(QWidget* header);
    void StartTimerAfter(int startDelayMs);

    void StartRun();
    void CancelClicked();

    std::unique_ptr<TFormSoftInstall> logic_;
    QTimer* timerRun_ = nullptr;
    QLabel* labelDownloadingFiles_ = nullptr;
    QLabel* labelInstallType_ = nullptr;
    QLabel* labelBuild_ = nullptr;
    QLabel* labelPleaseWait_ = nullptr;
    QLabel* labelURL_ = nullptr;
    QLabel* labelStatus_ = nullptr;
    QLabel* labelTrf_ = nullptr;
    QLabel* labelFileCount_ = nullptr;
    QGroupBox* progressBox_ = nullptr;
    QProgressBar* progressBar1_ = nullptr;
    QLabel* labelInstallPath_ = nullptr;
    QLabel* labelRootPath_ = nullptr;
    QPushButton* buttonCancel_ = nullptr;
    bool started_ = false;
    bool running_ = false;
    bool runEnded_ = false;
};

} // namespace qx::update
