/*
 * Enciphers and deciphers streams and files in blocks of 8 bytes. KeySchedule turns the key into a
 * CipherState, and BlockMask condenses that into one mask which CipherStream XORs over the full
 * blocks. The final block goes through CipherBlock and carries the number of its data bytes in its
 * last byte. CipherFile puts files around this: it fetches the key, opens the source, writes a
 * temporary file and commits it at the end.
 */
#include "protocol/file_cipher.h"

#include "common/fileops.h"
#include "platform/deployment.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "platform/win_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qx {

namespace {

// The order matters: InitialCipherState takes the first 18 words for P and the rest, 256 at a
// time, for the four S boxes.
constexpr std::uint32_t kPiWords[18 + 4 * 256] = {
#include "protocol/blowfish_tables.inc"
};

constexpr std::size_t kChunk = 1 << 20; // bytes per buffer; a multiple of 8

// The additions rely on unsigned arithmetic wrapping at 32 bits.
std::uint32_t F(const CipherState& s, std::uint32_t x)
{
    return ((s.S[0][x >> 24] + s.S[1][(x >> 16) & 0xFF]) ^ s.S[2][(x >> 8) & 0xFF]) + s.S[3][x & 0xFF];
}

// The top byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
// would run into the sign bit.
std::uint32_t LoadLE(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void StoreLE(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Both loops run eight times, so each F value is XORed in an even number of times. BlockMask
// depends on that; an odd number of rounds would break it. Both directions use the same P words on
// the same half, which is why one mask serves for both.
void Transform(const CipherState& s, std::uint32_t& L, std::uint32_t& R, CipherDirection d)
{
    // F always sees the halves as they were on entry.
    const std::uint32_t L0 = L, R0 = R;
    if (d == CipherDirection::Encipher) {
        L ^= s.P[0];
        for (int i = 1; i <= 15; i += 2) {
            R ^= s.P[i] ^ F(s, L0);
            L ^= s.P[i + 1] ^ F(s, R0);
        }
        R ^= s.P[17];
    } else {
        R ^= s.P[17];
        for (int i = 16; i >= 2; i -= 2) {
            L ^= s.P[i] ^ F(s, R0);
            R ^= s.P[i - 1] ^ F(s, L0);
        }
        L ^= s.P[0];
    }
}

// The F terms cancel, so every block is XORed with the same mask: the even P
// words on L, the odd ones on R. Applying it directly is what makes bulk
// deciphering fast; the tests check it against CipherBlock.
std::uint64_t BlockMask(const CipherState& s)
{
    std::uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        l ^= s.P[i];
        r ^= s.P[i + 1];
    }
    // L goes into the low half because CipherBlock takes L from the first four bytes of a block.
    return (static_cast<std::uint64_t>(r) << 32) | l;
}

// The mask is first laid out as little-endian bytes, so the result is the same whatever the byte
// order of the machine. The memcpy calls allow data at any alignment.
void XorBlocks(unsigned char* data, std::size_t blocks, std::uint64_t mask)
{
    unsigned char m[8];
    StoreLE(m, static_cast<std::uint32_t>(mask));
    StoreLE(m + 4, static_cast<std::uint32_t>(mask >> 32));
    std::uint64_t m64;
    std::memcpy(&m64, m, 8);
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t v;
        std::memcpy(&v, data + i * 8, 8);
        v ^= m64;
        std::memcpy(data + i * 8, &v, 8);
    }
}

[[noreturn]] void InvalidFormat() { throw ECipherException("Invalid file format"); }

// Sources return fewer bytes only at their end, so a short count means the data stopped before the
// size it had announced.
void ReadExactly(ByteSource& in, unsigned char* buf, std::size_t n)
{
    if (in.Read(reinterpret_cast<char*>(buf), n) != n)
        InvalidFormat();
}

// The key is fetched and its length checked before CipherFile opens or creates a file.
std::string CipherKey()
{
    const auto& settings = platform::Deployment();
    std::string key = settings.Require("FileCipherKey");
    if (key.size() != kFileCipherKeyLength)
        throw Error("The deployment setting FileCipherKey in " + settings.File() + " must have 16 characters.",
                    ErrorKind::Setting);
    return key;
}

// Writes into a fresh temporary file beside the target, created exclusively
// without following links, and renames it over the target only when complete:
// a link planted at any name there cannot redirect the output, and a failure
// removes nothing but that temporary file.
void CipherFile(const std::string& source, const std::string& target, CipherDirection direction,
                const std::string& prefix)
{
    const std::string realTarget = platform::ResolvePath(target);
    std::string temp;
    platform::UniqueFd out;
    try {
        const std::string key = CipherKey();
        const std::string realSource = platform::ResolvePath(source);
        platform::UniqueFd in = platform::OpenRegularForRead(realSource);
        if (!in)
            throw Error("Unable to open " + source + " (Error=" + std::to_string(platform::LastWinError(realSource)) +
                            ")",
                        ErrorKind::FileSystem);
        out = platform::CreateSiblingTemp(realTarget, 0666, temp);
        if (!out)
            throw Error("Unable to create " + target + " (Error=" + std::to_string(platform::LastWinError(realTarget)) +
                            ")",
                        ErrorKind::FileSystem);
        FdSource src(in.Get());
        FdSink sink(out.Get());
        CipherStream(src, sink, key, direction);
        // Empties temp, so from here on the handlers below no longer unlink that name.
        const std::string written = std::exchange(temp, std::string());
        if (!platform::CommitTemp(out, written, realTarget))
            throw Error(std::string("Write error: ") + std::strerror(errno), ErrorKind::FileSystem, errno);
    } catch (const Error& e) {
        // Closes the output first, then removes the temporary file if there is still one to
        // remove.
        out.Reset();
        if (!temp.empty())
            ::unlink(temp.c_str());
        throw e.WithMessage(prefix + e.what());
    } catch (...) {
        // Exceptions of other types, such as a failed allocation, get the same cleanup but pass on
        // unchanged, without the prefix.
        out.Reset();
        if (!temp.empty())
            ::unlink(temp.c_str());
        throw;
    }
}

} // namespace

