/*
 * Exercises the logic of the password change form without a GUI: a scripted view stands in for the
 * dialog, and a test host takes the request. A test presets the form's public fields, fills the
 * view's boxes and calls the handler of the Change or Close button, then reads back messages, box
 * contents, focus and result. The first tests end at the local checks or at Close; those of the
 * fixture go on to the host and look at the recorded POST requests. ScopedUI collects the message
 * boxes and lets a test run code while the form waits for the host.
 */
#include "auth/password_change.h"
#include "common/password.h"
#include "protocol/http_client.h"
#include "support/host_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;
using test::ScopedUI;

namespace {

// A view that holds what the dialog would show.
class ScriptedView : public PasswordChangeView {
public:
    // Indexed by the numeric value of PasswordBox, so kOld, kNew and kConfirm below must keep to
    // the order of its enumerators.
    std::string boxes[3];
    int focused = -1;
    bool changeEnabled = true;
    std::vector<ModalResult> ended;
    PasswordChangeTexts texts;
    int textsSet = 0;
    // Starts as neither of the two notes the tests expect, so a form that did not set it would be
    // noticed.
    std::string caseNote = "unset";
    std::vector<std::string> rulesLines;
    std::function<void()> duringSend; // runs when the dialog disables its button

    void SetFixedTexts(const PasswordChangeTexts& t) override
    {
        texts = t;
        ++textsSet;
    }
    void SetCaseNote(const std::string& text) override { caseNote = text; }
    void SetRulesLines(const std::vector<std::string>& lines) override { rulesLines = lines; }
    std::string BoxText(PasswordBox box) override { return boxes[static_cast<int>(box)]; }
    void SetBoxText(PasswordBox box, const std::string& text) override { boxes[static_cast<int>(box)] = text; }
    void FocusBox(PasswordBox box) override { focused = static_cast<int>(box); }
    void SetChangeEnabled(bool enabled) override { changeEnabled = enabled; }
    void EndModal(ModalResult result) override { ended.push_back(result); }
};

constexpr int kOld = 0, kNew = 1, kConfirm = 2, kNoFocus = -1;

} // namespace

