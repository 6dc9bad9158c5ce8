#include "common/qt/least_size.h"

#include <QGridLayout>
#include <QSpacerItem>
#include <QWidget>

namespace qx::qt {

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

} // namespace qx::qt
