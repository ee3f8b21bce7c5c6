// Shows the logon page, the preferences dialog, the status window, the about box, the certificate
// choice, the token PIN dialog and the question before an update on the display, one after the
// other, with the catalogues installed next to the program. Before each picture it prints
// "READY <name>" and waits for a line on its standard input (screenshots.sh takes the picture
// meanwhile). Usage: vorn_dialog_shots en|zh   (run by screenshots.sh, which gives it a machine
// root of its own)
#include <QApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTranslator>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_connector.h"
#include "platform/machine_root.h"
#include "testsupport/screen_step.h"
#include "testsupport/temp_dir.h"
#include "vorn/dialogs/about_dialog.h"
#include "vorn/dialogs/certificate_dialogs.h"
#include "vorn/dialogs/dialog_rules.h"
#include "vorn/dialogs/language_catalogue.h"
#include "vorn/dialogs/logon_page.h"
#include "vorn/dialogs/preferences_dialog.h"
#include "vorn/dialogs/proxy_page.h"
#include "vorn/dialogs/status_dialog.h"

namespace {

class NoPrompter final : public vorn::Prompter {
public:
    void Message(const std::string&, const std::string&, vorn::BoxIcon) override {}
    bool AskYesNo(const std::string&, const std::string&, vorn::BoxIcon) override { return false; }
};

void Shoot(QWidget& w, const std::string& name) {
    w.move(40, 40);  // before it maps: a window manager places it there
    w.show();
    w.raise();
    testsupport::ScreenStep(name);
    w.hide();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s en|zh\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const bool chinese = std::string(argv[1]) == "zh";
    QTranslator qtTexts;  // the box's buttons in the language the client shows them in
    if (chinese && qtTexts.load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);
    std::string error;
    auto texts = vorn::LoadCatalogue(chinese, &error);
    if (!texts) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    testsupport::TempDir dir("vorn-shots");
    auto store = std::make_shared<platform::SettingsStore>(dir.File("settings.db"));
    const char* k = vorn::kClientKey;
    store->SetString(k, "InstallDir", dir.Path());
    store->SetString(k, "ServerAddr", "vpn.example.com");
    store->SetDword(k, "ServerPortNum", 443);
    store->SetString(k, "QelUsername", "alice");
    store->SetDword(k, "RemID", 1);
    store->SetString(k, "QelPassword", vorn::ScramblePassword("secret12"));
    store->SetString(k, "UseProxy", "Yes");
    store->SetString(k, "ProxyAddr", "proxy.example.com");
    store->SetString(k, "ProxyPort", "3128");
    store->SetString(k, "UseProxyAuth", "No");
    store->SetDword(k, "AutoExec", 1);
    // The machine starts the client with the system (the box shows the machine's entry).
    platform::MakeDirs(platform::AutostartDir());
    std::ofstream(platform::AutostartDir() + "/" + platform::kAutostartFileName) << "[Desktop Entry]\n";
    vorn::GatewayHistory history;
    for (const char* gw : {"gw2.example.com:8443", "vpn.example.com:443"}) {
        vorn::HistoryRecord r;
        r.server = gw;
        r.user = "alice";
        history.Update(r);
    }
    vorn::SaveHistoryFile(dir.Path(), history, &error);

    vorn::UiTextTable table;
    table.chineseUi = chinese;
    table.appTitle = chinese ? "MorvaneSSL-VPN客户端" : "Morvane-VornClient";
    table.caption = table.appTitle;
    table.version = "6.3.01.0";
    table.companyName = chinese ? "莫尔凡网络技术有限公司" : "Morvane Networks Ltd.";
    table.aboutTitle = chinese ? "关于MorvaneSSL-VPN客户端" : "About Morvane-VornClient";
    table.webSite = "https://www.morvane.example/";
    NoPrompter prompter;
    vorn::DialogContext ctx{texts.get(), &table, &prompter, nullptr, store};

    vorn::CLogonPage logon(ctx);
    logon.OnInitDialog();
    logon.setWindowTitle(QString::fromStdString(table.appTitle));
    logon.resize(420, 220);
    Shoot(logon, "logon-page");

    vorn::CProxyPage proxy(ctx);
    proxy.OnInitDialog();
    vorn::CPreferSettings prefs(ctx, logon, proxy, false, [](const std::string&) { return 1; });
    Shoot(prefs, "preferences");
    // An empty proxy address shows its hint, on the page and in the dialog.
    proxy.Controls().address->clear();
    proxy.setWindowTitle(QString::fromStdString(table.appTitle));
    proxy.resize(420, 220);
    Shoot(proxy, "proxy-page-empty-address");
    prefs.Proxy().address->clear();
    Shoot(prefs, "preferences-empty-proxy-address");

    engine::test::FakeConnector connector;
    connector.session.serverAddress = "vpn.example.com";
    connector.session.serverPort = 443;
    connector.session.userName = "alice";
    connector.session.virtualIp = 0xC6120005;
    connector.session.mask = 0xFFFFFF00;
    connector.session.sent = 123456;
    connector.session.received = 7654321;
    connector.session.onlineSeconds = 3725;
    vorn::CTwStatusDlg status(ctx, connector);
    status.resize(360, status.sizeHint().height());
    Shoot(status, "status");

    vorn::CAboutDlg about(ctx);
    about.adjustSize();  // the size the client shows it at
    Shoot(about, "about");

    const std::vector<engine::UiCertificate> certificates{
        {"C=CN/O=Example/CN=alice", "C=CN/O=Example/CN=Example Users CA", "01a4f3", "2026-01-05 08:00:00 UTC",
         "2027-01-05 08:00:00 UTC", "alice.p12", false},
        {"C=CN/O=Example/CN=alice", "C=CN/O=Example/CN=Example Token CA", "5c0e9b21",
         "2026-06-01 00:00:00 UTC", "2028-06-01 00:00:00 UTC", "alice-card", true}};
    vorn::CertificateChoiceDialog choice(ctx, certificates);
    Shoot(choice, "certificate-choice");
    vorn::TokenPinDialog pin(ctx, "alice-card");
    pin.adjustSize();
    Shoot(pin, "token-pin");

    // The question before an update names the version offered, as the client fills it in.
    std::string question = texts->Text(237);
    if (const auto at = question.find("%s"); at != std::string::npos) question.replace(at, 2, "6.3.02.0");
    QMessageBox ask(QMessageBox::Information, QString::fromStdString(texts->Text(235)),
                    QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No);
    ask.setTextFormat(Qt::PlainText);
    Shoot(ask, "update-question");
    return 0;
}
