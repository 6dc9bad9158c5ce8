/*
 * Runs the password change dialog with real Qt widgets against a test host, by mouse and keyboard.
 * Data reaches the dialog through its logic object before it is shown; the tests then click and
 * type, and read the outcome from the widgets, the collected message boxes and the number of POST
 * requests. Two tests run the dialog modally and act from an OnModal callback, since the call
 * returns only after the dialog has ended.
 */
#include "auth/qt/password_change_dialog.h"
#include "common/catalogues.h"
#include "common/translation.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace qx;
using namespace qx::test;
using qx::qt::PasswordChangeDialog;

namespace {

// Each test starts with a host that knows the old password and an input it may change before
// handing it to the dialog.
class PasswordDialogTest : public HostTest {
protected:
    void SetUp() override
    {
        StartHost("[User jdoe 9900]\r\nPassword=Secret\r\nUserID=JDOE\r\n");
        input.HostURL = ServiceURL();
        input.Scribe = "JDOE";
        input.LoginID = "jdoe";
        input.OldPassword = "Secret";
        input.PWRulesText = "At least 8 characters\r\nAt least one digit";
        // At least 8 characters, a letter and a digit; mixed case, special characters and earlier
        // passwords are not checked.
        input.PWRulesValues = "8,1,0,0,1,0,0";
        input.CaseSensitive = true;
    }
    int Posts() const
    {
        int n = 0;
        // The comparison adds 1 for a POST and 0 for another method.
        for (auto& r : host->Requests())
            n += r.method == "POST";
        return n;
    }
    // Looks a box up by its object name, so renaming a widget in the dialog breaks these tests.
    static QLineEdit* Box(QWidget* d, const char* name) { return Find<QLineEdit>(d, name); }

    ScopedUI ui;
    PasswordChangeInput input;
};

} // namespace

TEST_F(PasswordDialogTest, ControlsTextsAndKeyboardOrder)
{
    PasswordChangeDialog dialog;
    dialog.Logic().Assign(input);
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
    EXPECT_GE(dialog.width(), 510); // the designed size, or larger where the texts need it
    EXPECT_GE(dialog.height(), 314);
    EXPECT_EQ(dialog.windowTitle(), "Change Password");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelHeading1")->text(),
              "Your password has either expired or needs to be changed");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelHeading2")->text(), "Password Rules for your User Group:");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelCaseSensitive")->text(), "(case sensitive)");
    // The CR LF of the input comes back as a single line feed from the text widget.
    EXPECT_EQ(Find<QPlainTextEdit>(&dialog, "MemoPWRules")->toPlainText(), "At least 8 characters\nAt least one digit");
    EXPECT_TRUE(Find<QPlainTextEdit>(&dialog, "MemoPWRules")->isReadOnly());
    EXPECT_EQ(Find<QPushButton>(&dialog, "BitBtnOK")->text(), "Change Password");
    EXPECT_EQ(Find<QPushButton>(&dialog, "BitBtnCancel")->text(), "Close");
    struct Field {
        // Ties a caption to its box by object name; the loop checks that the label is the box's
        // buddy, that typing is masked, and that HeardName reports the caption for the box.
        const char *label, *box, *caption;
    } fields[] = {{"LabelOldPW", "MaskEditOld", "OLD password:"},
                  {"LabelNewPW", "MaskEditNew", "NEW password:"},
                  {"LabelConfirmPW", "MaskEditConfirm", "Confirm NEW password:"}};
    for (const auto& f : fields) {
        auto* label = Find<QLabel>(&dialog, f.label);
        EXPECT_EQ(label->text(), f.caption);
        EXPECT_EQ(label->buddy(), Box(&dialog, f.box));
        EXPECT_EQ(Box(&dialog, f.box)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(HeardName(Box(&dialog, f.box)), f.caption);
    }
    // Tab order: old, new, confirm, Close, Change Password, and round again.
    Box(&dialog, "MaskEditOld")->setFocus();
    // Focus arrives through the event loop, so wait for it before the first Tab.
    ASSERT_TRUE(WaitUntil([&] { return Focused() == Box(&dialog, "MaskEditOld"); }));
    const char* order[] = {"MaskEditNew", "MaskEditConfirm", "BitBtnCancel", "BitBtnOK", "MaskEditOld"};
    for (const char* name : order) {
        // The key goes to whichever widget has the focus, so the loop follows the chain itself and
        // a wrong stop shows up at that step.
        PressKey(Focused(), Qt::Key_Tab);
        EXPECT_EQ(Focused() ? Focused()->objectName() : QString(), name);
    }
}

