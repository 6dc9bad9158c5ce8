#include "update/zip_library.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/loaded_library.h"
#include "update/base/install_texts.h"

namespace qx::update {

namespace {

struct LoadedZip {
    ZipLibrary functions;
    std::string why;

    LoadedZip()
    {
        platform::LoadedLibrary zip("libzip.so.4");
#define QX_ZIP_BIND(name) zip.Bind(functions.name, #name);
        QX_ZIP_FUNCTIONS(QX_ZIP_BIND)
#undef QX_ZIP_BIND
        why = zip.Why();
    }
};

} // namespace

const ZipLibrary& Zip()
{
    static const LoadedZip loaded;
    if (!loaded.why.empty())
        throw Error(Format(Tr("Unable to read archives: %s"), {loaded.why}), ErrorKind::Program);
    return loaded.functions;
}

} // namespace qx::update
