#pragma once

namespace qx {

// Registers the catalogues compiled into the program (resources/locale/<language>/<domain>/*.po).
void LoadBuiltInCatalogues();

} // namespace qx
