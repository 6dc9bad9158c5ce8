#pragma once
#include <QSize>

class QLabel;
class QLayout;
class QWidget;

namespace qx::qt {

// Lays `content` out as the whole of `window`: the window is never smaller
// than `least` (its designed size) nor than what the content needs with the
// current fonts and texts, and it opens at the larger of the two.
void LayOutAtLeast(QWidget* window, QLayout* content, QSize least);

// Layouts size a window by its controls' minimum sizes, which for a
// word-wrapped label say nothing about the lines its text needs at its width.
// These keep such a label at least as tall as its text at its current width:
// KeepWrappedTextWhole follows the label's resizes; FitWrappedText is called
// after its text changed, FitWrappedTexts for all of a window's wrapped
// labels once it is shown.
void KeepWrappedTextWhole(QLabel* label);
void FitWrappedText(QLabel* label);
void FitWrappedTexts(QWidget* window);

} // namespace qx::qt
