#include "gateway_pin.h"

#include <cctype>
#include <utility>

#include "dailylog/shared_daily_log.h"

namespace engine {

TwGatewayPin::TwGatewayPin(std::shared_ptr<platform::SettingsStore> settings, std::string userKey, UiSink& ui)
    : m_settings(std::move(settings)), m_key(std::move(userKey) + "\\GatewayCertificates"), m_ui(ui) {}

void TwGatewayPin::Keep(const std::string& key, const std::string& name, const std::string& presented) {
    if (m_settings->SetString(key, name, presented) != platform::kRegOk)
        TW_LOG(LOG_CLIENT_LOGIN, 1, "[CheckGatewayCertificate] the certificate of %s cannot be kept",
               name.c_str());
}

std::optional<std::string> TwGatewayPin::Check(const std::string& gateway, WORD port,
                                               const std::string& presented) {
    std::string name;
    for (const char c : gateway) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += ":" + std::to_string(port);
    if (presented.empty()) return "The gateway " + name + " presented no certificate; logon refused.";
    std::string pinned;
    const LONG rc = m_settings->GetString(m_key, name, &pinned);
    if (rc == platform::kRegOk && pinned == presented) return std::nullopt;
    if (rc != platform::kRegOk) {
        if (rc != platform::kRegFileNotFound)
            TW_LOG(LOG_CLIENT_LOGIN, 1,
                   "[CheckGatewayCertificate] the trusted certificate of %s cannot be read (%ld)",
                   name.c_str(), static_cast<long>(rc));
        // Only a gateway without a pin is pinned: one whose pin cannot be read (another type, a
        // part of the settings that cannot be used) is refused, never silently pinned anew.
        if (rc == platform::kRegFileNotFound) {
            Keep(m_key, name, presented);
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[CheckGatewayCertificate] %s: first certificate %s kept",
                   name.c_str(), presented.c_str());
            return std::nullopt;
        }
        return "The trusted certificate of the gateway " + name + " cannot be read; logon refused.";
    }
    const std::string change = "The certificate of the gateway " + name +
                               " has changed.\nTrusted before (SHA-256): " + pinned +
                               "\nPresented now (SHA-256): " + presented;
    TW_LOG(LOG_CLIENT_LOGIN, 1, "[CheckGatewayCertificate] %s", change.c_str());
    if (m_ui.AskYesNo(
            change + "\n\nSomeone may be posing as the gateway. Trust the new certificate and log on?", "")) {
        Keep(m_key, name, presented);
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[CheckGatewayCertificate] %s: the user trusts %s", name.c_str(),
               presented.c_str());
        return std::nullopt;
    }
    return change + "\nThe logon was refused.";
}

}  // namespace engine
