/*
 * Declares a dialog that is its own StatusView: it passes events to the TFormStatus it holds,
 * which calls back through the private overrides.
 */
#pragma once
#include "common/status_window.h"

#include <QDialog>
#include <functional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace qx::qt {

// The "Please Wait..." window: binds widgets to TFormStatus. Not modal; stays
// on top. A window the user closed is hidden, not destroyed.
class StatusWindow final : public QDialog, private StatusView {
public:
    // onCancel runs inside the Cancel click, while the window is still open, and may be empty.
    StatusWindow(const std::string& message, bool showCancel, std::function<void()> onCancel);
    ~StatusWindow() override;

    TFormStatus& Logic() { return logic_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void SetFixedTexts(const std::string& caption, const std::string& heading, const std::string& cancel,
                       const std::string& onTop) override;
    void SetCaption(const std::string& caption) override;
    void SetMessage(const std::string& text) override;
    void SetCancelVisible(bool visible) override;
    void SetProgress(int position) override;
    void StartTimer() override;
    void SetStayOnTop(bool onTop) override;
    void Repaint() override;

    // Holds a reference to this window's StatusView part, so the two live and die together.
    TFormStatus logic_;
    // The widgets and the timer are children of this window, and Qt deletes them with it.
    QLabel* label1_;
    QWidget* spinner_;
    QPlainTextEdit* memo1_;
    QPushButton* buttonCancel_;
    QCheckBox* checkBoxOnTop_;
    QProgressBar* progressBar1_;
    QTimer* timer1_;
};

} // namespace qx::qt
