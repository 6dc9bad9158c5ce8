// The real login window on the offscreen platform: keys typed into the
// widgets, the exchanges against the test host, a stub program as the client.
#include "login/qt/login_window.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "login/qt/installer_launch.h"

#include "common/catalogues.h"
#include "common/password.h"
#include "common/translation.h"
#include "platform/ini_file.h"
#include "platform/processes.h"
#include "protocol/base64.h"
#include "protocol/xml_text.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace qx;
using namespace qx::test;

namespace {

// Runs a LoginWindow against the host that HostTest provides, with a stub program in the client's
// place. Start comes first in each test, because it makes the host, the folders, the settings file
// and the window. PrepareSite then adds an installed site for the tests that launch the client
// without an installer. The stub reports to argsFile, so the tests take the presence of that file
// as proof that the client ran, and its absence as proof that it did not.
class LoginWindowTest : public HostTest {
protected:
    // The extra scenario text is appended right behind the demo user's section. Keys without a
    // section header therefore extend that user, as the expired password test does, while text
    // that begins with a header adds further users or request settings.
    void Start(const std::string& extraScenario = "", LoginServices services = {})
    {
        // The process id keeps test programs that run side by side from sharing a client name:
        // process 4321 uses qxstub4321.exe.
        client = "qxstub" + std::to_string(::getpid()) + ".exe";
        StartHost("[User demo 9900]\nPassword=demo\nSerialNo=9900\nUserID=77\nDoctor=Dr Who\nDoctorOID=oid-1\n"
                  "ClientExe=" +
                  client + "\n" + extraScenario);
        // The runtime folder is open to its owner only, as the XDG rules demand of it, and lies in
        // the test's own folder, away from the real session's.
        runtime = dir / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        env.Set("XDG_RUNTIME_DIR", runtime.c_str());
        // The stub inherits this variable from the test process. It is set directly and not
        // through env, so TearDown has to unset it by hand.
        argsFile = dir / "client-args.txt";
        ::setenv("QX_STUB_ARGS_FILE", argsFile.c_str(), 1);
        // Both folder names keep their trailing slash, because file names are simply appended to
        // them.
        root = dir / "inst/";
        common = root + "COMMON/";
        std::filesystem::create_directories(common);
        // These settings must exist before the window starts, as it fills its fields from them.
        // Selection names the second of the two hosts, which gives list index 1, and the
        // remembered user is demo. No site code is stored, so the tests type one.
        WriteFile(common + "qxlogin.ini",
                  "[Main]\r\nRememberMe=1\r\nUser=demo\r\nNumItems=2\r\nSelection=" + host->BaseURL() +
                      "\r\n[Items]\r\n1=https://other.example\r\n2=" + host->BaseURL() + "\r\n");
        // Code that pumps events through the fake UI then also runs Qt's loop, so timers, key
        // events and repaints go on while it waits.
        ui.fake->onProcessEvents = [] { QCoreApplication::processEvents(); };
        window = std::make_unique<LoginWindow>(std::move(services));
        LoginStartOptions options;
        // The program folder is COMMON; the site folders such as Serialno_9900 are expected beside
        // it, under root.
        options.programFolder = common;
        options.isAdmin = false; // never the administrator's path against real processes
        ASSERT_TRUE(window->Start(options));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        // The window goes first, while the host and the environment it was started with still
        // exist. Left to the member's destructor, it would outlive both.
        window.reset();
        ::unsetenv("QX_STUB_ARGS_FILE");
        env.Restore();
        HostTest::TearDown();
    }
    // Lays out site 9900 as if it had been installed before, with the stub under the client's
    // name, so that a sign-in can go straight to the launch. It needs root and client, which Start
    // sets.
    void PrepareSite()
    {
        const std::string bin = root + "Serialno_9900/bin/";
        std::filesystem::create_directories(bin);
        WriteFile(bin + "version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
        std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", bin + client);
        // The owner gets read, write and execute rights whatever the mode of the built stub, since
        // the launch needs an executable file.
        std::filesystem::permissions(bin + client, std::filesystem::perms::owner_all);
    }
    // Looks a widget up by its object name. A miss is recorded as a failure with that name, but
    // the test goes on and gets the null pointer, so a name must be right before its result is
    // dereferenced.
    template <class T = QWidget>
    T* W(const char* name)
    {
        T* w = Find<T>(window.get(), name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Page 0 holds host, Username and Site Code; page 1 holds the password. This and the helpers
    // below read the widgets anew at each call, so they can be used inside WaitUntil.
    int Page() { return W<QStackedWidget>("PageControl")->currentIndex(); }
    QString Heading() { return W<QLabel>("LabelAuthenType")->text(); }
    QString Details() { return W<QLabel>("LabelAuthenInfo")->text(); }
    QPushButton* Next() { return W<QPushButton>("ButtonNext"); }
    // Enter in the Site Code box, then wait for the password page.
    void ToPasswordPage()
    {
        PressKey(W("EditSiteCode"), Qt::Key_Return);
        // Either outcome ends the wait. A refused user thus fails at once on the next line, with
        // the window's own explanation, instead of running into the time limit.
        ASSERT_TRUE(WaitUntil([&] { return Heading() == "Orvalis - Basic Login" || Heading() == "Login Error"; }));
        ASSERT_EQ(Heading(), "Orvalis - Basic Login") << Details().toStdString();
    }

    // Declared ahead of window, so it is made before it and destroyed after it.
    ScopedUI ui;
    ScopedClock clock;
    std::unique_ptr<LoginWindow> window;
    std::string client, runtime, argsFile, root, common;
    ScopedEnv env;
};

} // namespace

// Walks the whole sign-in with the keyboard alone, then checks what the client was given and what
// was saved.
TEST_F(LoginWindowTest, PasswordSignInFromTheKeyboardStartsTheClientWithItsArguments)
{
    Start();
    PrepareSite();
    EXPECT_EQ(W<QComboBox>("ComboBoxHostURL")->currentIndex(), 1);
    EXPECT_EQ(Focused(), W("EditLoginID")) << "a host is selected: the focus starts in the Username box";
    EXPECT_EQ(W<QLineEdit>("EditLoginID")->text(), "demo");
    PressKey(W("EditLoginID"), Qt::Key_Return);
    EXPECT_EQ(Focused(), W("EditSiteCode")) << "Enter in the Username box moves on";
    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    EXPECT_EQ(Page(), 1);
    EXPECT_EQ(Focused(), W("EditPassword"));
    // With the password box empty, Continue is disabled; typing demo enables it.
    EXPECT_FALSE(Next()->isEnabled());
    EXPECT_EQ(Next()->text(), "Continue");
    TypeInto(W("EditPassword"), "demo");
    EXPECT_TRUE(Next()->isEnabled());
    PressKey(W("EditPassword"), Qt::Key_Return);

    ASSERT_TRUE(WaitUntil([&] { return Exists(argsFile); }, 10000)) << Details().toStdString();
    // The user id, doctor and serial number come from the scenario's demo section, the login name
    // and password from the keyboard. The password travels scrambled and in Base64.
    const std::string expected = "/HostURL=" + host->BaseURL() +
                                 " /Domain=  /AuthType=BASIC /UserID=77 "
                                 "/LoginID=demo /PasswEnc=" +
                                 StrToBase64(ScrambleText("demo")) +
                                 " /SiteForUsers=9900 /Doctor=Dr Who /DoctorOID=oid-1 /Source=3 /NoPwCheck=TRUE";
    std::string lines;
    // The stub writes one argument per line. The expected text is cut by SplitCommandLine too, so
    // the test makes no rule of its own for blanks, such as the one in Dr Who or the two after the
    // empty domain.
    for (const auto& a : platform::SplitCommandLine(expected))
        lines += a + "\n";
    EXPECT_EQ(ReadFile(argsFile), lines);
    ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); })) << "the window closes after the launch";
    // Start wrote no serial number into this file, so a value found here was saved by the sign-in.
    EXPECT_EQ(platform::ReadProfileString(common + "qxlogin.ini", "Main", "serialno", ""), "9900");
    EXPECT_EQ(platform::ReadProfileString(common + "qxlogin.ini", "Main", "user", ""), "demo");
    // The boxes list holds the messages shown through the fake UI; a smooth sign-in shows none.
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(LoginWindowTest, WrongPasswordFlashesTheBoxAndKeepsThePasswordPage)
{
    Start();
    PrepareSite();
    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    TypeInto(W("EditPassword"), "nope");
    QTest::mouseClick(Next(), Qt::LeftButton);
    // This text is the sign that the host has answered; the state of the box is only worth
    // checking after it.
    ASSERT_TRUE(WaitUntil([&] { return Details() == "Invalid password"; })) << Details().toStdString();
    auto* box = W<QLineEdit>("EditPassword");
    EXPECT_EQ(box->text(), "");
    EXPECT_FALSE(Next()->isEnabled());
    EXPECT_EQ(Focused(), box);
    // The flash runs on a timer, so the colour is polled for instead of being looked at once.
    EXPECT_TRUE(WaitUntil([&] { return box->palette().color(QPalette::Base) == QColor(0xF0, 0xFF, 0xF0); }));
    EXPECT_FALSE(Find<QObject>(window.get(), "TimerPwdFlash") == nullptr);
    EXPECT_FALSE(Exists(argsFile));
}

