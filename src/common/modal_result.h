#pragma once
// `ModalResult`: how a modal dialog ended, with the window toolkit's values (1 OK, 2 Cancel).

namespace qx {

enum class ModalResult { None = 0, Ok = 1, Cancel = 2 };

} // namespace qx