// The rows go through the local checks from the old password to the group rules. Rows with two
// faults pin parts of the order: with all boxes empty the old password is named, and "a b" under a
// minimum length of 20 is reported for its space.
TEST(TFormPasswordChg, ChecksInOrderWithTheirFieldActions)
{
    struct Case {
        // Governs how the typed old password is compared: "SECRET" passes for "Secret" when false
        // and is refused when true.
        bool caseSensitive;
        // Rules hold seven comma-separated values: minimum length, letter, two mixed-case flags,
        // digit, special character, and no earlier password. The row with six values ends in an
        // index error, because the seventh is read at index 6.
        std::string rules, oldTyped, newTyped, confirm;
        // A broken rule gets a closing period here that the exception text of CheckPasswordRules
        // lacks; the error about an unreadable rule list is shown without one.
        std::string message;  // as shown
        // Just the text at fault is cleared: a wrong old password empties the old box, a mismatch
        // the confirmation, and a refused new password both new boxes, so the old one need not be
        // typed again.
        std::string after[3]; // the boxes afterwards
        int focus;
    } cases[] = {
        {false, "0,0,0,0,0,0,0", "", "", "", "Must enter the OLD password.", {"", "", ""}, kOld},
        {false, "0,0,0,0,0,0,0", "", "new1", "new1", "Must enter the OLD password.", {"", "new1", "new1"}, kOld},
        {false, "0,0,0,0,0,0,0", "wrong", "new1", "new1", "OLD password is incorrect.", {"", "new1", "new1"}, kOld},
        {true, "0,0,0,0,0,0,0", "SECRET", "new1", "new1", "OLD password is incorrect.", {"", "new1", "new1"}, kOld},
        // Old password in another case passes when case does not count.
        {false, "0,0,0,0,0,0,0", "SECRET", "", "x", "Please enter your NEW password.", {"SECRET", "", "x"}, kNew},
        {true, "0,0,0,0,0,0,0", "Secret", "", "x", "Please enter your NEW password.", {"Secret", "", "x"}, kNew},
        {false,
         "0,0,0,0,0,0,0",
         "Secret",
         "new1",
         "",
         "Please enter the NEW password again to confirm.",
         {"Secret", "new1", ""},
         kConfirm},
        {false,
         "0,0,0,0,0,0,0",
         "Secret",
         "new1",
         "NEW1",
         "Confirmation password does not match the NEW password.",
         {"Secret", "new1", ""},
         kConfirm},
        {false,
         "0,0,0,0,0,0,0",
         "Secret",
         "SECRET",
         "SECRET",
         "Your NEW password cannot be the same as your OLD password.",
         {"Secret", "", ""},
         kNew},
        {false,
         "0,0,0,0,0,0,0",
         "Secret",
         "Secret",
         "Secret",
         "Your NEW password cannot be the same as your OLD password.",
         {"Secret", "", ""},
         kNew},
        {false, "0,0,0,0,0,0,0", "Secret", "a b", "a b", "Password cannot contain spaces.", {"Secret", "", ""}, kNew},
        // Spaces are reported before a broken group rule.
        {false, "20,1,1,1,1,1,1", "Secret", "a b", "a b", "Password cannot contain spaces.", {"Secret", "", ""}, kNew},
        {true,
         "0,0,0,0,0,0,0",
         "Secret",
         "JDOE",
         "JDOE",
         "Password cannot be the same as your Login ID.",
         {"Secret", "", ""},
         kNew},
        {false,
         "0,0,0,0,0,0,0",
         "Secret",
         "Пароль1",
         "Пароль1",
         "Password contains characters that the host cannot store.",
         {"Secret", "", ""},
         kNew},
        {false,
         "8,0,0,0,0,0,0",
         "Secret",
         "short",
         "short",
         "Password length must be at least 8 characters.",
         {"Secret", "", ""},
         kNew},
        {false,
         "0,0,0,0,0,0,1",
         "Secret",
         "OLDER1",
         "OLDER1",
         "This password has already been used.",
         {"Secret", "", ""},
         kNew},
        {false,
         "8,1,1,1,1,1",
         "Secret",
         "whatever",
         "whatever",
         "List index out of bounds (6)",
         {"Secret", "", ""},
         kNew},
    };
    for (const auto& c : cases) {
        ScopedUI ui;
        ScriptedView view;
        TFormPasswordChg form(view);
        form.HostURL = "https://127.0.0.1:1/ovwebsvc/"; // never reached: every case fails a check
        form.Scribe = "jdoe";
        form.LoginID = "jdoe";
        form.OldPassword = "Secret";
        form.PWRulesValues = c.rules;
        form.PastPWList = "older1\r\nolder2";
        form.CaseSensitive = c.caseSensitive;
        form.FormShow();
        view.boxes[kOld] = c.oldTyped;
        view.boxes[kNew] = c.newTyped;
        view.boxes[kConfirm] = c.confirm;
        form.BitBtnOKClick();
        const std::string label = c.message;
        // Must be an ASSERT: the next lines read boxes[0], which does not exist if no message was
        // shown.
        ASSERT_EQ(ui->boxes.size(), 1u) << label;
        EXPECT_EQ(ui->boxes[0].text, c.message);
        EXPECT_EQ(ui->boxes[0].title, "Orvalis: Login") << label;
        EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error) << label;
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(view.boxes[b], c.after[b]) << label << " box " << b;
        EXPECT_EQ(view.focused, c.focus) << label;
        EXPECT_TRUE(view.changeEnabled) << label;
        EXPECT_TRUE(view.ended.empty()) << label;
        EXPECT_EQ(form.Result(), ModalResult::None) << label;
    }
}

TEST(TFormPasswordChg, ShowSetsTheCaseNoteAndRulesAndTranslatesOnce)
{
    ScriptedView view;
    TFormPasswordChg form(view);
    // Mixed line breaks: CR LF and a lone LF both end a line, and no stray CR may remain.
    form.PWRulesText = "At least 8 characters\r\nOne digit\nOne letter";
    form.CaseSensitive = true;
    form.FormShow();
    EXPECT_EQ(view.caseNote, "(case sensitive)");
    EXPECT_EQ(view.rulesLines, (std::vector<std::string>{"At least 8 characters", "One digit", "One letter"}));
    EXPECT_EQ(view.texts.caption, "Change Password");
    EXPECT_EQ(view.texts.heading1, "Your password has either expired or needs to be changed");
    EXPECT_EQ(view.texts.heading2, "Password Rules for your User Group:");
    EXPECT_EQ(view.texts.oldLabel, "OLD password:");
    EXPECT_EQ(view.texts.newLabel, "NEW password:");
    EXPECT_EQ(view.texts.confirmLabel, "Confirm NEW password:");
    EXPECT_EQ(view.texts.changeButton, "Change Password");
    EXPECT_EQ(view.texts.closeButton, "Close");
    // The second show updates the case note but leaves the fixed texts alone, hence the count of 1
    // below.
    form.CaseSensitive = false;
    form.FormShow();
    EXPECT_EQ(view.caseNote, "");
    EXPECT_EQ(view.textsSet, 1);
}