// Leaves the error state with Back and the password page with Escape, and shows that the two leave
// the button in different states.
TEST_F(LoginWindowTest, ErrorStateBackAndEscapeOnBothPages)
{
    Start();
    TypeInto(W("EditSiteCode"), "1234"); // an unknown site for this user
    PressKey(W("EditSiteCode"), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; }));
    EXPECT_EQ(Details(), "Unknown user or site code");
    EXPECT_EQ(Next()->text(), "Back");
    EXPECT_TRUE(Next()->isEnabled());
    QTest::mouseClick(Next(), Qt::LeftButton);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Next()->text(), "Next");

    // The refused code 1234 is still in the box, and 9900 must replace it.
    W<QLineEdit>("EditSiteCode")->clear();
    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    PressKey(W("EditPassword"), Qt::Key_Escape);
    EXPECT_EQ(Page(), 0);
    // Escape leaves the caption of the password page in place, whereas Back, above, returned it to
    // Next.
    EXPECT_EQ(Next()->text(), "Continue");
    EXPECT_EQ(Heading(), "...");
    EXPECT_EQ(Focused(), W("EditLoginID"));
    PressKey(W("EditLoginID"), Qt::Key_Escape);
    EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); })) << "Escape on the first page closes";
    // Closing without a sign-in must keep both host entries in the settings.
    EXPECT_EQ(platform::ReadProfileString(common + "qxlogin.ini", "Main", "numitems", ""), "2");
}

