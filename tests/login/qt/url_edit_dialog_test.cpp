/*
 * Checks the host list dialog by working its real widgets, which are looked up by object name,
 * with typed text, key presses and mouse clicks. Layout and translation are tested on a dialog the
 * test builds and owns. The other tests go through RunURLEditDialog, which returns only once the
 * dialog has closed, so each sets up an OnModal handler first and that handler does the typing and
 * closing. The outcome is an optional list: OK gives the lines in the editor, while Cancel and
 * Escape give no value.
 */
#include "common/catalogues.h"
#include "common/translation.h"
#include "login/qt/url_edit_dialog.h"
#include "support/gui_support.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace qx;
using namespace qx::test;

namespace {
QPlainTextEdit* Memo(QWidget* w) { return Find<QPlainTextEdit>(w, "JvMemo1"); }
} // namespace

TEST(URLEditDialog, LayoutTextsAndKeyboard)
{
    qt::URLEditDialog dialog;
    dialog.Logic().SetLines({"https://a.example", "https://b.example;x"});
    dialog.show();
    // The Tab checks further down need an active window, because Qt gives no widget the keyboard
    // focus in an inactive one.
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_GE(dialog.width(), 501);
    EXPECT_GE(dialog.height(), 210);
    EXPECT_EQ(dialog.windowTitle(), "Hosts List");
    // The editor fills the top; labels bottom left, buttons bottom right, below it.
    const QRect memo = Memo(&dialog)->geometry();
    EXPECT_EQ(memo.topLeft(), QPoint(8, 8));
    EXPECT_GE(memo.width(), 482);
    EXPECT_EQ(Memo(&dialog)->toPlainText(), "https://a.example\nhttps://b.example;x");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelEnterOneUrl")->text(), "Enter one URL per line.");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelEnterOneUrl")->buddy(), Memo(&dialog));
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelExample")->text(), "Example: https://appserver.example.com");
    const QRect ok = Find<QPushButton>(&dialog, "ButtonOk")->geometry();
    const QRect cancel = Find<QPushButton>(&dialog, "ButtoCancel")->geometry();
    EXPECT_GT(ok.top(), memo.bottom());
    EXPECT_LT(ok.right(), cancel.left());
    EXPECT_GE(cancel.right(), dialog.width() - 20);
    EXPECT_GT(Find<QLabel>(&dialog, "LabelExample")->geometry().top(), memo.bottom());
    // Growing the dialog grows the editor; the buttons keep to the corner.
    dialog.resize(dialog.width() + 100, dialog.height() + 80);
    // The layout has to act on the new size before any geometry is read. The rectangles taken
    // above are copies of the old positions, so the differences below are exactly the 100 by 80
    // pixels added.
    QCoreApplication::processEvents();
    EXPECT_EQ(Memo(&dialog)->width(), memo.width() + 100);
    EXPECT_EQ(Memo(&dialog)->height(), memo.height() + 80);
    EXPECT_EQ(Find<QPushButton>(&dialog, "ButtoCancel")->geometry().bottomRight(),
              cancel.bottomRight() + QPoint(100, 80));
    EXPECT_EQ(HeardName(Memo(&dialog)), Find<QLabel>(&dialog, "LabelEnterOneUrl")->text().toStdString());
    // Tab leaves the editor instead of typing a tab.
    Memo(&dialog)->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Focused() == Memo(&dialog); }));
    // Three presses close the circle: from the editor to OK, to Cancel and back to the editor.
    for (const char* name : {"ButtonOk", "ButtoCancel", "JvMemo1"}) {
        PressKey(Focused(), Qt::Key_Tab);
        EXPECT_EQ(Focused() ? Focused()->objectName() : QString(), name);
    }
    EXPECT_EQ(Memo(&dialog)->toPlainText(), "https://a.example\nhttps://b.example;x");
}

TEST(URLEditDialog, OkReturnsTheTypedLinesAsTheyStand)
{
    OnModal on([](QWidget* w) {
        Memo(w)->clear();
        TypeInto(Memo(w), "https://one.example");
        // Return must start a new line here and not press the dialog's default button. The two in
        // a row leave an empty line between the addresses.
        QTest::keyClick(Memo(w), Qt::Key_Return);
        QTest::keyClick(Memo(w), Qt::Key_Return);
        TypeInto(Memo(w), "  https://two.example;extra ");
        QTest::keyClick(Memo(w), Qt::Key_Return);
        QTest::mouseClick(Find<QPushButton>(w, "ButtonOk"), Qt::LeftButton);
    });
    const auto lines = qt::RunURLEditDialog(nullptr, {"https://old.example"});
    EXPECT_TRUE(on.Seen());
    ASSERT_TRUE(lines.has_value());
    // The empty line and the outer spaces come back untouched. The text ended with a Return, yet
    // the result has three entries and not a fourth, empty one.
    EXPECT_EQ(*lines, (std::vector<std::string>{"https://one.example", "", "  https://two.example;extra "}));
}

TEST(URLEditDialog, UnchangedAndEmptyConfirmations)
{
    {
        OnModal on([](QWidget* w) { QTest::mouseClick(Find<QPushButton>(w, "ButtonOk"), Qt::LeftButton); });
        const auto lines = qt::RunURLEditDialog(nullptr, {"https://a.example", "", "https://b.example"});
        ASSERT_TRUE(lines.has_value());
        EXPECT_EQ(*lines, (std::vector<std::string>{"https://a.example", "", "https://b.example"}));
    }
    {
        OnModal on([](QWidget* w) {
            Memo(w)->selectAll();
            TypeInto(Memo(w), "");
            Memo(w)->clear();
            PressKey(Memo(w), Qt::Key_O, Qt::AltModifier); // the &OK mnemonic
        });
        const auto lines = qt::RunURLEditDialog(nullptr, {"https://a.example"});
        ASSERT_TRUE(lines.has_value());
        // An emptied editor confirmed with OK is a list with no entries, which callers can tell
        // from the missing value of a cancelled dialog.
        EXPECT_TRUE(lines->empty());
    }
}

TEST(URLEditDialog, EscapeAndCancelLeaveTheListAlone)
{
    for (bool escape : {true, false}) {
        OnModal on([escape](QWidget* w) {
            // The text is changed first, so that leaving really has an edit to throw away.
            TypeInto(Memo(w), "https://changed.example");
            if (escape)
                PressKey(Memo(w), Qt::Key_Escape);
            else
                QTest::mouseClick(Find<QPushButton>(w, "ButtoCancel"), Qt::LeftButton);
        });
        EXPECT_FALSE(qt::RunURLEditDialog(nullptr, {"https://a.example"}).has_value());
        EXPECT_TRUE(on.Seen());
    }
}

TEST(URLEditDialog, German)
{
    LoadBuiltInCatalogues();
    SetLanguage("de");
    qt::URLEditDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Hostliste");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelEnterOneUrl")->text(), "Geben Sie eine URL pro Zeile ein.");
    EXPECT_EQ(Find<QLabel>(&dialog, "LabelExample")->text(), "Beispiel: https://appserver.example.com");
    EXPECT_EQ(Find<QPushButton>(&dialog, "ButtoCancel")->text(), "&Abbrechen");
    // The language holds for the whole process, and the first test expects the English texts.
    SetLanguage("C");
}
