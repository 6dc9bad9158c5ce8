#pragma once
// `LoadBuiltInCatalogues`: the message catalogues compiled into the program at build time, so a
// language needs no files beside the program. Called once at start-up, before any window exists.

namespace qx {

// Registers the catalogues compiled into the program (resources/locale/<language>/<domain>/*.po).
void LoadBuiltInCatalogues();

} // namespace qx