TEST_F(LoginWindowTest, TypeAheadAndArrowKeysInTheHostList)
{
    Start();
    auto* list = W<QComboBox>("ComboBoxHostURL");
    list->clear();
    list->addItems({"https://x/alpha", "https://x/beta", "https://x/atlas"});
    list->setCurrentIndex(0);
    // The letter is compared with the part after the last slash, not with the start of the
    // address. From index 0, the first a passes beta and finds atlas at 2, the second wraps round
    // to alpha at 0, and z fits nothing, which clears the selection to -1.
    TypeInto(list, "a");
    EXPECT_EQ(list->currentIndex(), 2);
    TypeInto(list, "a");
    EXPECT_EQ(list->currentIndex(), 0);
    TypeInto(list, "z");
    EXPECT_EQ(list->currentIndex(), -1);
    // The middle entry is chosen so that an arrow key that did change the host would show, as 0 or
    // 2. Down moves the focus in a ring from the list to Username, Site Code and back to the list;
    // Up goes the other way round.
    list->setCurrentIndex(1);
    PressKey(list, Qt::Key_Down);
    EXPECT_EQ(Focused(), W("EditLoginID"));
    PressKey(W("EditLoginID"), Qt::Key_Down);
    EXPECT_EQ(Focused(), W("EditSiteCode"));
    PressKey(W("EditSiteCode"), Qt::Key_Down);
    EXPECT_EQ(Focused(), list);
    PressKey(list, Qt::Key_Up);
    EXPECT_EQ(Focused(), W("EditSiteCode"));
    EXPECT_EQ(list->currentIndex(), 1) << "arrows never change the host";
    EXPECT_EQ(Page(), 0);
}