// Built on the first call and shared afterwards; KeySchedule works on a copy, so the initial
// tables stay intact.
const CipherState& InitialCipherState()
{
    static const CipherState initial = [] {
        CipherState s{};
        std::size_t w = 0;
        for (auto& p : s.P)
            p = kPiWords[w++];
        for (auto& box : s.S)
            for (auto& v : box)
                v = kPiWords[w++];
        return s;
    }();
    return initial;
}

// An empty key returns the initial state unchanged, which also keeps key.size() from being a zero
// divisor below.
CipherState KeySchedule(const std::string& key)
{
    CipherState s = InitialCipherState();
    if (key.empty())
        return s;
    std::size_t k = 0;
    for (auto& p : s.P) {
        std::uint32_t word = 0;
        // Key bytes enter with the first one highest, so "ABCD" gives 0x41424344, and the key
        // starts over when used up. The 18 words take 72 bytes, four and a half rounds of a
        // 16-character key.
        for (int b = 0; b < 4; ++b)
            word = (word << 8) | static_cast<unsigned char>(key[k++ % key.size()]);
        p ^= word;
    }
    // L and R are deliberately not reset between calls: each result is the input of the next, and
    // each call already sees the entries replaced before it. The order, P first and then the
    // boxes, is therefore part of the result.
    std::uint32_t L = 0, R = 0;
    for (int i = 0; i < 18; i += 2) {
        Transform(s, L, R, CipherDirection::Encipher);
        s.P[static_cast<std::size_t>(i)] = L;
        s.P[static_cast<std::size_t>(i) + 1] = R;
    }
    for (auto& box : s.S)
        for (std::size_t j = 0; j < 256; j += 2) {
            Transform(s, L, R, CipherDirection::Encipher);
            box[j] = L;
            box[j + 1] = R;
        }
    return s;
}

void CipherBlock(const CipherState& state, unsigned char block[8], CipherDirection direction)
{
    std::uint32_t L = LoadLE(block), R = LoadLE(block + 4);
    Transform(state, L, R, direction);
    StoreLE(block, L);
    StoreLE(block + 4, R);
}

// Output is written as it is produced, and when deciphering, the last block is checked only after
// the others have gone out. A sink can thus hold partial data when this throws; CipherFile keeps
// that in its temporary file.
void CipherStream(ByteSource& in, ByteSink& out, const std::string& key, CipherDirection direction)
{
    const CipherState state = KeySchedule(key);
    const std::uint64_t mask = BlockMask(state);
    const std::int64_t size = in.Size();
    std::vector<unsigned char> buf(kChunk);
    if (direction == CipherDirection::Decipher) {
        if (size < 8)
            InvalidFormat();
        // For 24 bytes this is 16, leaving one block for the end. The test above ensures at least
        // one block, so the subtraction does not go below zero.
        std::uint64_t remaining = static_cast<std::uint64_t>(size / 8 - 1) * 8; // all blocks but the last
        while (remaining > 0) {
            // Both values are multiples of 8, so a chunk never splits a block.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
            ReadExactly(in, buf.data(), n);
            XorBlocks(buf.data(), n / 8, mask);
            out.Write(reinterpret_cast<const char*>(buf.data()), n);
            remaining -= n;
        }
        unsigned char last[8];
        ReadExactly(in, last, 8);
        CipherBlock(state, last, CipherDirection::Decipher);
        if (last[7] > 8) // more bytes than a block holds
            InvalidFormat();
        // A count of 0 writes nothing; that is the final block of a source whose length is a
        // multiple of 8.
        out.Write(reinterpret_cast<const char*>(last), last[7]);
        return;
    }
    if (size < 0)
        InvalidFormat();
    std::uint64_t remaining = static_cast<std::uint64_t>(size);
    while (remaining >= 8) {
        // Takes whole blocks only: of 20 bytes, 16 go through here and 4 remain for the final
        // block.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining / 8 * 8, kChunk));
        ReadExactly(in, buf.data(), n);
        XorBlocks(buf.data(), n / 8, mask);
        out.Write(reinterpret_cast<const char*>(buf.data()), n);
        remaining -= n;
    }
    // At most 7 bytes are left, so the last one is free for the count, and the zeros fill the gap
    // between. This block is written even when nothing is left: 16 bytes become 24, and an empty
    // source becomes 8.
    unsigned char last[8] = {};
    ReadExactly(in, last, static_cast<std::size_t>(remaining));
    last[7] = static_cast<unsigned char>(remaining);
    CipherBlock(state, last, CipherDirection::Encipher);
    out.Write(reinterpret_cast<const char*>(last), 8);
}

void DecryptFile(const std::string& source, const std::string& target)
{
    CipherFile(source, target, CipherDirection::Decipher, "Blowfish decryption error- ");
}

void EncryptFile(const std::string& source, const std::string& target)
{
    CipherFile(source, target, CipherDirection::Encipher, "Blowfish encryption error- ");
}

} // namespace qx
