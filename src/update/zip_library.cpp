/*
 * Binds the names listed in zip_library.h to the loaded libzip on the first call and returns that
 * one table afterwards.
 */
#include "update/zip_library.h"

#include "common/text.h"
#include "platform/error.h"
#include "update/base/install_texts.h"

namespace qx::update {

const ZipLibrary& Zip()
{
    static const auto loaded =
        platform::LoadFunctions<ZipLibrary>("libzip.so.4", [](platform::LoadedLibrary& library, ZipLibrary& functions) {
            QX_ZIP_FUNCTIONS(QX_FUNCTION_BIND)
        });
    // A failed load stays stored, so later calls raise again without retrying.
    if (!loaded.why.empty())
        throw Error(Format(Tr("Unable to read archives: %s"), {loaded.why}), ErrorKind::Program);
    return loaded.functions;
}

} // namespace qx::update