TEST_F(LoginWindowTest, TypingOverARememberedNameReplacesIt)
{
    Start();
    auto* user = W<QLineEdit>("EditLoginID");
    auto* site = W<QLineEdit>("EditSiteCode");
    ASSERT_EQ(Focused(), user);
    TypeInto(user, "alice");
    EXPECT_EQ(user->text().toStdString(), "alice") << "the remembered name is selected when the window opens";
    // Text set by the program is not selected. Unless Return selects it on the way in, typing
    // would give 12349900 or 99001234 instead of 9900.
    site->setText("1234");
    PressKey(user, Qt::Key_Return);
    ASSERT_EQ(Focused(), site);
    TypeInto(site, "9900");
    EXPECT_EQ(site->text().toStdString(), "9900") << "Return moves to a box with its text selected";
    PressKey(site, Qt::Key_Up);
    ASSERT_EQ(Focused(), user);
    TypeInto(user, "demo");
    EXPECT_EQ(user->text().toStdString(), "demo") << "so do the arrows";
}

TEST_F(LoginWindowTest, EveryFieldIsNamedAndReachableByKeyboard)
{
    Start();
    // Each pair is a label and the field it belongs to. The buddy link ties them together, and
    // HeardLabel must yield the label's text for the field.
    const std::pair<const char*, const char*> buddies[] = {{"LabelHostUrl", "ComboBoxHostURL"},
                                                           {"LabelLoginID", "EditLoginID"},
                                                           {"LabelSiteCode", "EditSiteCode"},
                                                           {"LabelPassword", "EditPassword"}};
    for (const auto& [label, field] : buddies) {
        EXPECT_EQ(W<QLabel>(label)->buddy(), W(field)) << label;
        EXPECT_EQ(HeardLabel(W(field)), W<QLabel>(label)->text().toStdString()) << field;
    }
    EXPECT_EQ(W("ButtonEdit")->accessibleName(), "Edit URL List");
    // Tab walks the first page's fields, the button and both check boxes.
    W("ComboBoxHostURL")->setFocus();
    // The focus is noted before each Tab, so the first entry is the list itself. ButtonEdit is not
    // among the six stops; the keyboard opens the host list editor with Ctrl+E instead.
    std::vector<QString> order;
    for (int i = 0; i < 6; ++i) {
        order.push_back(Focused()->objectName());
        PressKey(nullptr, Qt::Key_Tab);
    }
    EXPECT_EQ(order, (std::vector<QString>{"ComboBoxHostURL", "EditLoginID", "EditSiteCode", "ButtonNext",
                                           "ChkBoxRememberMe", "CheckBoxCheckSoftware"}));
}

TEST_F(LoginWindowTest, PasswordShowsStarsAndCtrlEOpensTheHostListFromEveryField)
{
    Start();
    auto* password = W<QLineEdit>("EditPassword");
    // The style is asked with the box itself as the widget, so the answer is the character used
    // for this very field.
    EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), '*');
    for (const char* field : {"ComboBoxHostURL", "EditLoginID", "EditSiteCode"}) {
        window->activateWindow(); // a shortcut of the window needs the window active
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        W(field)->setFocus();
        // The handler must be in place before the key is pressed: the editor opens and closes
        // within that press, which is why Seen is checked straight after it without a wait.
        OnModal cancel([](QWidget* w) { PressKey(Find(w, "JvMemo1"), Qt::Key_Escape); });
        PressKey(W(field), Qt::Key_E, Qt::ControlModifier);
        EXPECT_TRUE(cancel.Seen()) << field;
        // The window's own focusWidget is asked because it names the field that has or will get
        // the focus even if the window is not active yet after the dialog.
        EXPECT_EQ(window->focusWidget(), W(field)) << "the focus returns to " << field;
    }
}

