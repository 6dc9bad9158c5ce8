/*
 * Parses gettext MO data into hash tables and looks texts up in them by language and domain.
 * AddCatalogue parses the bytes first and then files the result in one process-wide registry;
 * SetLanguage stores a normalised code there, and Translate searches with that code. One mutex
 * guards the registry, and each public function takes it for itself. Codes pass through the same
 * normalisation when stored and when selected, so differently written codes meet under one key.
 */
#include "common/translation.h"

#include "platform/error.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qx {
namespace {

// One parsed MO file. Entries with an empty translation are left out, so a lookup goes on to the
// next catalogue instead of returning an empty text.
struct Catalogue {
    std::unordered_map<std::string, std::string> texts;
};

struct Registry {
    std::mutex mutex;
    // language code (normal form) -> domain -> catalogues in the order added
    std::map<std::string, std::map<std::string, std::vector<Catalogue>, std::less<>>> catalogues;
    std::string language;
};

// Built on first use, which C++ makes thread-safe. Callers must lock the mutex before they touch
// the other members.
Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

// "De_de.UTF-8@euro" -> "de_DE"; "" for C/POSIX.
std::string NormalLanguage(std::string code)
{
    // The codeset goes first, so that "C.UTF-8" is recognised as "C" below.
    const auto cut = code.find_first_of(".@");
    if (cut != std::string::npos)
        code.erase(cut);
    if (code == "C" || code == "POSIX")
        return {};
    std::string out;
    // Set at the first separator and kept: "de-at" becomes "de_AT", and "zh_Hant_TW" becomes
    // "zh_HANT_TW".
    bool region = false;
    for (char c : code) {
        if (c == '_' || c == '-') {
            region = true;
            out += '_';
            continue;
        }
        // The cast matters: the character functions are undefined for negative values, which bytes
        // above 127 have where char is signed.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return {}; // not a language code at all
        out += region ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string LocaleLanguage()
{
    if (const char* v = std::getenv("LANGUAGE"); v && *v) {
        std::string first(v);
        // Without a colon, find gives npos and min turns that into the size, so nothing is erased.
        // "de:en" yields "de"; ":de" yields an empty entry and the search goes on with LC_ALL.
        first.erase(std::min(first.find(':'), first.size()));
        if (!first.empty())
            return first;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = std::getenv(name); v && *v)
            return v;
    }
    return {};
}

std::uint32_t ReadWord(const std::string& data, std::size_t offset, bool swap)
{
    // Subtracting after the first test keeps the check free of overflow, where offset + 4 could
    // wrap round.
    if (offset > data.size() || data.size() - offset < 4)
        throw Error("The message catalogue is damaged", ErrorKind::Format);
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(data[offset + i]));
        // Assembling byte by byte makes the result independent of the machine's byte order. The
        // bytes DE 12 04 95 give 0x950412de without swap and 0xde120495 with it.
        w |= swap ? b << (8 * (3 - i)) : b << (8 * i);
    }
    return w;
}

std::string ReadString(const std::string& data, std::size_t tableOffset, std::uint32_t index, bool swap)
{
    // A table entry is two words, length and then position. With the table at 28, index 3 has its
    // length at 52 and its position at 56.
    const std::size_t entry = tableOffset + std::size_t{index} * 8;
    const std::uint32_t length = ReadWord(data, entry, swap);
    const std::uint32_t offset = ReadWord(data, entry + 4, swap);
    if (offset > data.size() || data.size() - offset < std::size_t{length})
        throw Error("The message catalogue is damaged", ErrorKind::Format);
    return data.substr(offset, length);
}

Catalogue ParseMo(const std::string& data)
{
    const std::uint32_t magic = ReadWord(data, 0, false);
    bool swap;
    if (magic == 0x950412deu)
        swap = false;
    else if (magic == 0xde120495u)
        swap = true;
    else
        throw Error("The message catalogue is damaged", ErrorKind::Format);
    const std::uint32_t count = ReadWord(data, 8, swap);
    const std::uint32_t originals = ReadWord(data, 12, swap);
    const std::uint32_t translations = ReadWord(data, 16, swap);
    // Each message needs 8 bytes in both tables, so 160 bytes of data can hold at most 10. This
    // bounds the loop before any entry is read.
    if (count > data.size() / 16)
        throw Error("The message catalogue is damaged", ErrorKind::Format);
    Catalogue c;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string id = ReadString(data, originals, i, swap);
        std::string text = ReadString(data, translations, i, swap);
        if (id.empty())
            continue; // the header
        // Plural entries: the singular identifies, the first form translates.
        id.erase(std::min(id.find('\0'), id.size()));
        // "Datei\0Dateien" is cut to "Datei"; a text without a NUL stays whole.
        text.erase(std::min(text.find('\0'), text.size()));
        if (!text.empty())
            c.texts.emplace(std::move(id), std::move(text));
    }
    return c;
}

} // namespace

std::string Translate(std::string_view domain, std::string_view text)
{
    // The lock is held until the result has been copied, so RemoveAllCatalogues cannot free a text
    // that is being returned.
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (r.language.empty())
        return std::string(text);
    std::string language = r.language;
    const std::string key(text);
    // Every catalogue of the full code is tried before the shorter code. For "de_AT" that means
    // two rounds, and a text found in neither comes back as the key.
    for (;;) {
        const auto lang = r.catalogues.find(language);
        if (lang != r.catalogues.end()) {
            const auto dom = lang->second.find(domain);
            if (dom != lang->second.end()) {
                for (const Catalogue& c : dom->second) {
                    const auto it = c.texts.find(key);
                    if (it != c.texts.end())
                        return it->second;
                }
            }
        }
        const auto region = language.find('_');
        if (region == std::string::npos)
            return key;
        language.erase(region); // de_AT falls back to de
    }
}

void SetLanguage(const std::string& language)
{
    // The environment is read and the code normalised before the lock is taken.
    std::string code = NormalLanguage(language.empty() ? LocaleLanguage() : language);
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.language = std::move(code);
}

std::string Language()
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    return r.language;
}

void AddCatalogue(const std::string& language, const std::string& domain, std::string moBytes)
{
    // Parsing comes before locking: damaged data throws with the registry unchanged, and lookups
    // are not held up by the parsing.
    Catalogue c = ParseMo(moBytes);
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.catalogues[NormalLanguage(language)][domain].push_back(std::move(c));
}

void RemoveAllCatalogues()
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // The selected language stays; until catalogues are added again, texts come back unchanged.
    r.catalogues.clear();
}

} // namespace qx
