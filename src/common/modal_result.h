#pragma once

namespace qx {

// How a modal dialog ended; the values are those of the window toolkit.
enum class ModalResult { None = 0, Ok = 1, Cancel = 2 };

} // namespace qx