TEST(TFormPasswordChg, CloseSendsNothingAndReturnsCancel)
{
    ScopedUI ui;
    ScriptedView view;
    TFormPasswordChg form(view);
    form.BitBtnCancelClick();
    EXPECT_EQ(view.ended, std::vector<ModalResult>{ModalResult::Cancel});
    EXPECT_EQ(form.Result(), ModalResult::Cancel);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_TRUE(form.NewPassword().empty());
}

namespace {

// Adds a running host with one user whose stored password is "Secret". Tests call Start first,
// since it launches the host and fills the form; view is declared before form because form's
// initialiser takes it.
class PasswordChangeHostTest : public test::HostTest {
protected:
    // Extra sections steer the host's answer to a request, for example an Error or a Delay for
    // ChangePassword.
    void Start(const std::string& extra = "")
    {
        StartHost("[User jdoe 9900]\r\nPassword=Secret\r\nUserID=JDOE\r\nSerialNo=1234\r\n" + extra);
        form.HostURL = ServiceURL();
        form.Scribe = "JDOE";
        form.LoginID = "jdoe";
        form.OldPassword = "Secret";
        // "Pa55word!" satisfies these rules: 9 characters, a letter, a digit, the special "!", and
        // not the earlier "Older1!x".
        form.PWRulesValues = "8,1,0,0,1,1,1";
        form.PastPWList = "Older1!x";
        form.FormShow();
    }
    void Type(const std::string& oldTyped, const std::string& newTyped)
    {
        view.boxes[kOld] = oldTyped;
        view.boxes[kNew] = newTyped;
        view.boxes[kConfirm] = newTyped;
    }
    std::vector<devhost::RecordedRequest> Posts() const
    {
        std::vector<devhost::RecordedRequest> posts;
        for (auto& r : host->Requests())
            if (r.method == "POST")
                posts.push_back(r);
        return posts;
    }
    // The document the host must receive: the cleared request of the vectors
    // with the request name, scribe and password filled in, and the host
    // address that the request client adds.
    std::string ExpectedDocument(const std::string& scribe, const std::string& hexPassword) const
    {
        std::string doc = test::ReadFile(test::VectorsDir() + "/xml/request-cleared-login.xml");
        const std::string request = "<request>Login</request>";
        doc.replace(doc.find(request), request.size(), "<request>ChangePassword</request>");
        const std::string errstr = "<errstr></errstr>\r\n";
        // Position and CR LF matter, because the tests compare the whole request body byte for
        // byte.
        doc.insert(doc.find(errstr) + errstr.size(),
                   "<scribe>" + scribe + "</scribe>\r\n<password>" + hexPassword + "</password>\r\n");
        const std::string filecrc = "<filecrc>0</filecrc>\r\n";
        doc.insert(doc.find(filecrc) + filecrc.size(), "<hosturl>" + ServiceURL() + "</hosturl>\r\n");
        return doc;
    }

    ScopedUI ui;
    ScriptedView view;
    TFormPasswordChg form{view};
};

} // namespace

TEST_F(PasswordChangeHostTest, ChangeSendsTheExactDocumentThanksAndEndsWithOk)
{
    Start();
    Type("SECRET", "Pa55word!");
    form.BitBtnOKClick();
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    // HexEncode(ScrambleText("Pa55word!")) from the vectors.
    EXPECT_EQ(posts[0].body, ExpectedDocument("JDOE", "DDE8ABA6E1E3A3DFBB"));
    EXPECT_EQ(posts[0].body.find("Secret"), std::string::npos);
    // The search is case-sensitive: "JDOE" travels as the scribe, while the login ID "jdoe" must
    // not appear.
    EXPECT_EQ(posts[0].body.find("jdoe"), std::string::npos);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Plain);
    EXPECT_EQ(ui->boxes[0].title, "Orvalis: Login");
    EXPECT_EQ(ui->boxes[0].text, "Thank you for changing your password");
    EXPECT_EQ(view.ended, std::vector<ModalResult>{ModalResult::Ok});
    EXPECT_EQ(form.NewPassword(), "Pa55word!");
    EXPECT_TRUE(view.changeEnabled);
}

TEST_F(PasswordChangeHostTest, ANonAsciiPasswordTravelsInTheHostCodePage)
{
    Start();
    // "Müller-é" has no digit and "-" does not count as special, so those rules are off. Its 8
    // characters become 16 hex digits, one byte each, where UTF-8 would need 10 bytes.
    form.PWRulesValues = "8,1,0,0,0,0,0";
    Type("Secret", "Müller-é");
    form.BitBtnOKClick();
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, ExpectedDocument("JDOE", "C075F2FFF3FEFC52"));
    EXPECT_EQ(form.Result(), ModalResult::Ok);
}

