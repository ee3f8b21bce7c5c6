// The adapter's two steps of a logon: prepared before the gateway is reached, and, once the
// gateway accepted the user, configured for the logon's status, the session online, the resource
// page.
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "platform/client_settings.h"
#include "connector_text.h"
#include "engine/resource_page.h"
#include "gateway_dialer.h"
#include "dailylog/shared_daily_log.h"
#include "engine/qel_connector.h"
#include "platform/process.h"

namespace engine {

// Shown when the driver does not hand the packet ring to this client (another program has it).
constexpr const char* kRingRefusedText =
    "The virtual adapter's packet channel is in use by another program or user; the logon was ended. "
    "Close the other client and log on again.";

namespace {

const char* LogonStatusName(int logonStatus) {
    switch (logonStatus) {
        case QEL_CLIENT_OR_WEB_LOGON_OK: return "QEL_CLIENT_OR_WEB_LOGON_OK";
        case QEL_CLIENT_RELOGON_PASSWORD_OK_FINDIP: return "QEL_CLIENT_RELOGON_PASSWORD_OK_FINDIP";
        case QEL_CLIENT_RELOGON_PASSWORD_OK_NOT_FINDIP: return "QEL_CLIENT_RELOGON_PASSWORD_OK_NOT_FINDIP";
        case QEL_WEB_RELOGON_SESSION_OK: return "QEL_WEB_RELOGON_SESSION_OK";
        case QEL_WEB_RELOGON_SESSION_NOT_OK: return "QEL_WEB_RELOGON_SESSION_NOT_OK";
        default: return "?";
    }
}

}  // namespace

bool TwQelConnector::AdapterConfigFailed() {
    // The adapter's steps set their own reason where they have one; none may stay "done".
    if (LastError() == 0) ReportError(TW_ERROR_ADAPTER_CONFIG, kTextAdapterConfigFailed);
    return false;
}

bool TwQelConnector::LogonInitAdapter() { return m_adapter->LogonInitAdapter(); }

AdapterLogonResults TwQelConnector::AdapterResults() {
    AdapterLogonResults r;
    const GatewayProxy proxy = m_logon->CurrentProxy();
    {
        const auto rec = m_logon->Record().Lock();
        static_cast<SessionAddresses&>(r) = rec->results;
        r.hasRouteList = true;
        r.routes = rec->results.routes;
        r.cipherSelector = static_cast<DWORD>(rec->results.cipherSelector);
        if (proxy.on) {
            r.pinnedHosts.push_back(proxy.address);
            const DWORD server = m_logon->Record().serverAddress.load();
            if (server != 0 && server != 0xFFFFFFFFu) r.pinnedHosts.push_back(server);
        }
    }
    std::string text;
    WORD port = 0;
    if (m_session->Link()->PeerAddress(&text, &port)) {
        r.gatewayText = text;
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) r.peerAddress = ntohl(a.s_addr);
        const auto rec = m_logon->Record().Lock();
        rec->results.gatewayText = text;
    }
    if (m_session->Link()->LocalAddress(&text, &port)) {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) == 1) r.localAddress = ntohl(a.s_addr);
    }
    r.masterKey = m_session->Link()->MasterKey();
    return r;
}

// A relogon that keeps the session's address: the routes that are still there carry on, else the
// adapter is set up again; false: that failed.
bool TwQelConnector::ResumeDataPath() {
    if (!m_adapter->ExistResRoute()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] m_bExistResRoute %s So Need Add Route", "false");
        return m_adapter->LogonConfigAdapter(true) != 0;
    }
    m_driver->StartShare();
    // The relogon reopened the device, and the session the driver bound to the closed handle
    // ended with it: connecting the media again claims it for this one, without which the driver
    // keeps nothing the adapter sends.
    m_adapter->ChangeMediaStatus(1);
    m_switches.arpAnswering = true;
    StartReceiveThread();
    return true;
}

// The adapter's steps for the logon's status; false: the logon fails (reported).
bool TwQelConnector::ConfigureAdapter(int logonStatus, bool relogon) {
    switch (logonStatus) {
        case QEL_CLIENT_OR_WEB_LOGON_OK:
            m_adapter->SaveSystemRouteToFile(relogon);
            if (!m_adapter->LogonConfigAdapter(false)) return AdapterConfigFailed();
            break;
        case QEL_CLIENT_RELOGON_PASSWORD_OK_FINDIP:
            m_adapter->SaveSystemRouteToFile(relogon);
            if (!ResumeDataPath()) return AdapterConfigFailed();
            break;
        case QEL_CLIENT_RELOGON_PASSWORD_OK_NOT_FINDIP:
            m_adapter->LogoffConfigAdapter(true);
            m_adapter->ChangeMediaStatus(0);
            PrintSystemRouteTable();
            m_adapter->SaveSystemRouteToFile(relogon);
            if (!m_adapter->LogonConfigAdapter(true)) return AdapterConfigFailed();
            break;
        case QEL_WEB_RELOGON_SESSION_OK:
            m_adapter->SaveSystemRouteToFile(relogon);
            // The gateway kept the session and its address. A relogon stopped the sharing, the ARP
            // answers and the receive thread: without them again the session would show online
            // and carry nothing, so they come back as for a relogon that kept its address.
            if (!relogon) {
                StartReceiveThread();
            } else if (!ResumeDataPath()) {
                return AdapterConfigFailed();
            }
            break;
        default:
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] m_LogonStatus:%d Error Error!!!!!!!",
                   logonStatus);
            return false;
    }
    return true;
}

