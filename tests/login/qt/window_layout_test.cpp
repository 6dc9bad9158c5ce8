// Every window of the program, filled with long real texts, in English and
// German, checked for clipped or overlapping controls, for text that stays
// readable under a dark desktop palette, and for what a screen reader hears.
// CTest runs this program once more with QT_FONT_DPI=144 and no screen scaling
// (fonts one and a half times as large, the layout's pixels as they are). With QX_SCREENSHOT_DIR set, each window is saved there as a
// PNG picture as well.
#include "auth/qt/password_change_dialog.h"
#include "common/catalogues.h"
#include "common/qt/status_window.h"
#include "common/translation.h"
#include "login/qt/login_window.h"
#include "login/qt/url_edit_dialog.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"
#include "support/test_support.h"
#include "update/base/install_texts.h"
#include "update/fetch/downloader.h"
#include "update/qt/soft_install_window.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTest>
#include <cmath>
#include <sys/stat.h>

using namespace qx;
using namespace qx::test;

namespace {

// Looks texts up in the login form's own translation context, so that the German run measures the
// German wording and its length.
std::string LoginTr(const char* text) { return Translate("Login.MainForm", text); }

// A window under test with what keeps it alive.
struct Shown {
    std::unique_ptr<QWidget> window;
    // Holds the temporary folder a window works in, or null when it needs none. A shared_ptr<void>
    // still runs the destructor of the type it was made from.
    std::shared_ptr<void> keep;
};

// Each state of each window that shows texts of its own.
struct Scenario {
    const char* name;
    // Builds a new window on each call. Building is left until the test runs because the language
    // and the palette must be set before the window exists.
    std::function<Shown()> make;
};

std::unique_ptr<LoginWindow> NewLoginWindow(const TempDir& dir)
{
    ::mkdir((dir / "COMMON").c_str(), 0755);
    // NumItems has to match the numbered keys under [Items], here the single key 1. The long user
    // name and address fill the boxes of the first page.
    WriteFile(dir / "COMMON/qxlogin.ini",
              "[Main]\r\nRememberMe=1\r\nUser=anna.beispiel@example.org\r\nSiteCode=9900\r\n"
              "NumItems=1\r\nSelection=https://appserver.example.com\r\n"
              "[Items]\r\n1=https://appserver.example.com\r\n");
    auto window = std::make_unique<LoginWindow>();
    LoginStartOptions options;
    options.programFolder = dir / "COMMON/";
    options.dataFolder = dir / "data/";
    options.isAdmin = false;
    // A failure is only recorded, since the ASSERT macros of GoogleTest return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(window->Start(options));
    return window;
}

// Puts the login window into one of four fixed states by calling its LoginView interface directly,
// so no sign-in has to run. A number without a case leaves the first page as it opened. The folder
// is returned with the window because the window was started on paths inside it.
Shown LoginState(int state)
{
    auto dir = std::make_shared<TempDir>();
    auto window = NewLoginWindow(*dir);
    LoginView& view = *window;
    switch (state) {
    case 0: break; // the first page as it opens
    case 1:        // the password step
        view.ShowPage(LoginPage::Second);
        view.SetAuthenTypeText(LoginTr("Orvalis - Basic Login"));
        view.SetAuthenInfoText(LoginTr("Enter your Orvalis password."));
        view.SetPasswordVisible(true);
        view.SetPasswordEnabled(true);
        view.SetPasswordText("secret");
        view.SetNextButton(true, LoginTr("Continue"));
        break;
    case 2: // an error with the password box still shown
        view.ShowPage(LoginPage::Second);
        view.SetPasswordVisible(true);
        view.SetPasswordEnabled(true);
        view.SetAuthenTypeText(LoginTr("Login Error"));
        // The long message has to wrap over several lines while the password box still takes its
        // share of the page.
        view.SetAuthenInfoText("Unable to download the authentication info file from "
                               "https://appserver.example.com/ovwebsvc/qxwebsvr.dll/request: the host refused the "
                               "connection. Check the address in the host list and try again.");
        view.SetNextButton(true, LoginTr("Back"));
        break;
    case 3: // the token details after single sign-on
        view.ShowPage(LoginPage::Second);
        view.SetAuthenTypeText("Beispiel Klinikum Nord-Ost GmbH");
        view.SetAuthenInfoText(
            "Token Expires On: 12/14/2026 23:59:59\r\nTenant ID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
            "\r\nClient ID: 11223344-5566-7788-99aa-bbccddeeff00\r\nUser Name:  Sam Sso\r\n"
            "User ID: sam.sso@example.org\r\n");
        view.SetNextButton(false, "...");
        break;
    }
    return {std::move(window), dir};
}

Shown HostListEditor()
{
    auto dialog = std::make_unique<qt::URLEditDialog>();
    dialog->Logic().SetLines({"https://appserver.example.com", "https://second.example.com;extra"});
    return {std::move(dialog), nullptr};
}

Shown PasswordChange()
{
    auto dialog = std::make_unique<qt::PasswordChangeDialog>();
    PasswordChangeInput input;
    input.HostURL = "https://appserver.example.com";
    input.LoginID = "anna";
    input.OldPassword = "Secret";
    // Three lines of rules make the dialog find room for more than a single line of text.
    input.PWRulesText = "At least 8 characters\r\nAt least one digit\r\nNot one of the last 5 passwords";
    input.PWRulesValues = "8,1,0,0,1,0,5";
    input.CaseSensitive = true;
    dialog->Logic().Assign(input);
    return {std::move(dialog), nullptr};
}

Shown Installer()
{
    auto dir = std::make_shared<TempDir>();
    update::InstallOptions options;
    options.statusPauseTicks = 0;
    options.completePauseTicks = 0;
    update::RunInputs inputs;
    inputs.hostURL = "https://appserver.example.com/updates";
    inputs.version = "5.6";
    inputs.build = "2306";
    inputs.folders.root = dir->Path() + "Orvalis/Installation/Serialno_9900/";
    inputs.folders.common = dir->Path() + "COMMON/";
    // The run never starts: the window is only looked at.
    auto window = std::make_unique<update::SoftInstallWindow>(
        update::InstallSteps{}, update::CompleteRunInputs(std::move(inputs)), options, 1 << 30);
    window->Logic().Execute();
    // The two numbers feed the file count label: 2 and 4 read "File 2 of 4" in the screen reader
    // test below.
    window->Logic().SetStatus(qx::Format(update::Tr("Downloading %s"), {"QXCLIENT._EXE"}), 4, 4);
    // With no transfer running, the label and the bar are filled by hand. The two agree: 3,512,000
    // of 7,340,032 bytes is 47.8 percent, shown as 48.
    Find<QLabel>(window.get(), "LabelTrf")
        ->setText(QString::fromStdString(update::MakeTransferProgress(3'512'000, 7'340'032).text));
    Find<QProgressBar>(window.get(), "ProgressBar1")->setValue(48);
    return {std::move(window), dir};
}

Shown Status()
{
    // A long path offers few places to break a line, which makes it a hard text to fit.
    auto window = std::make_unique<qt::StatusWindow>("Extracting file... /opt/orvalis/Serialno_9900/bin/forms/"
                                                     "letter-template-cardiology.rtf",
                                                     true, [] {});
    return {std::move(window), nullptr};
}

// The names serve twice: they become part of the picture file names, and the test of the designed
// sizes finds its windows by them. Renaming one means changing that test's table too. A window
// added here is taken up by the layout, palette and label tests without further work.
std::vector<Scenario> Scenarios()
{
    return {
        {"login-first-page", [] { return LoginState(0); }},
        {"login-password", [] { return LoginState(1); }},
        {"login-error", [] { return LoginState(2); }},
        {"login-single-sign-on", [] { return LoginState(3); }},
        {"host-list-editor", HostListEditor},
        {"password-change", PasswordChange},
        {"installer", Installer},
        {"status-window", Status},
    };
}

// The named controls of a window: what the program placed, not the parts
// Qt builds inside its own widgets.
std::vector<QWidget*> Controls(QWidget* window)
{
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // isVisibleTo asks whether the control would show if the window did, so controls that are
        // hidden, or sit in a hidden container, are left out.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !w->isVisibleTo(window))
            continue;
        // A single unnamed parent between the control and the window is enough to drop it. A
        // container added to a window therefore needs an object name, or the controls inside it
        // are not checked.
        bool insideQtWidget = false; // a combo box's list, a scroll area's bars
        for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
            if (p->objectName().isEmpty() || p->objectName().startsWith(QLatin1String("qt_")))
                insideQtWidget = true;
        if (!insideQtWidget)
            out.push_back(w);
    }
    return out;
}