TEST_F(LoginWindowTest, AfterAnErrorReturnGoesBackAndTypingKeepsBack)
{
    Start("", {});
    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    W<QComboBox>("ComboBoxHostURL")->setCurrentIndex(-1); // no host: the sign-in fails before any request
    TypeInto(W("EditPassword"), "demo");
    PressKey(W("EditPassword"), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; }));
    EXPECT_EQ(Next()->text(), "Back");
    EXPECT_EQ(Focused(), Next()) << "Return presses Back";
    TypeInto(W("EditPassword"), "x");
    EXPECT_EQ(Next()->text(), "Back") << "typing does not turn Back into Continue";
    // Typing has moved the focus into the password box, so the button needs it back before Return
    // can press it.
    W("ButtonNext")->setFocus();
    PressKey(Next(), Qt::Key_Return);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Next()->text(), "Next");
}

TEST_F(LoginWindowTest, GermanCaptionsWithLangOption)
{
    LoadBuiltInCatalogues();
    // The language is set before the window is built, so that the captions are made in German.
    SetLanguage("de");
    Start();
    EXPECT_EQ(W<QLabel>("LabelLoginID")->text().toStdString(), Translate("Login.MainForm", "Username"));
    // The comparison above would also pass if Translate merely handed back the English text; this
    // one would not.
    EXPECT_NE(W<QLabel>("LabelLoginID")->text(), "Username");
    EXPECT_NE(W<QCheckBox>("ChkBoxRememberMe")->text(), "Remember me");
    // The language belongs to the whole process, so it is put back for the tests that follow.
    SetLanguage("C");
}

// Opens the editor twice: Escape must leave list and selection alone, and OK must take over the
// new text line by line.
TEST_F(LoginWindowTest, HostListEditorReplacesTheListAndSelectsTheFirstEntry)
{
    Start();
    auto* hosts = W<QComboBox>("ComboBoxHostURL");
    OnModal cancel([](QWidget* w) { PressKey(Find(w, "JvMemo1"), Qt::Key_Escape); });
    QTest::mouseClick(W<QPushButton>("ButtonEdit"), Qt::LeftButton);
    ASSERT_TRUE(cancel.Seen());
    EXPECT_EQ(hosts->count(), 2);
    EXPECT_EQ(hosts->currentIndex(), 1);

    OnModal edit([](QWidget* w) {
        auto* memo = Find<QPlainTextEdit>(w, "JvMemo1");
        EXPECT_EQ(memo->toPlainText().count('\n'), 1); // the two entries
        memo->clear();
        TypeInto(memo, "https://new.example");
        // The second Return makes an empty line, which is kept as an entry of its own. That is why
        // the list has three entries afterwards, with an empty one at index 1.
        QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClick(memo, Qt::Key_Return);
        TypeInto(memo, "https://second.example");
        QTest::mouseClick(Find<QPushButton>(w, "ButtonOk"), Qt::LeftButton);
    });
    QTest::mouseClick(W<QPushButton>("ButtonEdit"), Qt::LeftButton);
    ASSERT_TRUE(edit.Seen());
    ASSERT_EQ(hosts->count(), 3);
    EXPECT_EQ(hosts->itemText(0), "https://new.example");
    EXPECT_EQ(hosts->itemText(1), "");
    EXPECT_EQ(hosts->itemText(2), "https://second.example");
    // The selection was at index 1 before the edit; replacing the list moves it to the first
    // entry.
    EXPECT_EQ(hosts->currentIndex(), 0);
    EXPECT_EQ(window->focusWidget(), W("EditLoginID")); // the focus the window gets back
}