TEST_F(PasswordChangeHostTest, HostErrorKeepsTheDialogAndTheTypedPasswords)
{
    Start("[Request ChangePassword]\r\nError=Password history check failed\r\n");
    Type("Secret", "Pa55word!");
    form.BitBtnOKClick();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error);
    EXPECT_EQ(ui->boxes[0].text, "Password history check failed.");
    EXPECT_TRUE(view.ended.empty());
    EXPECT_EQ(view.boxes[kOld], "Secret");
    EXPECT_EQ(view.boxes[kNew], "Pa55word!");
    EXPECT_EQ(view.boxes[kConfirm], "Pa55word!");
    EXPECT_TRUE(view.changeEnabled);
    EXPECT_TRUE(form.NewPassword().empty());
    // Pressing again tries again.
    form.BitBtnOKClick();
    // A second request shows that the failed one left the form ready to send again.
    EXPECT_EQ(Posts().size(), 2u);
}

TEST_F(PasswordChangeHostTest, AnUnreachableHostIsAnErrorAndNothingIsLost)
{
    Start();
    // Stopped after Start, so the form holds an address that did exist but no longer answers.
    host->Stop();
    Type("Secret", "Pa55word!");
    form.BitBtnOKClick();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error);
    EXPECT_FALSE(ui->boxes[0].text.empty());
    // Whatever the network error says, it must not repeat the typed password.
    EXPECT_EQ(ui->boxes[0].text.find("Pa55word"), std::string::npos);
    EXPECT_TRUE(view.ended.empty());
    EXPECT_EQ(view.boxes[kNew], "Pa55word!");
}

TEST_F(PasswordChangeHostTest, HandlersDuringTheExchangeNeitherResendNorCloseEarly)
{
    Start("[Request ChangePassword]\r\nDelay=1\r\n");
    Type("Secret", "Pa55word!");
    int reentered = 0;
    ui->onProcessEvents = [&] {
        // The counter rises before the nested click, so an event round inside that click would not
        // click again.
        if (reentered++ == 0) {
            // The click below calls the handler directly and so bypasses the disabled button; the
            // form itself must refuse to send twice.
            EXPECT_FALSE(view.changeEnabled);
            form.BitBtnOKClick(); // Enter pressed again
        }
    };
    form.BitBtnOKClick();
    // Without this the test would pass even if events were not processed during the exchange.
    EXPECT_GT(reentered, 0);
    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_EQ(view.ended, std::vector<ModalResult>{ModalResult::Ok});
}

TEST_F(PasswordChangeHostTest, CloseDuringTheExchangeStopsItAndEndsWithCancel)
{
    Start("[Request ChangePassword]\r\nDelay=5\r\n");
    Type("Secret", "Pa55word!");
    bool closed = false;
    ui->onProcessEvents = [&] {
        if (!closed) {
            closed = true;
            // Close just asks for the stop here; EndModal follows once BitBtnOKClick has left the
            // exchange.
            form.BitBtnCancelClick();
            EXPECT_TRUE(view.ended.empty()); // not while the exchange runs
        }
    };
    const auto start = std::chrono::steady_clock::now();
    form.BitBtnOKClick();
    // The host would answer after 5 seconds, so returning in under 4 proves that the exchange was
    // broken off, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(view.ended, std::vector<ModalResult>{ModalResult::Cancel});
    EXPECT_TRUE(ui->boxes.empty()); // the stop the user asked for is no error
    // The stop request is taken back with the exchange, so that it does not carry over to a later
    // one.
    EXPECT_FALSE(ui->interrupt);
    EXPECT_TRUE(form.NewPassword().empty());
}

TEST_F(PasswordChangeHostTest, TheHostAcceptsTheNewPasswordAfterwards)
{
    Start();
    const std::string folder = dir / "branding";
    // A separate request with the new password is refused before the change and accepted after it,
    // so the host really stored it.
    EXPECT_EQ(test::ErrorOf([&] { GetMtsoBranding(ServiceURL(), "jdoe", "Pa55word!", "9900", folder); }),
              "INVALID PASSWORD");
    Type("Secret", "Pa55word!");
    form.BitBtnOKClick();
    ASSERT_EQ(form.Result(), ModalResult::Ok);
    EXPECT_EQ(test::ErrorOf([&] { GetMtsoBranding(ServiceURL(), "jdoe", "Pa55word!", "9900", folder); }), "(no error)");
}

TEST_F(PasswordChangeHostTest, AnUnknownScribeIsRefusedByTheHost)
{
    Start();
    // The scribe is not checked locally; the host looks it up, and its refusal leaves the dialog
    // open with result None.
    form.Scribe = "nobody";
    Type("Secret", "Pa55word!");
    form.BitBtnOKClick();
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Unknown user.");
    EXPECT_EQ(form.Result(), ModalResult::None);
}