// A widget's geometry is relative to its parent. Mapping it to the window makes nested controls
// comparable with the window's own rectangle.
QRect InWindow(QWidget* w, QWidget* window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

// What is wrong with the window's layout, one line per fault.
std::vector<std::string> LayoutFaults(QWidget* window)
{
    // Faults are collected and not asserted, so that one run names them all and the size test can
    // simply ask for an empty list.
    std::vector<std::string> faults;
    const auto controls = Controls(window);
    auto name = [](QWidget* w) { return w->objectName().toStdString(); };
    for (QWidget* w : controls) {
        if (!window->rect().contains(InWindow(w, window)))
            faults.push_back(name(w) + " leaves the window");
        // A default QSize is -1 by -1, so a control that matches none of the cases below needs
        // nothing and is never reported as clipped.
        QSize need;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty()) {
            need = label->sizeHint();
            // A wrapped label may be narrower than its preferred width, so only the height its
            // text takes at the present width counts. The zero turns the width check off.
            if (label->wordWrap())
                need = QSize(0, label->heightForWidth(label->width()));
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The caption and a little room on each side.
            need = QSize(button->fontMetrics().horizontalAdvance(button->text().remove(QLatin1Char('&'))) + 8,
                         button->fontMetrics().height());
        } else if (auto* checkable = qobject_cast<QAbstractButton*>(w)) {
            // Catches check boxes and the like. QPushButton is a QAbstractButton as well, so its
            // own case has to come first.
            need = checkable->sizeHint();
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            need = QSize(0, edit->minimumSizeHint().height()); // the text itself scrolls
        }
        if (need.width() > w->width() || need.height() > w->height())
            faults.push_back(name(w) + " is clipped: needs " + std::to_string(need.width()) + "x" +
                             std::to_string(need.height()) + ", has " + std::to_string(w->width()) + "x" +
                             std::to_string(w->height()));
    }
    // Comparing the pointers takes each pair once and never a control with itself. Only controls
    // with the same parent are compared, since their geometries share one origin and a container
    // naturally covers its children. Neighbours that merely touch pass: one spanning pixels 10 to
    // 19 does not intersect one that starts at 20.
    for (QWidget* a : controls)
        for (QWidget* b : controls)
            if (a < b && a->parentWidget() == b->parentWidget() && a->geometry().intersects(b->geometry()))
                faults.push_back(name(a) + " overlaps " + name(b));
    return faults;
}