// PrepareSite is left out on purpose here: the site folder does not exist, so the installer window
// has to fetch it from the host before the client can start.
TEST_F(LoginWindowTest, FirstSignInInstallsTheSiteThroughTheInstallerAndStartsTheClient)
{
    LoginServices services;
    services.runInstaller = RunInstallerWindow;
    Start("[User 77 9900]\nPassword=demo\n", std::move(services)); // the branding request names the user id
    // Version 5.6 build 2306 on the host: the client program and version.ini.
    const std::string updates = dir / "scenario/updates/5.6/2306/";
    std::filesystem::create_directories(updates);
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", updates + client);
    const std::string version = "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n";
    WriteFile(updates + "version.ini", version);
    // The manifest carries file times as DOS stamps, so a fixed Unix time is converted to one.
    const std::string stamp = std::to_string(DosStampFromTime(1700000000));
    // Builds one manifest line from a name and its real size, so the list agrees with the files
    // beside it. For version.ini the size is 37 bytes. The target bin folder under the destination
    // root becomes Serialno_9900/bin, where the checks below look.
    auto line = [&](const std::string& name, std::uintmax_t size) {
        return name + ";%DEST_ROOT%\\bin\\;" + stamp + ";" + std::to_string(size) + ";N;N;Y;N;N;Y;;;0;N\r\n";
    };
    WriteFile(updates + "tnfiles.lst",
              line(client, std::filesystem::file_size(updates + client)) + line("version.ini", version.size()));

    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    TypeInto(W("EditPassword"), "demo");
    PressKey(W("EditPassword"), Qt::Key_Return);
    // The limit is twice that of the other sign-ins, as the installation runs before the launch.
    ASSERT_TRUE(WaitUntil([&] { return Exists(argsFile); }, 20000)) << Details().toStdString();
    EXPECT_EQ(ReadFile(root + "Serialno_9900/bin/version.ini"), version);
    // Permissions are a bit set, so the owner's execute bit is masked out and compared with none.
    EXPECT_NE(std::filesystem::status(root + "Serialno_9900/bin/" + client).permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    // The line end in the search text makes it match the whole value and not just its beginning.
    EXPECT_NE(ReadFile(argsFile).find("/LoginID=demo\n"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    // The message is put together only if the check fails, so the first box is never read from an
    // empty list.
    EXPECT_TRUE(ui->boxes.empty()) << ui->boxes[0].text;
}

// The changed password must be typed again: the dialog leads back to an empty password box and
// does not start the client itself.
TEST_F(LoginWindowTest, AnExpiredPasswordIsChangedAndTheNewOneSignsIn)
{
    // No section header comes first, so these keys belong to the demo user's section that Start
    // writes.
    Start("PasswordState=expired\nPWRulesText=At least 8 characters, one digit\nPWRulesValues=8,1,0,0,1,0,1\n"
          "PastPWList=Older123\nCaseSensitive=1\n");
    PrepareSite();
    TypeInto(W("EditSiteCode"), "9900");
    ToPasswordPage();
    TypeInto(W("EditPassword"), "demo");
    // Set up before Return is pressed, since the dialog has to be filled in while it is modal and
    // holds up the rest of the window.
    OnModal change([](QWidget* w) {
        EXPECT_EQ(Find<QPlainTextEdit>(w, "MemoPWRules")->toPlainText(), "At least 8 characters, one digit");
        EXPECT_EQ(Find<QLabel>(w, "LabelCaseSensitive")->text(), "(case sensitive)");
        TypeInto(Find(w, "MaskEditOld"), "demo");
        TypeInto(Find(w, "MaskEditNew"), "Newpass1");
        TypeInto(Find(w, "MaskEditConfirm"), "Newpass1");
        PressKey(Find(w, "MaskEditConfirm"), Qt::Key_Return);
    });
    PressKey(W("EditPassword"), Qt::Key_Return);
    // Unlike the host list editor, this dialog depends on the host's answer, so its appearance is
    // waited for.
    ASSERT_TRUE(WaitUntil([&] { return change.Seen(); }, 10000));
    // The handler may have run while the dialog is still closing; the message and the page count
    // only once it is gone.
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeModalWidget() == nullptr; }));
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Thank you for changing your password");
    EXPECT_EQ(Page(), 1);
    EXPECT_EQ(W<QLineEdit>("EditPassword")->text(), "");
    EXPECT_FALSE(Exists(argsFile));

    // The exact ChangePassword document: scribe and the new password only.
    std::string changeBody;
    // The host keeps every request it received; the loop picks out the one that changes the
    // password, the last one if there were several.
    for (const auto& r : host->Requests())
        if (r.body.find("<request>ChangePassword</request>") != std::string::npos)
            changeBody = r.body;
    // In this document the scrambled password is written in hex, while the client's command line
    // uses Base64. The scribe is the UserID of the demo section.
    EXPECT_NE(
        changeBody.find("<scribe>77</scribe>\r\n<password>" + HexEncode(ScrambleText("Newpass1")) + "</password>\r\n"),
        std::string::npos);
    EXPECT_EQ(changeBody.find("<loginid>"), std::string::npos);
    // The old password must not appear in the document, even in its encoded form.
    EXPECT_EQ(changeBody.find(HexEncode(ScrambleText("demo"))), std::string::npos);

    TypeInto(W("EditPassword"), "Newpass1");
    PressKey(W("EditPassword"), Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return Exists(argsFile); }, 10000)) << Details().toStdString();
    // The client is handed the new password, so the window did not hold on to the old one.
    EXPECT_NE(ReadFile(argsFile).find("/PasswEnc=" + StrToBase64(ScrambleText("Newpass1"))), std::string::npos);
}

