#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qx::update {

// The signed content list a publisher puts beside "tnfiles.lst": which
// version and build it is for, when it was published, the SHA-256 of the
// exact bytes of "tnfiles.lst", and each served file's name, size and
// SHA-256. Text, one item a line, "\n" line ends, names in UTF-8:
//
//   qxrelease 1
//   version 5.6
//   build 2306
//   published 1765764567123           (milliseconds since 1970, UTC)
//   list <sha256 of tnfiles.lst>
//   file <size> <sha256> <name>       (one per served file, name last)
//   signature ed25519:<key> <sig>     (one per signing key)
//
// Every signature is an Ed25519 signature over the bytes of all lines above
// the first "signature" line; <key> and <sig> are Base64.
inline constexpr const char* kReleaseListName = "tnfiles.sig";
inline constexpr const char* kReleaseListHeader = "qxrelease 1";
// A larger list is refused before it is read.
inline constexpr std::int64_t kMaxReleaseListBytes = 16 << 20;

struct ReleaseFile {
    std::string name;
    std::int64_t size = 0;
    std::string sha256; // lower-case hex
};

struct ReleaseList {
    std::string version, build;
    std::int64_t published = 0;     // milliseconds since 1970, UTC
    std::string listSha256;         // of tnfiles.lst, lower-case hex
    std::vector<ReleaseFile> files; // only ever appended to

    // The entry for a served name, matched without regard to case as the
    // engine finds files (the first of several spellings); nullptr when the
    // list does not name it. Looked up in an index, so a release of many
    // files costs no more per file than one of a few.
    const ReleaseFile* Find(const std::string& name) const;

private:
    mutable std::unordered_map<std::string, std::size_t> byName_; // upper-cased name -> index
    mutable std::size_t indexed_ = 0;                             // files entered so far
};

// The signed part of a list, as the publisher writes it.
std::string FormatReleaseBody(const ReleaseList& list);

// A list as read: its content, the signed bytes and its signature lines.
struct ParsedReleaseList {
    ReleaseList list;
    std::string body;
    struct Signature {
        std::string key; // "ed25519:<Base64>", as written
        std::string signature;
    };
    std::vector<Signature> signatures;
};
// Raises qx::Error (ErrorKind::Format) naming the first line that does not fit.
ParsedReleaseList ParseReleaseList(const std::string& text);

// Ed25519 public keys in their one-line form "ed25519:<Base64 of 32 bytes>".
struct PublicKey {
    std::string raw; // 32 bytes
    std::string Text() const;
};
// One key; raises qx::Error for anything but the form above.
PublicKey ParsePublicKey(const std::string& text);
// The UpdateKeys setting: keys separated by blanks, commas or semicolons.
std::vector<PublicKey> ParsePublicKeys(const std::string& setting);

// True when one of the list's signatures is a valid signature of its body by
// one of `trusted`.
bool SignedByOneOf(const ParsedReleaseList& parsed, const std::vector<PublicKey>& trusted);

// Signs `body` with the private key in a PEM file; the "signature" line, "\n"
// included. Raises qx::Error when the file is not an Ed25519 private key.
std::string SignatureLine(const std::string& body, const std::string& privateKeyFile);

// Makes a key pair: `basename` gets the private key (PEM, mode 0600, never
// over an existing file), basename + ".pub" the public key's one-line form.
// Returns the public key. Raises qx::Error.
PublicKey GenerateKeyPair(const std::string& basename);

// SHA-256, fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t size);
    // The digest as lower-case hex; the object starts over afterwards.
    std::string HexDigest();
    void Reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(const std::string& bytes);
// The SHA-256 of an open file's content from its start; empty when it cannot be read.
std::string Sha256OfFile(int fd);

} // namespace qx::update