// Relative luminance and contrast ratio as the Web Content Accessibility Guidelines define them.
double Luminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so a grey has the luminance of its single channel value: about
    // 0.024 for 2B2B2B and 0.855 for EEEEEE.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the colours does not matter. The result runs from 1 for equal colours to 21 for
// black on white. EEEEEE on 2B2B2B gives (0.855 + 0.05) / (0.024 + 0.05), about 12.2.
double Contrast(const QColor& a, const QColor& b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour a widget's text is drawn on: its own base for text boxes, else
// the nearest filled background up to the window.
QColor Background(QWidget* w)
{
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w))
        return w->palette().color(QPalette::Base);
    if (qobject_cast<QPushButton*>(w))
        return w->palette().color(QPalette::Button);
    // A label usually paints no background, so what shows behind it is the nearest ancestor that
    // fills itself. The window ends the search at the latest.
    for (QWidget* p = w; p; p = p->parentWidget())
        if (p->autoFillBackground() || p->isWindow())
            return p->palette().color(p->backgroundRole());
    return w->palette().color(QPalette::Window);
}

// Goes through the same cases as Background, and the two must stay in step so that Text is
// measured against Base and ButtonText against Button. Both read the palette and not the pixels,
// so colours a widget paints on its own are not seen.
QColor Foreground(QWidget* w)
{
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w))
        return w->palette().color(QPalette::Text);
    if (qobject_cast<QPushButton*>(w))
        return w->palette().color(QPalette::ButtonText);
    return w->palette().color(w->foregroundRole());
}

// setColor without a group sets the active, inactive and disabled colours together. The weakest
// pair here, EEEEEE on 3A3A3A, still reaches about 9.8, so a contrast under 4.5 in the test points
// to a colour that did not come from these pairs.
QPalette DarkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2B, 0x2B, 0x2B));
    p.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
    p.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3A));
    p.setColor(QPalette::ButtonText, QColor(0xEE, 0xEE, 0xEE));
    p.setColor(QPalette::ToolTipBase, QColor(0x3A, 0x3A, 0x3A));
    p.setColor(QPalette::ToolTipText, QColor(0xEE, 0xEE, 0xEE));
    return p;
}

