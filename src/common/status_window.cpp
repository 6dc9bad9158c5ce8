/*
 * Decides what the status window shows and whether it may close, calling the view for each visible
 * change; the view must outlive this object, which keeps a reference to it.
 */
#include "common/status_window.h"

#include "common/text.h"
#include "common/translation.h"

#include <algorithm>

namespace qx {

namespace {
constexpr const char* kDomain = "Login.MainForm";
}

TFormStatus::TFormStatus(StatusView& view, std::string msg, bool showCancel, std::function<void()> onCancel)
    : view_(view), msg_(std::move(msg)), showCancel_(showCancel), onCancel_(std::move(onCancel))
{}

void TFormStatus::FormCreate()
{
    view_.SetFixedTexts(Translate(kDomain, "Status"), Translate(kDomain, "Please Wait..."),
                        Translate(kDomain, "Cancel"), Translate(kDomain, "Display on top"));
    view_.SetCancelVisible(showCancel_);
}

void TFormStatus::FormActivate()
{
    spinStep_ = 0;
    view_.StartTimer();
    DisplayMsg();
}

void TFormStatus::DisplayMsg()
{
    // "Copy|a.txt" sets the caption "Copy" and the message "a.txt"; text after a second bar is not
    // shown.
    if (msg_.find('|') == std::string::npos) {
        view_.SetMessage(msg_);
    } else {
        view_.SetCaption(GetPiece(msg_, 1, '|'));
        view_.SetMessage(GetPiece(msg_, 2, '|'));
    }
    view_.Repaint();
}

void TFormStatus::Timer1Timer()
{
    // The step runs from 1 to 100 and back to 1, so the bar goes 2, 3 up to 100, then 2 again.
    if (++spinStep_ > 100)
        spinStep_ = 1;
    view_.SetProgress(std::min(spinStep_ + 1, 100));
}

void TFormStatus::ButtonCancelClick()
{
    // Set before the callback, so that the callback already sees Cancelled() as true.
    cancelled_ = true;
    if (onCancel_)
        onCancel_();
}

void TFormStatus::CheckBoxOnTopClick(bool checked) { view_.SetStayOnTop(checked); }

} // namespace qx
