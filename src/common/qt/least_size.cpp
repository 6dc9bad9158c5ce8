#include "common/qt/least_size.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QWidget>

namespace qx::qt {

namespace {

class WrappedTextFitter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            FitWrappedText(static_cast<QLabel*>(watched));
        return false;
    }
};

} // namespace

void LayOutAtLeast(QWidget* window, QLayout* content, QSize least)
{
    // One cell holds both the content and a spacer of the least size, so the
    // cell is as large as the larger of them.
    auto* outer = new QGridLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(content, 0, 0);
    outer->addItem(new QSpacerItem(least.width(), least.height(), QSizePolicy::Minimum, QSizePolicy::Minimum), 0, 0);
    outer->setSizeConstraint(QLayout::SetMinimumSize);
    outer->activate();
    window->resize(least.expandedTo(outer->minimumSize()));
}

void KeepWrappedTextWhole(QLabel* label)
{
    label->setWordWrap(true);
    label->installEventFilter(new WrappedTextFitter(label));
}

void FitWrappedText(QLabel* label)
{
    // Before the window is shown its labels have no real width yet.
    if (!label->wordWrap() || !label->window()->isVisible() || label->width() <= 0)
        return;
    const int need = label->text().isEmpty() ? 0 : label->heightForWidth(label->width());
    if (need != label->minimumHeight())
        label->setMinimumHeight(need);
}

void FitWrappedTexts(QWidget* window)
{
    for (QLabel* label : window->findChildren<QLabel*>())
        FitWrappedText(label);
}

} // namespace qx::qt