// Does nothing unless the folder variable is set. The German installer, for example, becomes
// installer-de-1x.png. The 1.5x ending is used whenever QT_FONT_DPI is set, whatever its value.
void Save(QWidget* window, const std::string& name, const std::string& language)
{
    const QByteArray folder = qgetenv("QX_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    const QString scale = qEnvironmentVariableIsSet("QT_FONT_DPI") ? QStringLiteral("1.5x") : QStringLiteral("1x");
    const QString file =
        QStringLiteral("%1/%2-%3-%4.png")
            .arg(QString::fromLocal8Bit(folder), QString::fromStdString(name), QString::fromStdString(language), scale);
    EXPECT_TRUE(window->grab().save(file)) << file.toStdString();
}

// Runs each test with the language given as its parameter. SetUp loads the catalogues and picks
// the language before the test builds a window. TearDown also runs after a failed ASSERT, so the
// language and the palette, which both belong to the whole process, do not leak into later tests.
class WindowLayout : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        platform::SetDeployment(DemoDeployment());
        LoadBuiltInCatalogues();
        SetLanguage(GetParam());
    }
    void TearDown() override
    {
        SetLanguage("C");
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    ScopedUI ui;
};

} // namespace

TEST_P(WindowLayout, NothingClippedOverlappingOrOutsideItsWindow)
{
    // Writes the font setting into the test report, which tells the normal run from the one with
    // larger fonts.
    RecordProperty("font_dpi", qEnvironmentVariable("QT_FONT_DPI", QStringLiteral("default")).toStdString());
    for (const Scenario& s : Scenarios()) {
        Shown shown = s.make();
        shown.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get())) << s.name;
        for (int i = 0; i < 3; ++i) // wrapped texts grow the window a step at a time
            QCoreApplication::processEvents();
        for (const std::string& fault : LayoutFaults(shown.window.get()))
            ADD_FAILURE() << s.name << " (" << GetParam() << "): " << fault;
        Save(shown.window.get(), s.name, GetParam());
    }
}

TEST_P(WindowLayout, TheDesignedSizesAreTheSmallest)
{
    // The least sizes are in pixels. Both the minimum a window declares and the size it opens with
    // must reach them, while larger fonts or longer texts may push either higher.
    struct Case {
        const char* scenario;
        QSize least;
    } cases[] = {{"login-first-page", {475, 371}},
                 {"host-list-editor", {501, 210}},
                 {"password-change", {510, 314}},
                 {"installer", {490, 273}}};
    const auto scenarios = Scenarios();
    for (const Case& c : cases) {
        const auto s = std::find_if(scenarios.begin(), scenarios.end(),
                                    [&](const Scenario& x) { return std::string(x.name) == c.scenario; });
        // A name that is not among the scenarios stops the test here, before the end iterator
        // would be used.
        ASSERT_NE(s, scenarios.end());
        Shown shown = s->make();
        shown.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get())) << c.scenario;
        QWidget* w = shown.window.get();
        EXPECT_GE(w->minimumWidth(), c.least.width()) << c.scenario;
        EXPECT_GE(w->minimumHeight(), c.least.height()) << c.scenario;
        EXPECT_GE(w->width(), c.least.width()) << c.scenario;
        EXPECT_GE(w->height(), c.least.height()) << c.scenario;
        // Smaller than its content needs it never gets.
        w->resize(100, 100);
        QCoreApplication::processEvents();
        // Qt holds resize to the window's minimum size, so an empty list shows that this minimum
        // has room for all the content checked.
        EXPECT_TRUE(LayoutFaults(w).empty()) << c.scenario;
    }
}

