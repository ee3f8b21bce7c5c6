// The two questions of a certificate logon: which client certificate (a list with subject,
// issuer, serial, validity and where it is kept; OK takes the selected one, a double click the
// clicked one) and a token's PIN (hidden as typed, handed back once and not kept by the dialog).
// The engine asks them through the UI bridge, whose engine thread waits for the answer.
//
// UI thread only.
#pragma once
#include <QDialog>
#include <string>
#include <vector>

#include "engine/ui_sink.h"
#include "vorn/dialogs/dialog_context.h"

class QLineEdit;
class QTreeWidget;

namespace vorn {

constexpr int kDialogCertificateChoice = 320;
constexpr int kDialogTokenPin = 321;

class CertificateChoiceDialog final : public QDialog {
public:
    CertificateChoiceDialog(const DialogContext& context,
                            const std::vector<engine::UiCertificate>& certificates,
                            QWidget* parent = nullptr);
    // The chosen certificate's index once the dialog was accepted; -1 otherwise.
    int Chosen() const { return m_chosen; }
    QTreeWidget* List() { return m_list; }
    // Takes the certificate in `row` (the OK button with that row selected).
    void Choose(int row);

private:
    QTreeWidget* m_list;
    int m_chosen = -1;
};

class TokenPinDialog final : public QDialog {
public:
    TokenPinDialog(const DialogContext& context, const std::string& token, QWidget* parent = nullptr);
    ~TokenPinDialog() override;
    QLineEdit* PinField() { return m_pin; }
    // The PIN typed; the field is cleared.
    std::string TakePin();

private:
    QLineEdit* m_pin;
};

// Modal runs: the chosen index (-1 none: also when `limitMs` passed without a choice, as the
// dialog then closes itself); true with *pin when the user gave one.
int RunCertificateChoice(const DialogContext& context, const std::vector<engine::UiCertificate>& certificates,
                         QWidget* parent, int limitMs);
bool RunTokenPin(const DialogContext& context, const std::string& token, std::string* pin, QWidget* parent);

}  // namespace vorn
