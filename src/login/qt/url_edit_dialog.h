#pragma once
#include "login/url_edit.h"

#include <QDialog>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qx::qt {

// The "Hosts List" dialog: binds widgets to TFormURLEdit.
class URLEditDialog final : public QDialog, private URLEditView {
public:
    explicit URLEditDialog(QWidget* parent = nullptr);
    ~URLEditDialog() override;

    TFormURLEdit& Logic() { return logic_; }

protected:
    void reject() override;

private:
    void SetFixedTexts(const URLEditTexts& texts) override;
    void SetText(const std::string& text) override;
    std::string Text() override;
    void EndModal(ModalResult result) override;

    TFormURLEdit logic_;
    QPlainTextEdit* jvMemo1_;
    QLabel* labelEnterOneUrl_;
    QLabel* labelExample_;
    QPushButton* buttonOk_;
    QPushButton* buttoCancel_;
};

// Runs the editor modally over `parent` with the host list's entries: the
// edited entries after OK, nothing after Cancel.
std::optional<std::vector<std::string>> RunURLEditDialog(QWidget* parent, const std::vector<std::string>& lines);

} // namespace qx::qt
