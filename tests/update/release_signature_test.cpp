// The signed content list: what is signed, what verifies, what is refused.
#include "platform/error.h"
#include "support/test_support.h"
#include "update/fetch/release_signature.h"

#include <gtest/gtest.h>

namespace qx::update {
namespace {

class ReleaseSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The returned value is the public key. The signing half is found again through the same
        // path, which the tests hand to SignatureLine.
        oldKey = GenerateKeyPair(dir / "old");
        newKey = GenerateKeyPair(dir / "new");
        list.version = "5.60";
        list.build = "2306";
        list.published = 1765764567123;
        list.listSha256 = Sha256Hex("the manifest");
        // One name contains blanks. In a file line the name comes last, after size and hash, so it
        // can run to the end of the line.
        list.files = {{"a.dat", 5, Sha256Hex("a.dat")}, {"name with blanks.txt", 3, Sha256Hex("abc")}};
        // The body is the signed part alone. Each test adds the signature lines it needs.
        body = FormatReleaseBody(list);
    }
    test::TempDir dir;
    PublicKey oldKey, newKey;
    ReleaseList list;
    std::string body;
};

TEST_F(ReleaseSignatureTest, ReadsBackWhatWasWrittenAndVerifiesOnlyWithTheSigningKeys)
{
    const std::string text = body + SignatureLine(body, dir / "old");
    const ParsedReleaseList parsed = ParseReleaseList(text);
    EXPECT_EQ(parsed.body, body);
    // Writing the parsed list again must give the same bytes, since the signature covers the bytes
    // and not the meaning.
    EXPECT_EQ(FormatReleaseBody(parsed.list), body);
    // Names are found whatever their case, and an unknown name gives a null pointer. The check is
    // fatal because the next line uses the result.
    ASSERT_NE(parsed.list.Find("NAME WITH BLANKS.TXT"), nullptr);
    EXPECT_EQ(parsed.list.Find("NAME WITH BLANKS.TXT")->sha256, Sha256Hex("abc"));
    EXPECT_EQ(parsed.list.Find("missing"), nullptr);

    // In the case with both keys the one that does not match comes first, so the search has to go
    // on past a failed key. An empty list of keys verifies nothing.
    const struct {
        const char* name;
        std::vector<const PublicKey*> trusted;
        bool verifies;
    } cases[] = {{"the signing key", {&oldKey}, true},
                 {"another key", {&newKey}, false},
                 {"both keys", {&newKey, &oldKey}, true},
                 {"no key", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PublicKey> trusted;
        for (const auto* k : c.trusted)
            trusted.push_back(*k);
        EXPECT_EQ(SignedByOneOf(parsed, trusted), c.verifies);
    }
    // Two signatures (a key rotation): either key alone verifies.
    const ParsedReleaseList both =
        ParseReleaseList(body + SignatureLine(body, dir / "old") + SignatureLine(body, dir / "new"));
    EXPECT_TRUE(SignedByOneOf(both, {newKey}));
    EXPECT_TRUE(SignedByOneOf(both, {oldKey}));
}

TEST_F(ReleaseSignatureTest, AnyChangedByteOfTheSignedPartBreaksTheSignature)
{
    // Made once from the unchanged body and then put behind each altered copy.
    const std::string signature = SignatureLine(body, dir / "old");
    int checked = 0;
    for (std::size_t at = 0; at < body.size(); ++at) {
        std::string changed = body;
        const char c = changed[at];
        if (c == '\n' || c == ' ')
            continue; // the layout itself, refused by the parser or not
        // The replacement differs from the old byte in each case: 0 becomes 1, a becomes b,
        // anything else becomes 0. A hash digit stays a hash digit, so such a list still parses
        // and the signature has to catch the change.
        changed[at] = c == '0' ? '1' : (c == 'a' ? 'b' : '0');
        try {
            EXPECT_FALSE(SignedByOneOf(ParseReleaseList(changed + signature), {oldKey})) << "byte " << at;
            ++checked;
        } catch (const Error&) {
            // Either outcome counts: the parser refuses the text, or the list parses and does not
            // verify.
            ++checked; // no longer a list at all
        }
    }
    // The three SHA-256 hashes account for 192 characters, so passing 200 means that bytes outside
    // the hashes were tried as well.
    EXPECT_GT(checked, 200);
}

TEST_F(ReleaseSignatureTest, MalformedListsAreRefusedNamingTheLine)
{
    // This signature belongs to the unaltered body. The parser is given no keys, so the cases
    // below must be refused for their form, before any question of who signed them.
    const std::string sig = SignatureLine(body, dir / "old");
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"", "empty"},
        {"qxrelease 2\n" + body.substr(body.find('\n') + 1) + sig, "format"},
        {body, "no signature"},
        {body + sig + "file 1 " + Sha256Hex("x") + " late.dat\n", "after the signature"},
        {body + "version 5.61\n" + sig, "twice"},
        {body + "file 1 " + Sha256Hex("x") + " a.dat\n" + sig, "listed twice"},
        {body + "file x " + Sha256Hex("x") + " b.dat\n" + sig, "size"},
        {body + "file 1 ABC b.dat\n" + sig, "short hash"},
        {body + "colour blue\n" + sig, "unknown word"},
        {body + "file 1 " + Sha256Hex("x") + " tab\tname\n" + sig, "control character"},
        {body.substr(0, body.size() - 1), "unfinished last line"},
        {"qxrelease 1\nversion 5.60\nbuild 1\npublished 1\n" + sig, "no list hash"},
    };
    // The reason is a label for the test output and is not compared with the message. What is
    // required is the Format kind and a line number in the text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            ParseReleaseList(c.text);
            // Reached when the parser did not throw, which is the failure this test looks for.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::Format);
            EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
        }
    }
}

TEST_F(ReleaseSignatureTest, PublicKeysAreReadOnlyInTheirOneLineForm)
{
    // Commas and semicolons both separate keys, and a separator at the end does not add an empty
    // one.
    EXPECT_EQ(ParsePublicKeys(oldKey.Text() + ", " + newKey.Text() + ";").size(), 2u);
    EXPECT_TRUE(ParsePublicKeys("  ").empty());
    const std::string good = oldKey.Text();
    // The first 8 characters are the prefix ed25519: with its colon. The bad forms lack it, carry
    // another one, are four characters too short or too long, or keep the right length with !!!!
    // in place of the first four characters of the key.
    for (const std::string& bad : {good.substr(8), "ed448:" + good.substr(8), good.substr(0, good.size() - 4),
                                   good + "AAAA", "ed25519:!!!!" + good.substr(12)}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParsePublicKey(bad), Error);
    }
}

} // namespace
} // namespace qx::update
