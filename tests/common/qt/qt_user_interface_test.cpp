/*
 * Drives the Qt user interface with real widgets: message boxes, the status window, the busy
 * cursor and the end of the program. The fixture installs a QtUserInterface as the current one, so
 * ShowMsg and ShowException reach it, and keeps a pointer for direct calls. A message box holds up
 * its caller, so an OnModal handler has to exist beforehand; it inspects the box and then closes
 * it. The status window does not block, so tests examine it through CurrentStatus between
 * ShowStatus and HideStatus.
 */
#include "common/catalogues.h"
#include "common/messages.h"
#include "common/qt/qt_user_interface.h"
#include "common/qt/status_window.h"
#include "common/translation.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace qx;
using namespace qx::test;
using qx::qt::QtUserInterface;

namespace {

// Installs the Qt user interface for one test and puts the previous one back.
class QtUITest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto ui = std::make_unique<QtUserInterface>();
        // The plain pointer is taken before the move, which leaves ui empty and passes ownership
        // on.
        qtui = ui.get();
        old = ReplaceUserInterface(std::move(ui));
    }
    // The call returns the Qt interface as a temporary that is destroyed here, so qtui must not be
    // used after this.
    void TearDown() override { ReplaceUserInterface(std::move(old)); }

    // Not owned; valid from SetUp until TearDown.
    QtUserInterface* qtui = nullptr;
    std::unique_ptr<UserInterface> old;
};

// Copies of what a box showed, since the box itself may be gone when the test compares them.
struct SeenBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    QMessageBox::StandardButtons buttons;
};

// Records the next message box and presses `press` on it.
std::unique_ptr<OnModal> RecordBox(SeenBox& seen, QMessageBox::StandardButton press)
{
    // The handler holds a reference to seen, so the caller's SeenBox must outlive it. The tests
    // declare seen before the handler for that reason.
    return std::make_unique<OnModal>([&seen, press](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // Inside the lambda a failed ASSERT only leaves the lambda, not the test. The box then
        // stays unpressed.
        ASSERT_NE(box, nullptr);
        // Read before the click, because the click closes the box and lets the waiting call go on.
        seen = {box->icon(), box->windowTitle(), box->text(), box->standardButtons()};
        box->button(press)->click();
    });
}

} // namespace

TEST_F(QtUITest, ShowMsgKindsAsMessageBoxes)
{
    struct Case {
        unsigned char kind;
        QMessageBox::Icon icon;
        QString title;
        QMessageBox::StandardButton button;
    } cases[] = {
        {kMsgError, QMessageBox::Critical, "Error", QMessageBox::Ok},
        {kMsgQuietWarning, QMessageBox::Warning, "Warning", QMessageBox::Ok},
        {kMsgWarning, QMessageBox::Warning, "Warning", QMessageBox::Ok},
        {kMsgPlain, QMessageBox::NoIcon, "Orvalis: Login", QMessageBox::Ok},
        {kMsgInformation, QMessageBox::Information, "Information", QMessageBox::Ok},
    };
    for (const auto& c : cases) {
        SeenBox seen;
        auto on = RecordBox(seen, c.button);
        // The tags must arrive in the box text unchanged; only the "|" is replaced.
        ShowMsg("Line one|<b>Line two</b>", c.kind);
        ASSERT_TRUE(on->Seen()) << int(c.kind);
        EXPECT_EQ(seen.icon, c.icon) << int(c.kind);
        EXPECT_EQ(seen.title, c.title) << int(c.kind);
        EXPECT_EQ(seen.text, "Line one\n<b>Line two</b>") << int(c.kind);
        EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(c.button)) << int(c.kind);
    }
}

TEST_F(QtUITest, KindsWithoutBoxShowNothing)
{
    // No handler is set up here, so a box that did appear would stay open and hold up the test
    // instead of slipping through.
    for (int kind : {5, 9}) {
        ShowMsg("nothing", static_cast<unsigned char>(kind));
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(VisibleTopLevels<QMessageBox>().empty());
    }
}

TEST_F(QtUITest, UnhandledErrorGetsTheApplicationTitleAndAFullStop)
{
    SeenBox seen;
    auto on = RecordBox(seen, QMessageBox::Ok);
    ShowException("OLD password is incorrect");
    ASSERT_TRUE(on->Seen());
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.title, "Orvalis: Login");
    EXPECT_EQ(seen.text, "OLD password is incorrect.");
}

