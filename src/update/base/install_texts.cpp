/*
 * Translates the installer's texts, with kTextDomain as the fixed domain.
 */
#include "update/base/install_texts.h"

#include "common/translation.h"

namespace qx::update {

std::string Tr(const char* english) { return Translate(kTextDomain, english); }

} // namespace qx::update
