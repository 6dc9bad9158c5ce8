#pragma once
// The password rules of a user's group: `CheckPasswordRules` raises qx::Error with the first
// broken rule's message, translated, so the dialog can name it; plus the list splitting and the
// character classes it counts with (accented letters are letters).
#include <string>
#include <vector>

namespace qx {

// Checks a proposed password against the rules of the user's group, as the
// host sends them: seven comma-separated values (minimum length, letter,
// mixed case (two flags), digit, special character, no reuse) and the earlier
// passwords one per line. Raises qx::Error with the first broken rule's
// message, translated; malformed rule values raise their conversion message.
void CheckPasswordRules(const std::string& password, const std::string& rulesValues, const std::string& pastPasswords);

// The items of a comma list as the host writes it: blanks also separate
// items, a quoted item runs to its closing quote ("" inside stands for one
// quote), a comma at the very end adds an empty item.
std::vector<std::string> SplitCommaText(const std::string& text);

// The lines of a text split at CR, LF or CR LF; a final line break adds no line.
std::vector<std::string> SplitLines(const std::string& text);

// Character classes of passwords, for the host code page's repertoire.
bool IsPasswordLetter(char32_t c);
bool IsPasswordUpper(char32_t c);
bool IsPasswordLower(char32_t c);
bool IsPasswordSpecial(char32_t c);

} // namespace qx
