/*
 * Checks message lookup in compiled gettext catalogues. CompilePo turns .po text into .mo bytes
 * with msgfmt, AddCatalogue files them under a language and a domain, and SetLanguage picks the
 * language that Translate uses. Where no translation is found, Translate hands back the English
 * text. Catalogues and language outlive a single test, so the fixture clears the catalogues before
 * each one and resets both afterwards.
 */
#include "common/catalogues.h"
#include "common/translation.h"
#include "support/test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace qx {
namespace {

using test::TempDir;

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // A null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        // The old text is copied, because the pointer from getenv may not survive the setenv or
        // unsetenv below.
        if (had_)
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::string old_;
    // Tells a variable that was unset from one that was empty, so the destructor restores the
    // right state.
    bool had_;
};

// Compiles a .po text with msgfmt, as the build does.
std::string CompilePo(const TempDir& dir, const std::string& po)
{
    test::WriteFile(dir / "in.po", po);
    const std::string cmd = "msgfmt -o '" + (dir / "out.mo") + "' '" + (dir / "in.po") + "'";
    // Needs msgfmt on the search path; a failed run is reported here, before the result is read.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return test::ReadFile(dir / "out.mo");
}

// The entry with the empty msgid is the gettext header, which states the character set.
// "Untranslated" has an empty msgstr on purpose, to test the fallback.
const char* const kPo = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Next"
msgstr "Weiter"

msgid "Invalid password"
msgstr "Ungültiges Kennwort"

msgid "File %s of %s"
msgstr "Datei %s von %s"

msgid "Untranslated"
msgstr ""
)";

class TranslationTest : public ::testing::Test {
protected:
    void SetUp() override { RemoveAllCatalogues(); }
    void TearDown() override
    {
        RemoveAllCatalogues();
        SetLanguage("C");
    }
    TempDir dir;
};

TEST_F(TranslationTest, LooksUpByLanguageAndDomain)
{
    AddCatalogue("de", "Login.MainForm", CompilePo(dir, kPo));
    SetLanguage("de");
    EXPECT_EQ(Translate("Login.MainForm", "Next"), "Weiter");
    EXPECT_EQ(Translate("Login.MainForm", "Invalid password"), "Ungültiges Kennwort");
    // Placeholders come back unfilled; Translate only looks up the text.
    EXPECT_EQ(Translate("Login.MainForm", "File %s of %s"), "Datei %s von %s");
    // Other domains, unknown and empty translations keep the English text.
    EXPECT_EQ(Translate("Login.HostList", "Next"), "Next");
    EXPECT_EQ(Translate("Login.MainForm", "Untranslated"), "Untranslated");
    EXPECT_EQ(Translate("Login.MainForm", "Cancel"), "Cancel");
    SetLanguage("fr");
    EXPECT_EQ(Translate("Login.MainForm", "Next"), "Next");
}

TEST_F(TranslationTest, LanguageCodesInAnyForm)
{
    AddCatalogue("de", "D", CompilePo(dir, kPo));
    struct Case {
        const char* code;
        const char* normal;
        const char* next;
    };
    // The character set and the "@" part are dropped and the country is put in upper case, so
    // "de_at@euro" becomes "de_AT". With no catalogue for de_AT, the lookup falls back to "de". C
    // and POSIX become an empty code, which means no translation.
    for (const Case& c :
         {Case{"De", "de", "Weiter"}, Case{"de_DE.UTF-8", "de_DE", "Weiter"}, Case{"de_at@euro", "de_AT", "Weiter"},
          Case{"C", "", "Next"}, Case{"POSIX", "", "Next"}, Case{"en_US.UTF-8", "en_US", "Next"}}) {
        SetLanguage(c.code);
        EXPECT_EQ(Language(), c.normal) << c.code;
        EXPECT_EQ(Translate("D", "Next"), c.next) << c.code;
    }
}

TEST_F(TranslationTest, EmptyCodeTakesTheUsersLocaleInOrder)
{
    AddCatalogue("de", "D", CompilePo(dir, kPo));
    ScopedEnv language("LANGUAGE", "de:en");
    ScopedEnv all("LC_ALL", "C");
    SetLanguage("");
    EXPECT_EQ(Translate("D", "Next"), "Weiter"); // LANGUAGE first, even on a machine in the C locale
    // Objects are destroyed in reverse order, so this one first restores "de:en" and the earlier
    // one then restores the original value.
    ScopedEnv noLanguage("LANGUAGE", nullptr);
    SetLanguage("");
    // With LANGUAGE gone, LC_ALL decides, and C means English. Once LC_ALL is removed too,
    // LC_MESSAGES takes effect.
    EXPECT_EQ(Translate("D", "Next"), "Next");
    ScopedEnv noAll("LC_ALL", nullptr);
    ScopedEnv messages("LC_MESSAGES", "de_CH.UTF-8");
    SetLanguage("");
    EXPECT_EQ(Language(), "de_CH");
    EXPECT_EQ(Translate("D", "Next"), "Weiter");
}

TEST_F(TranslationTest, ReadsBigEndianCatalogues)
{
    std::string mo = CompilePo(dir, kPo);
    // The header is seven 32-bit words, 28 bytes; reversing each word changes its byte order.
    for (std::size_t i = 0; i + 4 <= 28; i += 4)
        std::swap(mo[i], mo[i + 3]), std::swap(mo[i + 1], mo[i + 2]);
    // The string tables follow the header; swap their words too.
    auto word = [&](std::size_t at) {
        // Reads a word with the high byte first, as it now stands after the swap. The cast to
        // uint8_t keeps bytes above 0x7F from being extended as negative numbers.
        return (std::uint32_t(std::uint8_t(mo[at])) << 24) | (std::uint32_t(std::uint8_t(mo[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(mo[at + 2])) << 8) | std::uint32_t(std::uint8_t(mo[at + 3]));
    };
    // Offset 8 holds the number of strings, and 12 and 16 the positions of the original and
    // translated tables. Each entry is a length and an offset, 8 bytes, so four strings would make
    // a table of 32 bytes. The strings themselves have no byte order and stay as they are.
    const std::uint32_t count = word(8);
    for (std::uint32_t table : {word(12), word(16)})
        for (std::size_t i = table; i < table + count * 8; i += 4)
            std::swap(mo[i], mo[i + 3]), std::swap(mo[i + 1], mo[i + 2]);
    AddCatalogue("de", "D", mo);
    SetLanguage("de");
    EXPECT_EQ(Translate("D", "Next"), "Weiter");
}

TEST_F(TranslationTest, DamagedCataloguesAreRefused)
{
    const std::string mo = CompilePo(dir, kPo);
    EXPECT_EQ(test::ErrorOf([&] { AddCatalogue("de", "D", ""); }), "The message catalogue is damaged");
    EXPECT_EQ(test::ErrorOf([&] { AddCatalogue("de", "D", "not a catalogue at all"); }),
              "The message catalogue is damaged");
    // Here the start of the file is intact and only the end is cut off, so checking the header
    // alone would not reveal the damage.
    EXPECT_EQ(test::ErrorOf([&] { AddCatalogue("de", "D", mo.substr(0, mo.size() - 10)); }),
              "The message catalogue is damaged");
}

TEST_F(TranslationTest, BuiltInCataloguesLoad)
{
    LoadBuiltInCatalogues(); // every catalogue of resources/locale is well formed
    SetLanguage("de");
    // An unknown domain still gives the English text when the real catalogues are loaded.
    EXPECT_EQ(Translate("No.Such.Domain", "Next"), "Next");
}

} // namespace
} // namespace qx
