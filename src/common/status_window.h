#pragma once
// The "Please Wait..." window's behaviour, `TFormStatus`, apart from its widgets (`StatusView`):
// the message, a progress spinner stepped each second and, when asked for, Cancel; only then may
// the user close the window.
#include <functional>
#include <string>

namespace qx {

// What the "Please Wait..." window shows. Called on the user-interface thread
// only, by TFormStatus.
class StatusView {
public:
    virtual ~StatusView() = default;
    // The fixed texts, already translated.
    virtual void SetFixedTexts(const std::string& caption, const std::string& heading, const std::string& cancel,
                               const std::string& onTop) = 0;
    virtual void SetCaption(const std::string& caption) = 0;
    // Lines separated by "\n".
    virtual void SetMessage(const std::string& text) = 0;
    virtual void SetCancelVisible(bool visible) = 0;
    virtual void SetProgress(int position) = 0;
    // Starts the one-second timer that calls Timer1Timer.
    virtual void StartTimer() = 0;
    virtual void SetStayOnTop(bool onTop) = 0;
    virtual void Repaint() = 0;
};

// The status window's behaviour. The window calls FormCreate once after it
// built its widgets, FormActivate when shown, then the handlers as events come.
class TFormStatus {
public:
    TFormStatus(StatusView& view, std::string msg, bool showCancel, std::function<void()> onCancel = {});

    void FormCreate();
    void FormActivate();
    void Timer1Timer();
    // True when the user may close the window.
    bool FormCloseQuery() const { return showCancel_; }
    void ButtonCancelClick();
    void CheckBoxOnTopClick(bool checked);

    const std::string& Msg() const { return msg_; }
    bool ShowCancel() const { return showCancel_; }
    bool Cancelled() const { return cancelled_; }
    int SpinStep() const { return spinStep_; }

private:
    void DisplayMsg();

    StatusView& view_;
    std::string msg_;
    bool showCancel_;
    std::function<void()> onCancel_;
    int spinStep_ = 0;
    bool cancelled_ = false;
};

} // namespace qx
