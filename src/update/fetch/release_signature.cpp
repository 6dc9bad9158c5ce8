/*
 * Writes, parses and checks a text list of release files signed with Ed25519, and computes SHA-256
 * digests. The signing side makes a key with GenerateKeyPair, renders the list with
 * FormatReleaseBody and appends what SignatureLine returns for exactly that text. The reading side
 * passes the whole text to ParseReleaseList, which cuts out the signed bytes as `body`, and the
 * result to SignedByOneOf with the keys from ParsePublicKeys. Parsing says nothing about the
 * origin, so the parsed values may be relied on only after SignedByOneOf has returned true.
 */
#include "update/fetch/release_signature.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "update/base/install_texts.h"
#include "update/fetch/crypto_library.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&::EVP_PKEY_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&::BIO_free)>;

const char* const kKeyPrefix = "ed25519:";

// Two digits for each byte, the high half first: 0x0a gives "0a". The lower case matches what
// IsHexDigest accepts.
std::string Hex(const unsigned char* data, std::size_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Upper-case digits are refused, so a digest has one spelling and can be compared as a plain
// string.
bool IsHexDigest(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string Base64Encode(const std::string& bytes)
{
    // Each started group of three bytes takes four characters: a key of 32 bytes gives 44, a
    // signature of 64 gives 88. The extra byte is for the NUL that EVP_EncodeBlock appends; the
    // resize below removes it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        Crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict Base64 of exactly `size` bytes; false for anything else.
bool Base64Decode(const std::string& text, std::size_t size, std::string& out)
{
    // The length is fixed by `size`, 44 characters for 32 bytes. The alphabet is checked here
    // because EVP_DecodeBlock itself trims white space at the ends, which would let a second
    // spelling through.
    if (text.empty() || text.size() % 4 != 0 || text.size() != 4 * ((size + 2) / 3) ||
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
            std::string::npos)
        return false;
    std::string buffer(text.size(), '\0');
    const int n =
        Crypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // 44 characters decode to 33 bytes and 88 to 66, so one or two bytes beyond `size` are normal;
    // fewer than `size` are not.
    if (n < 0 || static_cast<std::size_t>(n) < size)
        return false;
    // EVP_DecodeBlock counts padding as zero bytes.
    for (std::size_t i = size; i < static_cast<std::size_t>(n); ++i)
        if (buffer[i] != '\0')
            return false;
    buffer.resize(size);
    // Encoding the result again catches what is left, such as unused bits set in the last
    // character before the padding. `out` is assigned only after this test, so it stays unchanged
    // on failure.
    if (Base64Encode(buffer) != text)
        return false; // not the one canonical spelling
    out = buffer;
    return true;
}

Error FormatError(int line, const std::string& why)
{
    return Error(Format(Tr("The signed content list cannot be read: line %s: %s"), {std::to_string(line), why}),
                 ErrorKind::Format);
}

bool ParseCount(const std::string& text, std::int64_t& value)
{
    // Eighteen digits stay below the 64-bit maximum, which has nineteen, so stoll cannot overflow.
    // Signs and spaces are refused; leading zeros pass.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(text);
    return true;
}

} // namespace

// Context and deleter both come through Crypto(), so making a Sha256 object is enough to load
// libcrypto, or to raise its error.
struct Sha256::Impl {
    MdCtxPtr ctx{Crypto().EVP_MD_CTX_new(), Crypto().EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>())
{
    if (!impl_->ctx)
        throw std::bad_alloc();
    // A new context has no algorithm yet; Update would have nothing to work with before this.
    Reset();
}

Sha256::~Sha256() = default;

void Sha256::Reset()
{
    if (Crypto().EVP_DigestInit_ex(impl_->ctx.get(), Crypto().EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 is not available in this OpenSSL", ErrorKind::Program);
}

void Sha256::Update(const void* data, std::size_t size) { Crypto().EVP_DigestUpdate(impl_->ctx.get(), data, size); }

// Finishing ends the calculation in the context, so it is started anew at once. The object can
// then take the next body, but a second call without new data returns the digest of empty input.
std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Crypto().EVP_DigestFinal_ex(impl_->ctx.get(), digest, &size);
    Reset();
    return Hex(digest, size);
}

std::string Sha256Hex(const std::string& bytes)
{
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.HexDigest();
}

// Reads from offset 0 without moving the file position. An empty result means that a read failed;
// an empty file still gives 64 digits, so callers can tell the two apart.
std::string Sha256OfFile(int fd)
{
    Sha256 sha;
    std::string buffer(1 << 16, '\0');
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            // A signal interrupted the read before it gave data; the same offset is tried again.
            if (errno == EINTR)
                continue;
            return {};
        }
        if (n == 0)
            break;
        sha.Update(buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return sha.HexDigest();
}

// The index grows on demand: only the files added since the last call are entered, under their
// upper-case names, so case does not matter. Files may therefore be appended but not renamed,
// reordered or removed once Find has run. The pointer refers into `files` and may dangle after the
// next append. A name that is not listed gives null.
const ReleaseFile* ReleaseList::Find(const std::string& name) const
{
    for (; indexed_ < files.size(); ++indexed_)
        byName_.emplace(UpperText(files[indexed_].name), indexed_);
    const auto it = byName_.find(UpperText(name));
    return it == byName_.end() ? nullptr : &files[it->second];
}

// The signature covers these bytes exactly, so a changed order, space or line ending invalidates
// existing signatures. The name comes last in a file line because it may contain spaces.
std::string FormatReleaseBody(const ReleaseList& list)
{
    std::string text = std::string(kReleaseListHeader) + "\n";
    text += "version " + list.version + "\n";
    text += "build " + list.build + "\n";
    text += "published " + std::to_string(list.published) + "\n";
    text += "list " + list.listSha256 + "\n";
    for (const auto& f : list.files)
        text += "file " + std::to_string(f.size) + " " + f.sha256 + " " + f.name + "\n";
    return text;
}

// Reads line by line and refuses whatever it does not know. After the header the fields may come
// in mixed order, but each of the four single fields must appear exactly once, and the signatures
// must end the text.
ParsedReleaseList ParseReleaseList(const std::string& text)
{
    ParsedReleaseList parsed;
    // With a newline at the very end, the search for one in the loop always succeeds.
    if (text.empty() || text.back() != '\n')
        throw FormatError(1, Tr("the list is empty or its last line is not complete"));
    bool seen[4] = {};
    std::size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        const std::size_t end = text.find('\n', start);
        const std::string l = text.substr(start, end - start);
        start = end + 1;
        for (const unsigned char c : l)
            if (c < 32 || c == 127)
                throw FormatError(line, Tr("the line holds a control character"));
        if (line == 1) {
            if (l != kReleaseListHeader)
                throw FormatError(line, Tr("this is not a signed content list of a format this program reads"));
            continue;
        }
        const std::size_t space = l.find(' ');
        const std::string word = l.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : l.substr(space + 1);
        if (word == "signature") {
            // Exactly one space must separate key and signature. Their contents are not examined
            // here; SignedByOneOf skips a signature that it cannot decode.
            const std::size_t gap = rest.find(' ');
            if (gap == std::string::npos || rest.find(' ', gap + 1) != std::string::npos)
                throw FormatError(line, Tr("a signature line holds a key and a signature"));
            if (parsed.signatures.empty())
                parsed.body = text.substr(0, start - l.size() - 1);
            parsed.signatures.push_back({rest.substr(0, gap), rest.substr(gap + 1)});
            continue;
        }
        // A field after a signature would lie outside the signed body and yet end up in the list.
        if (!parsed.signatures.empty())
            throw FormatError(line, Tr("only signatures may follow the first signature"));
        auto once = [&](int which) {
            if (seen[which])
                throw FormatError(line, Format(Tr("\"%s\" is given twice"), {word}));
            seen[which] = true;
        };
        // With no value, "version" and "build" fall through to the last branch and are reported as
        // not understood.
        if (word == "version" && !rest.empty()) {
            once(0);
            parsed.list.version = rest;
        } else if (word == "build" && !rest.empty()) {
            once(1);
            parsed.list.build = rest;
        } else if (word == "published") {
            once(2);
            if (!ParseCount(rest, parsed.list.published))
                throw FormatError(line, Tr("the time of publication is not a number"));
        } else if (word == "list") {
            once(3);
            if (!IsHexDigest(rest))
                throw FormatError(line, Tr("the SHA-256 of tnfiles.lst is not 64 hexadecimal digits"));
            parsed.list.listSha256 = rest;
        } else if (word == "file") {
            // For "12 <64 digits> A B.txt" the spaces are at a = 2 and b = 67: the digest is the
            // 64 characters between them and the name is all that follows, "A B.txt". A missing
            // first space makes both positions npos.
            const std::size_t a = rest.find(' ');
            const std::size_t b = a == std::string::npos ? a : rest.find(' ', a + 1);
            ReleaseFile f;
            if (b == std::string::npos || !ParseCount(rest.substr(0, a), f.size))
                throw FormatError(line, Tr("a file line holds a size, a SHA-256 and a name"));
            f.sha256 = rest.substr(a + 1, b - a - 1);
            f.name = rest.substr(b + 1);
            if (!IsHexDigest(f.sha256) || f.name.empty())
                throw FormatError(line, Tr("a file line holds a size, a SHA-256 and a name"));
            // Names that differ only in case count as the same file. The search runs before the
            // append, so it indexes just the entry added by the previous file line.
            if (parsed.list.Find(f.name))
                throw FormatError(line, Format(Tr("%s is listed twice"), {f.name}));
            parsed.list.files.push_back(std::move(f));
        } else {
            throw FormatError(line, Format(Tr("\"%s\" is not understood"), {word}));
        }
    }
    for (int i = 0; i < 4; ++i)
        if (!seen[i])
            throw FormatError(1, Format(Tr("\"%s\" is missing"), {std::string(i == 0   ? "version"
                                                                              : i == 1 ? "build"
                                                                              : i == 2 ? "published"
                                                                                       : "list")}));
    if (parsed.signatures.empty())
        throw FormatError(1, Tr("the list holds no signature"));
    return parsed;
}

std::string PublicKey::Text() const { return kKeyPrefix + Base64Encode(raw); }

// Base64Decode demands exactly 32 bytes, so a key that was returned has the length that
// EVP_PKEY_new_raw_public_key needs for Ed25519.
PublicKey ParsePublicKey(const std::string& text)
{
    PublicKey key;
    const std::string prefix = kKeyPrefix;
    if (text.compare(0, prefix.size(), prefix) != 0 || !Base64Decode(text.substr(prefix.size()), 32, key.raw))
        throw Error(Format(Tr("%s is not an Ed25519 public key of the form ed25519:<Base64>"), {text}),
                    ErrorKind::Setting);
    return key;
}

// Spaces, tabs, commas and semicolons separate keys, and empty pieces are skipped, so "a, b" holds
// two words. One malformed key raises an error for the whole setting. An empty setting gives no
// keys, with which SignedByOneOf can only return false.
std::vector<PublicKey> ParsePublicKeys(const std::string& setting)
{
    std::vector<PublicKey> keys;
    std::size_t start = 0;
    while (start < setting.size()) {
        const std::size_t end = setting.find_first_of(" \t,;", start);
        const std::string word = setting.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!word.empty())
            keys.push_back(ParsePublicKey(word));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return keys;
}

// One valid signature by one trusted key is enough, which allows a list to be signed with an old
// and a new key at once. A signature or key that cannot be used is passed over and does not fail
// the whole check.
bool SignedByOneOf(const ParsedReleaseList& parsed, const std::vector<PublicKey>& trusted)
{
    for (const auto& s : parsed.signatures) {
        std::string signature;
        if (!Base64Decode(s.signature, 64, signature))
            continue;
        for (const auto& key : trusted) {
            // The key the line names is only a hint; each trusted key is tried.
            PKeyPtr pkey(Crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                              reinterpret_cast<const unsigned char*>(key.raw.data()),
                                                              key.raw.size()),
                         Crypto().EVP_PKEY_free);
            MdCtxPtr ctx(Crypto().EVP_MD_CTX_new(), Crypto().EVP_MD_CTX_free);
            // The digest argument is null because Ed25519 hashes internally; it takes the whole
            // message in one call, so there is no update step.
            if (!pkey || !ctx || Crypto().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
                continue;
            if (Crypto().EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                          signature.size(), reinterpret_cast<const unsigned char*>(parsed.body.data()),
                                          parsed.body.size()) == 1)
                return true;
        }
    }
    return false;
}

// `body` must be the exact text that will stand before the signature lines. The returned line ends
// with a newline, as ParseReleaseList requires, and further lines can be appended for more keys.
std::string SignatureLine(const std::string& body, const std::string& privateKeyFile)
{
    std::string pem;
    if (!platform::ReadWholeFile(privateKeyFile, pem))
        throw Error(Format(Tr("Cannot read the private key %s"), {privateKeyFile}) + " (" + std::strerror(errno) + ")",
                    ErrorKind::FileSystem, errno);
    // The BIO reads from `pem` without copying it, so the text must stay unchanged until the key
    // has been parsed.
    BioPtr bio(Crypto().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), Crypto().BIO_free);
    PKeyPtr pkey(bio ? Crypto().PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                 Crypto().EVP_PKEY_free);
    // Wipes the private key's text before the checks below, so that it is also gone when they
    // raise an error.
    std::fill(pem.begin(), pem.end(), '\0');
    if (!pkey || Crypto().EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519)
        throw Error(Format(Tr("%s is not an Ed25519 private key (make one with qxdiag keygen)"), {privateKeyFile}),
                    ErrorKind::Format);
    unsigned char raw[32];
    // In and out: OpenSSL takes the room available and stores the length written.
    std::size_t rawSize = sizeof raw;
    if (Crypto().EVP_PKEY_get_raw_public_key(pkey.get(), raw, &rawSize) != 1 || rawSize != 32)
        throw Error(Format(Tr("%s is not an Ed25519 private key (make one with qxdiag keygen)"), {privateKeyFile}),
                    ErrorKind::Format);
    // The public half is derived from the private key, so the line cannot name a key that does not
    // belong to its signature.
    PublicKey key;
    key.raw.assign(reinterpret_cast<const char*>(raw), rawSize);
    MdCtxPtr ctx(Crypto().EVP_MD_CTX_new(), Crypto().EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (!ctx || Crypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        Crypto().EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                                reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1 ||
        size != 64)
        throw Error(Format(Tr("Signing with %s failed"), {privateKeyFile}), ErrorKind::Program);
    return "signature " + key.Text() + " " + Base64Encode(signature) + "\n";
}

// Writes the private key as PEM to `basename` and the public key as one line of text to
// `basename`.pub. The key is complete in memory before a file is created, so a failure in OpenSSL
// leaves nothing on the disk.
PublicKey GenerateKeyPair(const std::string& basename)
{
    PKeyCtxPtr ctx(Crypto().EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), Crypto().EVP_PKEY_CTX_free);
    // Must start as null: EVP_PKEY_keygen then allocates the key, and the unique_ptr below takes
    // it over.
    EVP_PKEY* made = nullptr;
    if (!ctx || Crypto().EVP_PKEY_keygen_init(ctx.get()) != 1 || Crypto().EVP_PKEY_keygen(ctx.get(), &made) != 1)
        throw Error(Tr("Making an Ed25519 key failed"), ErrorKind::Program);
    PKeyPtr pkey(made, Crypto().EVP_PKEY_free);
    unsigned char raw[32];
    std::size_t rawSize = sizeof raw;
    if (Crypto().EVP_PKEY_get_raw_public_key(pkey.get(), raw, &rawSize) != 1 || rawSize != 32)
        throw Error(Tr("Making an Ed25519 key failed"), ErrorKind::Program);
    PublicKey key;
    key.raw.assign(reinterpret_cast<const char*>(raw), rawSize);

    BioPtr bio(Crypto().BIO_new(Crypto().BIO_s_mem()), Crypto().BIO_free);
    if (!bio || Crypto().PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw Error(Tr("Making an Ed25519 key failed"), ErrorKind::Program);
    char* data = nullptr;
    // Yields a pointer into the BIO's own memory together with the length. It is valid only while
    // `bio` lives, and the text is not NUL-terminated.
    const long length = Crypto().BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
    const std::string publicFile = basename + ".pub";
    // Never over an existing file: a key in use must not be lost by a typo.
    for (const std::string* file : {&basename, &publicFile}) {
        struct stat st {};
        // lstat also finds a symbolic link that leads nowhere. Both names are checked before
        // either is created; O_EXCL in the calls below covers a file that appears in between.
        if (::lstat(file->c_str(), &st) == 0)
            throw Error(Format(Tr("%s exists already; a key is never overwritten"), {*file}), ErrorKind::Refused);
    }
    platform::UniqueFd fd(::open(basename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        throw Error(Format(Tr("Cannot create %s"), {basename}) + " (" + std::strerror(errno) + ")",
                    ErrorKind::FileSystem, errno);
    // The private key is forced to the disk before the public one is written, so a public key is
    // not handed out while its counterpart could still be lost.
    if (::fchmod(fd.Get(), 0600) != 0 || !platform::WriteAll(fd.Get(), data, static_cast<std::size_t>(length)) ||
        ::fsync(fd.Get()) != 0 || !fd.Close()) {
        const int err = errno;
        ::unlink(basename.c_str());
        throw Error(Format(Tr("Cannot write %s"), {basename}) + " (" + std::strerror(err) + ")", ErrorKind::FileSystem,
                    err);
    }
    const std::string line = key.Text() + "\n";
    platform::UniqueFd pub(::open(publicFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // Remembered before writing, because the clean-up may remove the public file only if this call
    // created it; when open failed since the name was taken, that file belongs to someone else.
    const bool madePublic = static_cast<bool>(pub);
    if (!pub || !platform::WriteAll(pub.Get(), line.data(), line.size()) || !pub.Close()) {
        const int err = errno;
        // Half a pair is of no use, and would block the next try.
        if (madePublic)
            ::unlink(publicFile.c_str());
        ::unlink(basename.c_str());
        throw Error(Format(Tr("Cannot write %s"), {publicFile}) + " (" + std::strerror(err) + ")",
                    ErrorKind::FileSystem, err);
    }
    return key;
}

} // namespace qx::update