TEST_P(WindowLayout, TextStaysReadableUnderADarkPalette)
{
    // Set before the windows are built, so that they take their colours from it from the start.
    QApplication::setPalette(DarkPalette());
    for (const Scenario& s : Scenarios()) {
        Shown shown = s.make();
        shown.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get())) << s.name;
        for (QWidget* w : Controls(shown.window.get())) {
            const bool hasText = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                                 qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
            if (!hasText || w->objectName() == QLatin1String("LabelLogo") ||
                w->objectName() == QLatin1String("ButtonNext")) // fixed colours of their own, painted
                continue;
            // 4.5 to 1 is the contrast the accessibility guidelines ask of normal text at level
            // AA.
            EXPECT_GE(Contrast(Foreground(w), Background(w)), 4.5)
                << s.name << ": " << w->objectName().toStdString() << " " << Foreground(w).name().toStdString()
                << " on " << Background(w).name().toStdString();
        }
        // The added ending keeps the picture of the normal palette from being overwritten.
        Save(shown.window.get(), std::string(s.name) + "-dark", GetParam());
    }
}

// The tests are numbered by position, so names ending in /0 are the English runs and those in /1
// the German ones.
INSTANTIATE_TEST_SUITE_P(Languages, WindowLayout, ::testing::Values("en", "de"));

TEST(ScreenReader, LabelsCarryNoFixedNamesThatHideTheirText)
{
    ScopedUI ui;
    platform::SetDeployment(DemoDeployment());
    for (const Scenario& s : Scenarios()) {
        Shown shown = s.make();
        // Goes through all labels, hidden and unnamed ones included, and not just those Controls
        // would return. The windows need not be shown for this.
        for (QLabel* label : shown.window->findChildren<QLabel*>()) {
            if (label->objectName() == QLatin1String("LabelLogo") ||
                label->objectName() == QLatin1String("ImageOrvalisLogo"))
                continue; // pictures: their name is all there is to hear
            EXPECT_TRUE(label->accessibleName().isEmpty()) << s.name << ": " << label->objectName().toStdString()
                                                           << " is named " << label->accessibleName().toStdString();
            // The text of a rich text label holds its markup, which is not what a reader speaks,
            // so only other labels are compared word for word.
            if (!label->text().isEmpty() && label->textFormat() != Qt::RichText) {
                EXPECT_EQ(HeardName(label), label->text().toStdString()) << s.name;
            }
        }
    }
}

TEST(ScreenReader, InstallerStatusCountAndPathAreHeardAsShown)
{
    ScopedUI ui;
    platform::SetDeployment(DemoDeployment());
    Shown shown = Installer();
    shown.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get()));
    auto* window = static_cast<update::SoftInstallWindow*>(shown.window.get());
    // Qt announces a label's new text (a name change) only when the label has
    // no accessible name of its own; the test above keeps it so.
    window->Logic().SetStatus("Downloading slow.bin", 2, 4);
    auto* status = Find<QLabel>(window, "LabelStatus");
    auto* count = Find<QLabel>(window, "LabelFileCount");
    EXPECT_EQ(HeardName(status), "Downloading slow.bin");
    EXPECT_EQ(HeardName(count), "File 2 of 4");
    EXPECT_EQ(HeardName(Find<QLabel>(window, "LabelRootPath")),
              Find<QLabel>(window, "LabelRootPath")->text().toStdString());
    // The comparison above would also hold if the label and its name were both empty.
    EXPECT_FALSE(HeardName(Find<QLabel>(window, "LabelRootPath")).empty());
}

TEST(ScreenReader, TokenDetailsAfterSingleSignOnAreHeardAsShown)
{
    ScopedUI ui;
    platform::SetDeployment(DemoDeployment());
    // Starts from the password step and replaces its text, so the check covers details that arrive
    // while the page is already showing.
    Shown shown = LoginState(1);
    shown.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown.window.get()));
    LoginView& view = *static_cast<LoginWindow*>(shown.window.get());
    view.SetAuthenInfoText("Token Expires On: 12/14/2026 23:59:59\r\nUser Name:  Sam Sso\r\n");
    auto* info = Find<QLabel>(shown.window.get(), "LabelAuthenInfo");
    // The Windows line ends are heard as plain newlines, while the double space after "User Name:"
    // stays.
    EXPECT_EQ(HeardName(info), "Token Expires On: 12/14/2026 23:59:59\nUser Name:  Sam Sso\n");
    EXPECT_TRUE(info->textInteractionFlags() & Qt::TextSelectableByMouse) << "the details can be copied";
    view.SetNextButton(true, "Back");
    auto* next = Find<QWidget>(shown.window.get(), "ButtonNext");
    EXPECT_EQ(HeardName(next), "Back");
    EXPECT_TRUE(next->accessibleName().isEmpty()) << "a fixed name would hide the caption";
}
