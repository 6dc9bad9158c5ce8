#pragma once
// The host's file cipher: enciphering and deciphering byte streams and files in the host's
// encrypted file format, with the key of the deployment setting FileCipherKey. Data that is
// not in that format raises `ECipherException` (ErrorKind::Format); files that cannot be read
// or written raise Error (ErrorKind::FileSystem).
#include "platform/error.h"
#include "protocol/byte_stream.h"

#include <array>
#include <cstdint>
#include <string>

namespace qx {

// The host's file cipher: the tables and key schedule of Blowfish with a block
// transform of its own, block by block (ECB), ending in a count block.

class ECipherException : public Error {
public:
    explicit ECipherException(const std::string& message) : Error(message, ErrorKind::Format) {}
};

enum class CipherDirection { Encipher, Decipher };

struct CipherState {
    std::array<std::uint32_t, 18> P;
    std::array<std::array<std::uint32_t, 256>, 4> S;
};

// The initial tables (the hexadecimal digits of pi).
const CipherState& InitialCipherState();
// The state after the key schedule with a 16-byte key.
CipherState KeySchedule(const std::string& key);

// Transforms one 8-byte block in place (L = bytes 0-3, R = bytes 4-7, little-endian).
void CipherBlock(const CipherState& state, unsigned char block[8], CipherDirection direction);

// Deciphers or enciphers a whole stream in bounded buffers. Raises
// ECipherException "Invalid file format" for a cut or malformed input.
void CipherStream(ByteSource& in, ByteSink& out, const std::string& key, CipherDirection direction);

// Deciphers `source` into `target` with the FileCipherKey deployment setting.
// On failure the target is removed and "Blowfish decryption error- " + reason raised.
void DecryptFile(const std::string& source, const std::string& target);
// The enciphering direction, in the host's format (used by the test host).
void EncryptFile(const std::string& source, const std::string& target);

constexpr std::size_t kFileCipherKeyLength = 16;

} // namespace qx