// A doctor's name goes into the client's command line. One that contains blanks and switches, or a
// quotation mark, must end the sign-in with an error before anything is started.
TEST_F(LoginWindowTest, HostValuesThatWouldChangeTheClientsSwitchesStartNothing)
{
    // The first name would read as further /HostURL and /PasswEnc switches once the line is split,
    // the second would upset its quoting. The client's name is spelled out here because the member
    // is filled only inside Start, which already needs this text.
    const std::string users = "[User inject 9900]\nPassword=demo\nSerialNo=9900\nUserID=77\nClientExe=" +
                              ("qxstub" + std::to_string(::getpid()) + ".exe") +
                              "\nDoctor=Smith /HostURL=https://evil.example/ /PasswEnc=\n"
                              "[User quote 9900]\nPassword=demo\nSerialNo=9900\nUserID=77\nClientExe=" +
                              ("qxstub" + std::to_string(::getpid()) + ".exe") + "\nDoctor=O\"Brien\n";
    Start(users);
    PrepareSite();
    for (const char* user : {"inject", "quote"}) {
        SCOPED_TRACE(user);
        W<QLineEdit>("EditLoginID")->setText(user);
        TypeInto(W("EditSiteCode"), "9900");
        ToPasswordPage();
        TypeInto(W("EditPassword"), "demo");
        QTest::mouseClick(Next(), Qt::LeftButton);
        // Both the heading and the caption are waited for, so that the click below is sure to meet
        // a Back button.
        ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error" && Next()->text() == "Back"; }, 10000))
            << Details().toStdString();
        EXPECT_EQ(Details().toStdString(), "The host sent a value that cannot be passed to the client: Doctor");
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(Exists(argsFile)) << "the client was not started";
        // Back twice: to the first page for the next user.
        Next()->click();
        ASSERT_TRUE(WaitUntil([&] { return Page() == 0; })) << Page();
        // The window is used again for the next user, so the code typed for this one has to go.
        W<QLineEdit>("EditSiteCode")->clear();
    }
}

