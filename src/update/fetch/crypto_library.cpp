#include "update/fetch/crypto_library.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/loaded_library.h"
#include "update/base/install_texts.h"

namespace qx::update {

namespace {

struct LoadedCrypto {
    CryptoLibrary functions;
    std::string why;

    LoadedCrypto()
    {
        platform::LoadedLibrary crypto("libcrypto.so.3");
#define QX_CRYPTO_BIND(name) crypto.Bind(functions.name, #name);
        QX_CRYPTO_FUNCTIONS(QX_CRYPTO_BIND)
#undef QX_CRYPTO_BIND
        why = crypto.Why();
    }
};

} // namespace

const CryptoLibrary& Crypto()
{
    static const LoadedCrypto loaded;
    if (!loaded.why.empty())
        throw Error(Format(Tr("Unable to check hashes and signatures: %s"), {loaded.why}), ErrorKind::Program);
    return loaded.functions;
}

} // namespace qx::update