TEST_F(PasswordDialogTest, FieldActionsThroughTheRealWidgets)
{
    // Lets "SECRET" pass as the old password further down.
    input.CaseSensitive = false;
    PasswordChangeDialog dialog;
    dialog.Logic().Assign(input);
    dialog.show();
    dialog.activateWindow();
    // Focus checks need an active window, not just a visible one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelCaseSensitive")->text(), "");
    auto* ok = Find<QPushButton>(&dialog, "BitBtnOK");

    // Everything empty: the old password box is named and focused.
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Must enter the OLD password.");
    EXPECT_EQ(Focused(), Box(&dialog, "MaskEditOld"));

    // A wrong old password is cleared.
    TypeInto(Box(&dialog, "MaskEditOld"), "wrong");
    TypeInto(Box(&dialog, "MaskEditNew"), "abcdefg1");
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(ui->boxes.back().text, "OLD password is incorrect.");
    EXPECT_EQ(Box(&dialog, "MaskEditOld")->text(), "");
    EXPECT_EQ(Box(&dialog, "MaskEditNew")->text(), "abcdefg1");
    EXPECT_EQ(Focused(), Box(&dialog, "MaskEditOld"));

    // A broken group rule clears both new boxes; Enter presses Change Password.
    TypeInto(Box(&dialog, "MaskEditOld"), "SECRET");
    // Still holds "abcdefg1" from the step before, because a wrong old password leaves the new one
    // in place.
    Box(&dialog, "MaskEditNew")->clear();
    // Six characters with a letter and a digit, so the length is the one rule broken.
    TypeInto(Box(&dialog, "MaskEditNew"), "short1");
    TypeInto(Box(&dialog, "MaskEditConfirm"), "short1");
    PressKey(Box(&dialog, "MaskEditConfirm"), Qt::Key_Return);
    EXPECT_EQ(ui->boxes.back().text, "Password length must be at least 8 characters.");
    EXPECT_EQ(Box(&dialog, "MaskEditNew")->text(), "");
    EXPECT_EQ(Box(&dialog, "MaskEditConfirm")->text(), "");
    EXPECT_EQ(Box(&dialog, "MaskEditOld")->text(), "SECRET");
    EXPECT_EQ(Focused(), Box(&dialog, "MaskEditNew"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(Posts(), 0);
}

TEST_F(PasswordDialogTest, EscapeAndCloseEndWithCancelAndSendNothing)
{
    for (bool escape : {true, false}) {
        PasswordChangeDialog dialog;
        dialog.Logic().Assign(input);
        // Set up before exec, which blocks until the dialog ends; the callback does the user's
        // part meanwhile.
        OnModal on([&](QWidget* w) {
            TypeInto(Box(w, "MaskEditOld"), "Secret");
            if (escape)
                PressKey(Box(w, "MaskEditOld"), Qt::Key_Escape);
            else
                QTest::mouseClick(Find<QPushButton>(w, "BitBtnCancel"), Qt::LeftButton);
        });
        // The dialog closes with 2, not with the 0 of QDialog::Rejected, on both ways out.
        EXPECT_EQ(dialog.exec(), 2);
        EXPECT_TRUE(on.Seen());
        EXPECT_EQ(dialog.Logic().Result(), ModalResult::Cancel);
    }
    EXPECT_EQ(Posts(), 0);
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(PasswordDialogTest, ASuccessfulChangeEndsWithOkAfterTheThanks)
{
    OnModal on([&](QWidget* w) {
        TypeInto(Box(w, "MaskEditOld"), "Secret");
        TypeInto(Box(w, "MaskEditNew"), "Pa55word!");
        TypeInto(Box(w, "MaskEditConfirm"), "Pa55word!");
        QTest::mouseClick(Find<QPushButton>(w, "BitBtnOK"), Qt::LeftButton);
    });
    std::string newPassword;
    // Builds and runs the dialog in one call; the new password comes back through the pointer
    // after the host accepted it.
    EXPECT_EQ(qt::RunPasswordChangeDialog(nullptr, input, &newPassword), ModalResult::Ok);
    EXPECT_TRUE(on.Seen());
    EXPECT_EQ(newPassword, "Pa55word!");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Thank you for changing your password");
    EXPECT_EQ(Posts(), 1);
}

TEST_F(PasswordDialogTest, AHostErrorKeepsTheDialogOpenWithTheTypedPasswords)
{
    host->Stop();
    StartHost("[User jdoe 9900]\r\nPassword=Secret\r\n[Request ChangePassword]\r\nError=Host is read-only\r\n");
    // The replacement host may listen elsewhere, so its address is read again.
    input.HostURL = ServiceURL();
    PasswordChangeDialog dialog;
    dialog.Logic().Assign(input);
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
    TypeInto(Box(&dialog, "MaskEditOld"), "Secret");
    TypeInto(Box(&dialog, "MaskEditNew"), "Pa55word!");
    TypeInto(Box(&dialog, "MaskEditConfirm"), "Pa55word!");
    QTest::mouseClick(Find<QPushButton>(&dialog, "BitBtnOK"), Qt::LeftButton);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Host is read-only.");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(Box(&dialog, "MaskEditOld")->text(), "Secret");
    EXPECT_EQ(Box(&dialog, "MaskEditNew")->text(), "Pa55word!");
    EXPECT_EQ(Box(&dialog, "MaskEditConfirm")->text(), "Pa55word!");
    EXPECT_TRUE(Find<QPushButton>(&dialog, "BitBtnOK")->isEnabled());
}

TEST_F(PasswordDialogTest, GermanTextsButDataUntouched)
{
    // Catalogue and language come first, because the dialog is expected to show German from its
    // first appearance.
    LoadBuiltInCatalogues();
    SetLanguage("de");
    input.PWRulesText = "Change Password"; // a data value that happens to be a known text
    PasswordChangeDialog dialog;
    dialog.Logic().Assign(input);
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
    EXPECT_EQ(dialog.windowTitle(), "Kennwort ändern");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelOldPW")->text(), "ALTES Kennwort:");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelCaseSensitive")->text(), "(Groß-/Kleinschreibung beachten)");
    // Passed through untranslated, although the same words as the window title became "Kennwort
    // ändern".
    EXPECT_EQ(Find<QPlainTextEdit>(&dialog, "MemoPWRules")->toPlainText(), "Change Password");
    QTest::mouseClick(Find<QPushButton>(&dialog, "BitBtnOK"), Qt::LeftButton);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Das ALTE Kennwort muss eingegeben werden.");
    // SetLanguage is not tied to this dialog or fixture; without the reset, later tests in the
    // process would get German texts.
    SetLanguage("C");
}
