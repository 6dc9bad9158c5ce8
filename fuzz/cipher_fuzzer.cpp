// Enciphered bytes in: deciphered or refused as an invalid format; plain bytes
// enciphered and deciphered come back unchanged.
#include "protocol/file_cipher.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string key = "demo-cipher-key!";
    try {
        qx::StringSource in(bytes);
        qx::StringSink out;
        qx::CipherStream(in, out, key, qx::CipherDirection::Decipher);
        if (out.Data().size() > bytes.size())
            std::abort();
    } catch (const qx::ECipherException&) {
    }
    qx::StringSource plain(bytes);
    qx::StringSink enc;
    qx::CipherStream(plain, enc, key, qx::CipherDirection::Encipher);
    qx::StringSource encIn(enc.Data());
    qx::StringSink back;
    qx::CipherStream(encIn, back, key, qx::CipherDirection::Decipher);
    if (back.Data() != bytes)
        std::abort();
    return 0;
}
