#pragma once
#include <QSize>

class QLayout;
class QWidget;

namespace qx::qt {

// Lays `content` out as the whole of `window`: the window is never smaller
// than `least` (its designed size) nor than what the content needs with the
// current fonts and texts, and it opens at the larger of the two.
void LayOutAtLeast(QWidget* window, QLayout* content, QSize least);

} // namespace qx::qt
