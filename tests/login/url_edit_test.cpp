/*
 * Checks that the hosts editor turns a list of entries into text and back without loss, and that
 * closing it gives a single result. The form works through a view, which here is a plain object
 * that keeps the text and records each close.
 */
#include "login/url_edit.h"

#include <gtest/gtest.h>

using namespace qx;

namespace {
class TextView : public URLEditView {
public:
    std::string text;
    URLEditTexts texts;
    std::vector<ModalResult> ended;
    void SetFixedTexts(const URLEditTexts& t) override { texts = t; }
    void SetText(const std::string& t) override { text = t; }
    std::string Text() override { return text; }
    void EndModal(ModalResult r) override { ended.push_back(r); }
};
} // namespace

TEST(TFormURLEdit, EntriesSurviveTheEditorUnchanged)
{
    // An empty list and a list with one empty entry must stay different, and blanks or ";extra"
    // must survive.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"https://a.example"},
        {"https://a.example;extra", "", "  https://b.example  "},
        {"https://a.example", ""},
        {""},
        {"", ""},
    };
    for (const auto& list : lists) {
        TextView view;
        TFormURLEdit form(view);
        form.SetLines(list);
        EXPECT_EQ(form.GetLines(), list) << view.text;
    }
}

// A line break ends an entry instead of separating two, so "a\n" is one entry and "a\n\n" adds an
// empty one. A last line without a break still counts.
TEST(TFormURLEdit, TypedTextBecomesEntries)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}}, {"a\n", {"a"}}, {"a\n\n", {"a", ""}}, {"a\n\nb", {"a", "", "b"}}, {" a ;x\n", {" a ;x"}},
    };
    for (const auto& c : cases) {
        TextView view;
        TFormURLEdit form(view);
        view.text = c.text;
        EXPECT_EQ(form.GetLines(), c.lines) << c.text;
    }
}

TEST(TFormURLEdit, ResultsAndEscape)
{
    TextView view;
    TFormURLEdit form(view);
    form.FormCreate();
    EXPECT_EQ(view.texts.caption, "Hosts List");
    EXPECT_EQ(view.texts.enterOneUrl, "Enter one URL per line.");
    EXPECT_EQ(view.texts.example, "Example: https://appserver.example.com");
    EXPECT_FALSE(form.FormKeyPress('a'));
    EXPECT_TRUE(view.ended.empty());
    EXPECT_TRUE(form.FormKeyPress('\x1b'));
    // Escape has already closed the form with Cancel, so OK neither adds a second close nor
    // changes the result.
    form.ButtonOkClick(); // a second close is ignored
    EXPECT_EQ(view.ended, std::vector<ModalResult>{ModalResult::Cancel});
    EXPECT_EQ(form.Result(), ModalResult::Cancel);
}
