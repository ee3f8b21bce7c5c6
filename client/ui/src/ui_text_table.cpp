#include "platform/client_settings.h"
#include "vorn/text_source.h"

namespace vorn {

UiTextTable UiTextTable::Build(bool chineseUi, platform::SettingsStore& store) {
    UiTextTable t;
    t.chineseUi = chineseUi;
    t.installPath = "C:\\Program Files\\Morvane\\MV-Vorn\\Client";
    t.version = platform::client_settings::kBuiltVersion;
    t.appTitle = chineseUi ? "MorvaneSSL-VPN客户端" : "Morvane-VornClient";
    t.companyName = chineseUi ? "莫尔凡网络技术有限公司" : "Morvane Networks Ltd.";
    t.companyName2 = t.companyName;
    t.aboutTitle = chineseUi ? "关于MorvaneSSL-VPN客户端" : "About Morvane-VornClient";
    t.logonBitmap = "logon-morvane.bmp";
    t.webSite = "https://www.morvane.example/";
    t.caption = t.appTitle;
    if (store.OpenKey(kClientKey) != platform::kRegOk) return t;
    std::string value;
    if (store.GetString(kClientKey, platform::client_settings::kInstallDir, &value) == platform::kRegOk)
        t.installPath = value;
    if (store.GetString(kClientKey, platform::client_settings::kVersion, &value) == platform::kRegOk)
        t.version = value;
    if (store.GetString(kClientKey, "Logon", &value) == platform::kRegOk) t.logonBitmap = value;
    if (store.GetString(kClientKey, "WebSite", &value) == platform::kRegOk) t.webSite = value;
    return t;
}

}  // namespace vorn
