#include "vorn/dialogs/certificate_dialogs.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/log_text.h"

namespace vorn {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A token's label or a file's name, as the token or the file system gave it: one line, no
// control characters.
QString OneLine(const std::string& s) { return Q(platform::PrintableText(s)); }

QDialogButtonBox* OkCancel(QDialog* dialog, const DialogContext& ctx, int templateId) {
    auto* box = new QDialogButtonBox(dialog);
    box->addButton(ctx.Caption(templateId, 1, "OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    box->addButton(ctx.Caption(templateId, 2, "Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

CertificateChoiceDialog::CertificateChoiceDialog(const DialogContext& ctx,
                                                 const std::vector<engine::UiCertificate>& certificates,
                                                 QWidget* parent)
    : QDialog(parent), m_list(new QTreeWidget(this)) {
    setWindowTitle(ctx.Caption(kDialogCertificateChoice, 0, "Choose a client certificate"));
    MakeWhite(this);
    auto* prompt =
        PlainLabel(ctx.Caption(kDialogCertificateChoice, 3, "Choose the certificate to log on with:"), this);
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({ctx.Caption(kDialogCertificateChoice, 4, "Subject"),
                             ctx.Caption(kDialogCertificateChoice, 5, "Issuer"),
                             ctx.Caption(kDialogCertificateChoice, 6, "Serial number"),
                             ctx.Caption(kDialogCertificateChoice, 7, "Valid from"),
                             ctx.Caption(kDialogCertificateChoice, 8, "Valid to"),
                             ctx.Caption(kDialogCertificateChoice, 9, "Kept in")});
    const QString onFile = ctx.Caption(kDialogCertificateChoice, 10, "store");
    const QString onToken = ctx.Caption(kDialogCertificateChoice, 11, "token");
    for (const auto& c : certificates) {
        const QString kept = (c.onToken ? onToken : onFile) + ": " + OneLine(c.store);
        m_list->addTopLevelItem(new QTreeWidgetItem(
            QStringList{Q(c.subject), Q(c.issuer), Q(c.serial), Q(c.validFrom), Q(c.validTo), kept}));
    }
    if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
    for (int i = 0; i < m_list->columnCount(); ++i) m_list->resizeColumnToContents(i);
    auto* buttons = OkCancel(this, ctx, kDialogCertificateChoice);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        Choose(m_list->currentItem() ? m_list->indexOfTopLevelItem(m_list->currentItem()) : -1);
    });
    connect(m_list, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { Choose(m_list->indexOfTopLevelItem(item)); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(prompt);
    layout->addWidget(m_list);
    layout->addWidget(buttons);
    // Wide enough for every column, as far as the screen lets it be.
    resize(std::min(m_list->header()->length() + 48, 1100), 260);
}

void CertificateChoiceDialog::Choose(int row) {
    if (row < 0 || row >= m_list->topLevelItemCount()) return;
    m_chosen = row;
    accept();
}

TokenPinDialog::TokenPinDialog(const DialogContext& ctx, const std::string& token, QWidget* parent)
    : QDialog(parent), m_pin(new QLineEdit(this)) {
    setWindowTitle(ctx.Caption(kDialogTokenPin, 0, "Token PIN"));
    MakeWhite(this);
    m_pin->setEchoMode(QLineEdit::Password);
    m_pin->setMaxLength(255);
    auto* buttons = OkCancel(this, ctx, kDialogTokenPin);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PlainLabel(ctx.Caption(kDialogTokenPin, 3, "Enter the PIN of the token:"), this));
    layout->addWidget(PlainLabel(OneLine(token), this));
    layout->addWidget(m_pin);
    layout->addWidget(buttons);
}

TokenPinDialog::~TokenPinDialog() { m_pin->clear(); }

std::string TokenPinDialog::TakePin() {
    std::string pin = m_pin->text().toStdString();
    m_pin->clear();
    return pin;
}

int RunCertificateChoice(const DialogContext& context, const std::vector<engine::UiCertificate>& certificates,
                         QWidget* parent, int limitMs) {
    CertificateChoiceDialog dialog(context, certificates, parent);
    // A choice after the limit would be refused: the dialog does not outlive it.
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);  // a coarse timer may end it before the engine's limit
    QObject::connect(&limit, &QTimer::timeout, &dialog, &QDialog::reject);
    limit.start(limitMs);
    dialog.exec();
    return dialog.Chosen();
}

bool RunTokenPin(const DialogContext& context, const std::string& token, std::string* pin, QWidget* parent) {
    TokenPinDialog dialog(context, token, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    *pin = dialog.TakePin();
    return !pin->empty();
}

}  // namespace vorn
