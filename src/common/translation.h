#pragma once
// Message catalogues in GNU gettext MO form (`AddCatalogue`), looked up by language and text
// domain (`SetLanguage`, `Translate`). The lookup reads the MO data itself, so a language works
// whether or not the system has that locale installed.
#include <string>
#include <string_view>

namespace qx {

// Message identifiers are the English texts; a text without a translation is
// returned unchanged. Catalogues are added at start-up, before any window
// exists; lookups may then come from any thread.

// The translation of `text` in `domain` for the current language.
std::string Translate(std::string_view domain, std::string_view text);

// Selects the language: a code such as "de", "De", "de_DE" or "de_DE.UTF-8@euro"
// (the codeset and modifier are ignored, a region falls back to its language).
// An empty code takes the user's locale: LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES, LANG; "C" and "POSIX" mean untranslated.
void SetLanguage(const std::string& language);
// The selected code in normal form ("de", "de_DE"), empty for untranslated.
std::string Language();

// Adds the MO catalogue `moBytes` for a language and domain; raises qx::Error
// when the data is not a well-formed MO file. Several catalogues may serve one
// domain; the one added first wins for a text that both translate.
void AddCatalogue(const std::string& language, const std::string& domain, std::string moBytes);
// Forgets every catalogue (tests).
void RemoveAllCatalogues();

} // namespace qx