TEST_F(QtUITest, AbortRetryIgnoreAnswers)
{
    struct Case {
        QMessageBox::StandardButton press;
        AbortRetryIgnore answer;
    } cases[] = {
        {QMessageBox::Abort, AbortRetryIgnore::Abort},
        {QMessageBox::Retry, AbortRetryIgnore::Retry},
        {QMessageBox::Ignore, AbortRetryIgnore::Ignore},
    };
    for (const auto& c : cases) {
        SeenBox seen;
        auto on = RecordBox(seen, c.press);
        // Returns only after the handler has pressed its button, so seen is filled by the next
        // line.
        EXPECT_EQ(qtui->AskAbortRetryIgnore("CopyFile Error", "qxclient.exe is in-use"), c.answer);
        EXPECT_EQ(seen.icon, QMessageBox::Warning);
        EXPECT_EQ(seen.title, "CopyFile Error");
        EXPECT_EQ(seen.buttons, QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
    }
}

TEST_F(QtUITest, AbortRetryIgnoreDefaultsToRetryAndEscapeAborts)
{
    QString defaultText;
    OnModal on([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // Without a default button the text stays empty and the comparison with "Retry" fails. The
        // "&" that marks the shortcut key is removed first.
        if (box->defaultButton())
            defaultText = box->defaultButton()->text().remove('&');
        // Also closes the box; without it AskAbortRetryIgnore would not return.
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_EQ(qtui->AskAbortRetryIgnore("CopyFile Error", "x is in-use"), AbortRetryIgnore::Abort);
    EXPECT_EQ(defaultText, "Retry");
}

TEST_F(QtUITest, StatusWindowWithCancelSetsTheBusyCursorAndInterrupts)
{
    // The part before the "|" becomes the window title and the part after it the message.
    qtui->ShowStatus("Saving|Writing files", true);
    auto* status = qtui->CurrentStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->windowTitle(), "Saving");
    EXPECT_EQ(Find<QPlainTextEdit>(status, "Memo1")->toPlainText(), "Writing files");
    EXPECT_EQ(Find<QLabel>(status, "Label1")->text(), "Please Wait...");
    EXPECT_TRUE(status->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(Find<QCheckBox>(status, "CheckBoxOnTop")->isVisible());
    // Qt returns null when no override cursor is set, so this is asserted before the shape is
    // read.
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

    // A second request keeps the first window and its message.
    qtui->ShowStatus("Other", true);
    EXPECT_EQ(qtui->CurrentStatus(), status);
    EXPECT_EQ(Find<QPlainTextEdit>(status, "Memo1")->toPlainText(), "Writing files");

    auto* cancel = Find<QPushButton>(status, "ButtonCancel");
    ASSERT_TRUE(cancel->isVisible());
    EXPECT_FALSE(qtui->InterruptRequested());
    QTest::mouseClick(cancel, Qt::LeftButton);
    // One click has to reach two places: the interface's interrupt flag and the window's own
    // cancelled state.
    EXPECT_TRUE(qtui->InterruptRequested());
    EXPECT_TRUE(status->Logic().Cancelled());
    EXPECT_TRUE(status->isVisible()); // Cancel only asks; the caller ends the work

    qtui->HideStatus();
    EXPECT_EQ(qtui->CurrentStatus(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Cleared explicitly, so the test does not depend on HideStatus to reset the request.
    qtui->SetInterruptRequested(false);
}

TEST_F(QtUITest, StatusWindowWithoutCancelCannotBeClosedAndLeavesTheCursor)
{
    // Only two parts are used: "A" is the title, "B" the message, and "C" does not appear in the
    // memo.
    qtui->ShowStatus("A|B|C", false);
    auto* status = qtui->CurrentStatus();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->windowTitle(), "A");
    EXPECT_EQ(Find<QPlainTextEdit>(status, "Memo1")->toPlainText(), "B");
    EXPECT_FALSE(Find<QPushButton>(status, "ButtonCancel")->isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Neither closing nor Escape may remove a window without a Cancel button; HideStatus does it.
    status->close();
    QTest::keyClick(status, Qt::Key_Escape);
    EXPECT_TRUE(status->isVisible());
    qtui->HideStatus();
    EXPECT_EQ(qtui->CurrentStatus(), nullptr);
}

TEST_F(QtUITest, AClosedStatusWindowIsReplacedByTheNextOne)
{
    qtui->ShowStatus("first", true);
    qtui->CurrentStatus()->close();
    // A closed window is still returned by CurrentStatus, only hidden. The next ShowStatus must
    // therefore go by visibility, not by whether a window exists, or "second" would never be seen.
    EXPECT_FALSE(qtui->CurrentStatus()->isVisible());
    qtui->ShowStatus("second", true);
    ASSERT_NE(qtui->CurrentStatus(), nullptr);
    EXPECT_TRUE(qtui->CurrentStatus()->isVisible());
    EXPECT_EQ(Find<QPlainTextEdit>(qtui->CurrentStatus(), "Memo1")->toPlainText(), "second");
    qtui->HideStatus();
    // Two requests set the busy cursor and one HideStatus clears it. Qt stacks override cursors,
    // so one pushed for each request would leave a cursor behind.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(QtUITest, HideStatusWithoutWindowLeavesTheCursor)
{
    qtui->SetBusyCursor(true);
    // With no status window there is nothing to undo, so a busy cursor set by other code has to
    // survive.
    qtui->HideStatus();
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    qtui->SetBusyCursor(true); // a state: one normal cursor undoes it
    qtui->SetBusyCursor(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(QtUITest, ProgressBarCreepsAndStartsAgainAfterAHundredTicks)
{
    qtui->ShowStatus("wait", false);
    auto* status = qtui->CurrentStatus();
    auto* bar = Find<QProgressBar>(status, "ProgressBar1");
    EXPECT_EQ(bar->height(), 7);
    // Ticks are called directly to get an exact count. The first one moves the bar to 2, not 1.
    status->Logic().Timer1Timer();
    EXPECT_EQ(bar->value(), 2);
    // Starts at 2 because one tick has already been made; 99 more bring the total to 100.
    for (int i = 2; i <= 100; ++i)
        status->Logic().Timer1Timer();
    EXPECT_EQ(bar->value(), 100);
    status->Logic().Timer1Timer(); // the 101st tick
    EXPECT_EQ(bar->value(), 2);
    // The real timer moves it too.
    const int before = status->Logic().SpinStep();
    // Gives the window's own timer up to three seconds to advance the step.
    EXPECT_TRUE(WaitUntil([&] { return status->Logic().SpinStep() != before; }, 3000));
    qtui->HideStatus();
}

TEST_F(QtUITest, StatusKindShowsTheWindowThenRemovesIt)
{
    ScopedClock clock; // the six seconds pass on a fake clock
    bool seenWindow = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout,
                     [&] { seenWindow = seenWindow || (qtui->CurrentStatus() && qtui->CurrentStatus()->isVisible()); });
    // An interval of 0 fires on every pass of the event loop, so the window is sampled while
    // ShowMsg handles events during its wait. The flag stays set once the window was seen, since
    // it is gone by the time ShowMsg returns.
    watch.start(0);
    ShowMsg("Saved", kMsgStatus);
    watch.stop();
    EXPECT_TRUE(seenWindow);
    EXPECT_GE(clock->sleptMs, 6050);
    EXPECT_EQ(qtui->CurrentStatus(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// EXPECT_EXIT runs the call in a child process, so the test program itself goes on.
TEST_F(QtUITest, EndProgramEndsWithTheCode) { EXPECT_EXIT(qtui->EndProgram(255), ::testing::ExitedWithCode(255), ""); }

TEST_F(QtUITest, StatusWindowInGerman)
{
    LoadBuiltInCatalogues();
    SetLanguage("de");
    qtui->ShowStatus("Dateien werden kopiert", true);
    auto* status = qtui->CurrentStatus();
    ASSERT_NE(status, nullptr);
    // The text has no "|", so all of it is the message and the title falls back to "Status".
    EXPECT_EQ(status->windowTitle(), "Status");
    EXPECT_EQ(Find<QLabel>(status, "Label1")->text(), "Bitte warten...");
    EXPECT_EQ(Find<QPushButton>(status, "ButtonCancel")->text(), "Abbrechen");
    // A screen reader hears the window's language: the message under its heading, and the
    // turning wheel, which has no text of its own, as the heading.
    EXPECT_EQ(test::HeardName(Find<QPlainTextEdit>(status, "Memo1")), "Bitte warten...");
    EXPECT_EQ(test::HeardName(status->findChild<QWidget*>(QStringLiteral("AdvPictureSpinner"))), "Bitte warten...");
    qtui->HideStatus();
    // The language outlives the window and the fixture, so it is put back for tests that compare
    // English texts.
    SetLanguage("C");
}