// Return in Site Code, then the password at once, as a fast typist does: the
// keys typed while the host is asked who the user is reach the password box
// (or nothing), never the hidden first page, and never the settings.
TEST_F(LoginWindowTest, KeysTypedWhileTheHostIsAskedGoToThePasswordBox)
{
    // One run of the loop: who signs in, whether Return comes along with the early keys, and how
    // it must end.
    struct Case {
        const char* name;
        const char* loginID;
        bool returnTypedAhead; // Return typed with the password, before the password box shows
        bool signsIn;
    };
    // The third user has no section in the scenario, so the host refuses the name while keys are
    // still waiting for a password box.
    const Case cases[] = {
        {"password typed ahead, Return pressed once the box shows", "typist", false, true},
        {"password and Return typed ahead", "typist", true, true},
        {"the host refuses the user: the keys go nowhere", "nobody", true, false},
    };
    const std::string exe = "qxstub" + std::to_string(::getpid()) + ".exe";
    // The delay holds back the answer about the user for one second. The keys are sent after 250
    // ms and so fall well inside that gap.
    Start("[User typist 9900]\nPassword=s3cret\nSerialNo=9900\nUserID=78\nClientExe=" + exe +
          "\n[Request GetAuthenInfo]\nDelay=1\n");
    PrepareSite();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(argsFile.c_str());
        // Set for each case, because the checks below expect the site code to be saved.
        W<QCheckBox>("ChkBoxRememberMe")->setChecked(true);
        W<QLineEdit>("EditLoginID")->setText(c.loginID);
        W<QLineEdit>("EditSiteCode")->clear();
        TypeInto(W("EditSiteCode"), "9900");
        // The keys arrive where the keyboard sends them (the focus widget)
        // while the host takes a second to answer.
        QTimer::singleShot(250, window.get(), [&] {
            // With a null widget QTest sends the keys to whichever widget has the focus at that
            // moment, as a real keyboard would.
            QTest::keyClicks(nullptr, "s3cret");
            // The cast is needed because keyClick exists for widgets and for windows, and a bare
            // nullptr would fit both.
            if (c.returnTypedAhead)
                QTest::keyClick(static_cast<QWidget*>(nullptr), Qt::Key_Return);
        });
        PressKey(W("EditSiteCode"), Qt::Key_Return);
        EXPECT_EQ(W<QLineEdit>("EditSiteCode")->text(), "9900") << "the hidden Site Code box took no key";
        EXPECT_EQ(W<QLineEdit>("EditLoginID")->text(), c.loginID);
        if (c.signsIn) {
            ASSERT_TRUE(WaitUntil([&] { return W<QLineEdit>("EditPassword")->text() == "s3cret"; }))
                << W<QLineEdit>("EditPassword")->text().toStdString();
            // Without an early Return the test presses it itself, once the button is seen to be
            // enabled. In the other case nothing more is pressed, so only the Return typed ahead
            // can start the client.
            if (!c.returnTypedAhead) {
                EXPECT_TRUE(Next()->isEnabled()) << "the keys typed ahead count for the length rule";
                EXPECT_EQ(Focused(), W("EditPassword"));
                PressKey(W("EditPassword"), Qt::Key_Return);
            }
            ASSERT_TRUE(WaitUntil([&] { return Exists(argsFile); }, 10000)) << Details().toStdString();
            EXPECT_NE(ReadFile(argsFile).find("/PasswEnc=" + StrToBase64(ScrambleText("s3cret"))), std::string::npos);
            EXPECT_NE(ReadFile(argsFile).find("/SiteForUsers=9900\n"), std::string::npos) << ReadFile(argsFile);
            ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
            const std::string saved = ReadFile(common + "qxlogin.ini");
            EXPECT_EQ(platform::ReadProfileString(common + "qxlogin.ini", "Main", "sitecode", ""), "9900");
            EXPECT_EQ(saved.find("s3cret"), std::string::npos) << saved;
            // The shorter text also finds a password whose first keys went elsewhere and whose
            // tail alone reached a saved field.
            EXPECT_EQ(saved.find("cret"), std::string::npos) << saved;
            // Back for the next case: the window shows its first page again.
            window.reset();
            ::unlink(argsFile.c_str());
            // The sign-in closed the old window, so the next case gets a new one on the same
            // settings. It needs no installer service, as PrepareSite has already laid out the
            // site.
            window = std::make_unique<LoginWindow>();
            LoginStartOptions options;
            options.programFolder = common;
            options.isAdmin = false;
            ASSERT_TRUE(window->Start(options));
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; })) << Heading().toStdString();
            QTest::qWait(100); // a held Return would act now
            EXPECT_EQ(Heading(), "Login Error");
            EXPECT_EQ(W<QLineEdit>("EditPassword")->text(), "");
            // The refused case ends without a launch, so the window is closed by hand before the
            // saved settings are read.
            window->close();
            ASSERT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
            const std::string saved = ReadFile(common + "qxlogin.ini");
            EXPECT_EQ(platform::ReadProfileString(common + "qxlogin.ini", "Main", "sitecode", ""), "9900");
            EXPECT_EQ(saved.find("cret"), std::string::npos) << saved;
        }
        // This would be the trace of the password's first letter landing behind the site code.
        EXPECT_EQ(ReadFile(common + "qxlogin.ini").find("9900s"), std::string::npos);
        // The request list covers the earlier cases too. The last argument is the value for a
        // document without this element, so such requests pass and only a different site code
        // fails.
        for (const auto& r : host->Requests())
            EXPECT_EQ(XMLReadString("sitecodeforusers", r.body, "9900"), "9900") << r.body;
    }
}
