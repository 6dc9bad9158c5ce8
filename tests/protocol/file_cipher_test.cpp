#include "common/fileops.h"
#include "platform/deployment.h"
#include "protocol/file_cipher.h"
#include "support/test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <random>
#include <sstream>

using namespace qx;

namespace {
const std::string kKey = "demo-cipher-key!";

std::string CipherFile(const std::string& name) { return test::ReadFile(test::VectorsDir() + "/cipher/" + name); }

std::string KeyScheduleLine(const std::string& prefix)
{
    std::istringstream in(CipherFile("key-schedule.txt"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

std::string Words(const std::array<std::uint32_t, 18>& p)
{
    std::string out;
    char buf[16];
    for (auto w : p) {
        std::snprintf(buf, sizeof buf, "%s%08X", out.empty() ? "" : " ", w);
        out += buf;
    }
    return out;
}

std::string SBoxDigest(const CipherState& s)
{
    std::string bytes;
    for (const auto& box : s.S)
        for (auto w : box)
            for (int b = 0; b < 4; ++b)
                bytes += static_cast<char>(w >> (8 * b));
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return test::HexOf(std::string(reinterpret_cast<char*>(md), sizeof md));
}

std::string Decipher(const std::string& data)
{
    StringSource in(data);
    StringSink out;
    CipherStream(in, out, kKey, CipherDirection::Decipher);
    return out.Data();
}

std::string Encipher(const std::string& data)
{
    StringSource in(data);
    StringSink out;
    CipherStream(in, out, kKey, CipherDirection::Encipher);
    return out.Data();
}

void UseDemoKey()
{
    platform::DeploymentSettings s;
    s.Set("FileCipherKey", kKey);
    platform::SetDeployment(s);
}
} // namespace

TEST(CipherTables, InitialTablesAndKeyScheduleMatchTheVectors)
{
    EXPECT_EQ(Words(InitialCipherState().P), KeyScheduleLine("initial P[0..17] (pi words): "));
    EXPECT_EQ(SBoxDigest(InitialCipherState()),
              KeyScheduleLine("initial S-boxes sha256 over S0..S3 as little-endian 32-bit words: "));
    const CipherState s = KeySchedule(kKey);
    EXPECT_EQ(Words(s.P), KeyScheduleLine("P after key schedule: "));
    EXPECT_EQ(SBoxDigest(s), KeyScheduleLine("S-boxes after key schedule, sha256 (same layout): "));
    unsigned char block[8] = {};
    CipherBlock(s, block, CipherDirection::Encipher);
    char buf[64];
    std::snprintf(buf, sizeof buf, "L=%02X%02X%02X%02X R=%02X%02X%02X%02X", block[3], block[2], block[1], block[0],
                  block[7], block[6], block[5], block[4]);
    EXPECT_EQ(buf, KeyScheduleLine("enciphering of block L=0,R=0 gives: "));
}

TEST(CipherBlock, BothDirectionsAreTheSameMaskAsTheStream)
{
    const CipherState s = KeySchedule(kKey);
    std::mt19937 rng(7);
    std::string plain(8 * 64, '\0');
    for (auto& c : plain)
        c = static_cast<char>(rng());
    // The stream's bulk path must equal CipherBlock on every block.
    const std::string streamed = Encipher(plain);
    for (std::size_t i = 0; i < plain.size(); i += 8) {
        unsigned char a[8], b[8];
        std::memcpy(a, plain.data() + i, 8);
        std::memcpy(b, plain.data() + i, 8);
        CipherBlock(s, a, CipherDirection::Encipher);
        CipherBlock(s, b, CipherDirection::Decipher);
        EXPECT_EQ(std::memcmp(a, b, 8), 0);
        EXPECT_EQ(std::memcmp(a, streamed.data() + i, 8), 0) << "block " << i / 8;
        CipherBlock(s, a, CipherDirection::Decipher);
        EXPECT_EQ(std::memcmp(a, plain.data() + i, 8), 0);
    }
}

TEST(CipherStream, ReproducesTheVectorFiles)
{
    for (int n : {0, 1, 7, 8, 9, 13, 16, 1000}) {
        const std::string plain = CipherFile("plain-" + std::to_string(n) + ".bin");
        const std::string enc = CipherFile("enc-" + std::to_string(n) + ".bin");
        ASSERT_EQ(plain.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(enc.size(), (plain.size() / 8 + 1) * 8);
        EXPECT_EQ(Decipher(enc), plain) << n;
        EXPECT_EQ(Encipher(plain), enc) << n;
    }
    EXPECT_EQ(Decipher(CipherFile("enc-8-plus-3-junk.bin")), std::string("\0\1\2\3\4\5\6\7", 8));
}

TEST(CipherStream, RefusesMalformedFiles)
{
    for (const char* bad : {"bad-empty.bin", "bad-short-7.bin", "bad-count-9.bin"}) {
        try {
            Decipher(CipherFile(bad));
            ADD_FAILURE() << bad;
        } catch (const ECipherException& e) {
            EXPECT_STREQ(e.what(), "Invalid file format") << bad;
        }
    }
    // A final block counting 8 writes the whole block.
    const CipherState s = KeySchedule(kKey);
    unsigned char block[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 8};
    CipherBlock(s, block, CipherDirection::Encipher);
    EXPECT_EQ(Decipher(std::string(reinterpret_cast<char*>(block), 8)), std::string("abcdefg\x08"));
}

TEST(CipherStream, LargeInputsCrossBufferBoundaries)
{
    std::string plain((1 << 20) * 2 + 13, '\0');
    std::mt19937 rng(3);
    for (auto& c : plain)
        c = static_cast<char>(rng());
    EXPECT_EQ(Decipher(Encipher(plain)), plain);
}

TEST(DecryptFile, WritesThePlainFileOrNothing)
{
    UseDemoKey();
    test::TempDir dir;
    DecryptFile(test::VectorsDir() + "/cipher/enc-1000.bin", dir / "out.bin");
    EXPECT_EQ(test::ReadFile(dir / "out.bin"), CipherFile("plain-1000.bin"));
    test::WriteFile(dir / "stale", "old");
    try {
        DecryptFile(test::VectorsDir() + "/cipher/bad-short-7.bin", dir / "stale");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Blowfish decryption error- Invalid file format");
    }
    // A failure touches no file but its own temporary one: the old target stays.
    EXPECT_EQ(test::ReadFile(dir / "stale"), "old");
    EXPECT_EQ(SearchNames(dir / "*", SearchKind::FilesWithHidden).size(), 2u); // out.bin, stale
    EXPECT_THROW(DecryptFile(dir / "missing.bin", dir / "x"), Error);
    EXPECT_FALSE(test::Exists(dir / "x"));
    EncryptFile(test::VectorsDir() + "/cipher/plain-13.bin", dir / "enc");
    EXPECT_EQ(test::ReadFile(dir / "enc"), CipherFile("enc-13.bin"));
}

TEST(DecryptFile, MissingKeyNamesTheSetting)
{
    platform::SetDeployment(platform::DeploymentSettings::Load("/nonexistent/deployment.ini"));
    test::TempDir dir;
    try {
        DecryptFile(test::VectorsDir() + "/cipher/enc-8.bin", dir / "o");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("FileCipherKey"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).rfind("Blowfish decryption error- ", 0), 0u);
    }
}