bool TwQelConnector::OpenSession(int logonStatus, bool relogon) {
    Ui(UPDATE_STATUS_CANNOT_CANCEL);
    Ui(UI_CODE_PROGRESS_TEXT, kTxtRegistered);
    if (m_settings->OpenKey(m_key) == platform::kErrorSuccess)
        m_settings->SetDword(m_key, platform::client_settings::kSessionId, m_logon->SessionId());
    m_session->Keeper().Online();
    m_status = TW_CLT_STATUS_GW_CERTIFIED;
    m_session->EndLogonBuffering();
    m_driver->OpenFilterHandler();
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] %s sessiond %d", LogonStatusName(logonStatus),
           static_cast<int>(m_logon->SessionId()));
    // A browser session the gateway no longer knows: the session id was stored and the status
    // was online for a moment, as for every answered logon, before the user is asked to log on
    // with a password. The status leaves online before the session is closed, so that its end
    // is not taken for a lost tunnel.
    if (logonStatus == QEL_WEB_RELOGON_SESSION_NOT_OK) {
        m_status = relogon ? TW_CLT_STATUS_GW_RELOGON_INIT : TW_CLT_STATUS_OFFLINE;
        Disconnect();
        if (!relogon) Ui(UPDATE_STATUS_OFFLINE);
        m_logon->SetWebLogonMode(false);
        Ui(UI_CODE_SWITCH_TO_CLIENT_LOGON);
        UiText(UI_CODE_NEED_PASSWORD, "Need input password");
        return false;
    }
    // Without the driver's ring the tunnel carries nothing, and the ring may be another user's:
    // the session's frames must never go there, so the logon ends before the adapter is touched.
    if ((logonStatus != QEL_WEB_RELOGON_SESSION_OK || relogon) && m_driver->StartShare() != 1) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] StartShare fail: the packet ring is not ours.");
        CallOwner(false);
        UiText(UI_CODE_MESSAGE, kRingRefusedText);
        return false;
    }
    m_adapter->SetLogonResults(AdapterResults(), relogon);
    if (!ConfigureAdapter(logonStatus, relogon)) return false;
    if (!m_adapter->GetMediaStatus()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] GetMediaStatus fail.");
        // The adapter (or the driver behind it) went away during the logon: that is the reason.
        ReportError(TW_ERROR_ADAPTER_CLOSED, m_ui.LanguageText(kTxtMediaFailed).c_str());
        CallOwner(false);
        Ui(UI_CODE_MESSAGE, kTxtMediaFailed);
        return false;
    }
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Logon VPN Success.");
    Ui(UPDATE_STATUS_ONLINE);
    m_logoffInProgress = 0;
    m_logonDone.Set();
    m_session->OnlineClock().Start();
    {
        const auto rec = m_logon->Record().Lock();
        rec->logonTime = static_cast<std::int64_t>(std::time(nullptr));
    }
    m_loggedOn = true;
    m_pendingLoggedOn = true;
    m_ui.TrayBalloon(m_ui.LanguageText(kTxtResourcePage), m_ui.LanguageText(kTxtOnline));
    if (!relogon && !m_logon->WebLogon()) OpenResourcePage();
    m_adapter->TestTransferDataOk();
    return true;
}

void TwQelConnector::OpenResourcePage() {
    DWORD noPage = 0;
    if (m_settings->GetDword(m_key, platform::client_settings::kNoResourcePage, &noPage) ==
            platform::kErrorSuccess &&
        noPage != 0)
        return;
    std::string server;
    DWORD port = 443;
    if (m_settings->GetString(m_key, platform::client_settings::kServerAddr, &server) !=
        platform::kErrorSuccess)
        return;
    if (m_settings->GetDword(m_key, platform::client_settings::kServerPortNum, &port) !=
            platform::kErrorSuccess ||
        port == 0)
        port = 443;
    char url[1200];
    std::snprintf(url, sizeof url, "https://%s:%d/sslvpnindex/client.php?sessionid=%d&username=%s",
                  server.substr(0, 127).c_str(), static_cast<int>(port),
                  static_cast<int>(m_logon->SessionId()), EncodeUserNameForQuery(UserName()).c_str());
    const bool opened = m_deps.openUrl ? m_deps.openUrl(url) : platform::OpenUrl(url);
    if (!opened) TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain]打开资源页失败, lasterror=0x%x", 0u);
}

}  // namespace engine
