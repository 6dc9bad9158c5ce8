/*
 * Loads libcrypto once, on the first call, and keeps the outcome: after a failed load the stored
 * reason is raised again on each later call.
 */
#include "update/fetch/crypto_library.h"

#include "common/text.h"
#include "platform/error.h"
#include "update/base/install_texts.h"

namespace qx::update {

const CryptoLibrary& Crypto()
{
    static const auto loaded = platform::LoadFunctions<CryptoLibrary>(
        "libcrypto.so.3",
        [](platform::LoadedLibrary& library, CryptoLibrary& functions) { QX_CRYPTO_FUNCTIONS(QX_FUNCTION_BIND) });
    if (!loaded.why.empty())
        throw Error(Format(Tr("Unable to check hashes and signatures: %s"), {loaded.why}), ErrorKind::Program);
    return loaded.functions;
}

} // namespace qx::update
