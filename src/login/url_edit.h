#pragma once
// The host list editor's behaviour, `TFormURLEdit`, apart from its widgets (`URLEditView`): one
// host entry per line, kept exactly as typed; OK hands the lines back, Cancel and Escape drop them.
#include "common/modal_result.h"

#include <string>
#include <vector>

namespace qx {

// The fixed texts of the host list editor, translated.
struct URLEditTexts {
    std::string caption, enterOneUrl, example, ok, cancel;
};

// The host list editor as TFormURLEdit sees it. Called on the user-interface
// thread only, from TFormURLEdit; EndModal closes the dialog once the running
// handler has returned.
class URLEditView {
public:
    virtual ~URLEditView() = default;
    virtual void SetFixedTexts(const URLEditTexts& texts) = 0;
    // The editor's whole text, lines separated by "\n".
    virtual void SetText(const std::string& text) = 0;
    virtual std::string Text() = 0;
    virtual void EndModal(ModalResult result) = 0;
};

// The host list editor: one host entry per line, kept exactly as typed (empty
// lines and blanks included). The view calls FormCreate once after building
// its widgets, then the handlers.
class TFormURLEdit {
public:
    explicit TFormURLEdit(URLEditView& view) : view_(view) {}

    void FormCreate();
    void SetLines(const std::vector<std::string>& lines);
    // The editor's lines; a final line break adds no empty entry.
    std::vector<std::string> GetLines();
    void ButtonOkClick();
    void ButtoCancelClick();
    // Escape closes with Cancel; true when the key was swallowed.
    bool FormKeyPress(char key);

    ModalResult Result() const { return result_; }

private:
    void Close(ModalResult result);

    URLEditView& view_;
    ModalResult result_ = ModalResult::None;
};

// The example address the dialog shows.
extern const char* const kExampleHostURL;

} // namespace qx
