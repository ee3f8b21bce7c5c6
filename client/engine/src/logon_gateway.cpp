// The first steps of a logon: the logon parameters and the proxy from the store, the TCP
// connection (direct or through the proxy's CONNECT), the plain hello, and the TLS handshake.
#include <unistd.h>

#include <optional>

#include "platform/client_settings.h"
#include "connector_text.h"
#include "gateway_dialer.h"
#include "gateway_pin.h"
#include "dailylog/shared_daily_log.h"
#include "engine/cipher_lists.h"
#include "engine/connector_utils.h"
#include "engine/logon.h"

namespace engine {

// The browser logon's user and session, as the service stored them; false (reported) without.
bool TwLogon::ReadWebLogonSession(std::string* logonUser, DWORD* session) {
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Web登录");
    const LONG u = m_settings->GetString(m_key, platform::client_settings::kQelUsername, logonUser);
    if (u != platform::kErrorSuccess || logonUser->empty()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Web登录，从注册表获取账户名错误0x%x",
               static_cast<unsigned>(u));
        Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    const LONG s = m_settings->GetDword(m_key, platform::client_settings::kSessionId, session);
    if (s != platform::kErrorSuccess || *session == 0) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Web登录，从注册表获取SessionId错误0x%x",
               static_cast<unsigned>(s));
        Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Web登录，从注册表获取SessionId=%d",
           static_cast<int>(*session));
    return true;
}

bool TwLogon::LogonInitParameters(const std::string& user, const std::string& password,
                                  const std::string& domain) {
    if (m_settings->OpenKey(m_key) != platform::kErrorSuccess) {
        ReportError(kErrSettings, "");
        Ui(UI_CODE_MESSAGE, kTxtOpenKey);
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] 打开注册表错误 0x%x", 2);
        Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    std::string server;
    const LONG rc = m_settings->GetString(m_key, platform::client_settings::kServerAddr, &server);
    if (rc != platform::kErrorSuccess || server.empty()) {
        ReportError(kErrServerAddress, "");
        Ui(UI_CODE_MESSAGE, kTxtServerAddress);
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] 获取服务器地址错误 0x%x", static_cast<unsigned>(rc));
        Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    server = server.substr(0, 127);
    DWORD value = 0;
    const bool useStatic = m_settings->GetDword(m_key, platform::client_settings::kUseStatic, &value) ==
                               platform::kErrorSuccess &&
                           value == 1;
    DWORD isAddress = 1;
    if (m_settings->GetDword(m_key, platform::client_settings::kIsServerAddr, &isAddress) !=
        platform::kErrorSuccess)
        isAddress = 1;
    DWORD port = 0;
    if (m_settings->GetDword(m_key, platform::client_settings::kServerPortNum, &port) !=
            platform::kErrorSuccess ||
        port == 0 || port > 65535)
        port = 443;
    m_record.serverAddress = isAddress != 0 ? ResolveAddress(server.c_str()) : 0xFFFFFFFFu;

    std::string logonUser = user, storedDomain, storedPassword = password;
    DWORD session = 0;
    if (m_webLogon.load()) {
        if (!ReadWebLogonSession(&logonUser, &session)) return false;
        storedPassword.clear();
    } else {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] 非Web登录");
        if (!domain.empty()) {
            logonUser = user + "@" + domain;
            storedDomain = domain;
        } else if (const std::size_t at = user.find('@'); at != std::string::npos) {
            storedDomain = user.substr(at + 1);
        }
    }
    {
        const auto rec = m_record.Lock();
        rec->serverName = server;
        rec->serverPort = static_cast<WORD>(port);
        rec->useStatic = useStatic;
        rec->user = logonUser;
        rec->domain = storedDomain;
        rec->password = storedPassword.substr(0, 127);
        rec->results.gatewayText = server;
    }
    m_record.sessionId = session;
    Ui(UI_CODE_PROGRESS_TEXT, kTxtParameters);
    TW_LOG(LOG_CLIENT_LOGIN, 4,
           "[LogonUserToDomain] 获取服务器地址及登录用户信息成功, 服务器地址 %s:%d，登录用户ssid=%d",
           server.c_str(), static_cast<int>(port), static_cast<int>(session));
    LoadProxySetting();
    return true;
}

void TwLogon::LoadProxySetting() {
    if (!m_dialer->LoadProxySetting(*m_settings, m_key)) return;
    const GatewayProxy proxy = m_dialer->CurrentProxy();
    m_link.UseHttpProxy(proxy.on ? proxy.address : 0, proxy.port, proxy.user, proxy.password);
}

int TwLogon::CreateSocketAndHandshake(DWORD address, WORD port, int ms, bool relogon) {
    if (m_deps.connectGateway) return m_deps.connectGateway(address, port, ms, relogon);
    return m_dialer->Dial(address, port, ms, relogon);
}

bool TwLogon::LogonHandleTcpConnection(bool relogon, int* fd) {
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleTcpConnection] 正在登录服务器 CONNECT QEL_GATEWAY HTTP 1.1");
    if (m_waitLogon.IsSet()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleTcpConnection] 用户取消登录");
        Ui(UI_CODE_PROGRESS_TEXT, kTxtCancel);
        ReportError(kErrCancelled, kTextCancelled);
        return false;
    }
    if (*fd >= 0) return true;
    WORD port = 443;
    {
        const auto rec = m_record.Lock();
        port = rec->serverPort;
    }
    *fd = CreateSocketAndHandshake(m_record.serverAddress.load(), port,
                                   static_cast<int>(m_timing.serverConnectMs), relogon);
    if (*fd >= 0) return true;
    // A cancel during the connect is the user's, not a failure of the server.
    if (m_waitLogon.IsSet() && LastError() == 0) {
        Ui(UI_CODE_PROGRESS_TEXT, kTxtCancel);
        ReportError(kErrCancelled, kTextCancelled);
        return false;
    }
    const bool protocolError = LastError() == kErrProtocol;
    Ui(UI_CODE_PROGRESS_TEXT, kTxtTcpFailed);
    if (relogon) {
        TW_LOG(LOG_CLIENT_LOGIN, 4,
               "[LogonHandleTcpConnection] CONNECT QEL_GATEWAY HTTP 连接失败, "
               "不能连接服务器,由重试线程安排下一次");
        Ui(UI_CODE_PROGRESS_TEXT, kTxtRelogonRetry);
        if (!protocolError) ReportError(kErrConnect, kTextRelogonFailed);
    } else {
        TW_LOG(LOG_CLIENT_LOGIN, 4,
               "[LogonHandleTcpConnection] CONNECT QEL_GATEWAY HTTP 连接失败, 不能连接服务器");
        // A gateway that answered the hello wrongly keeps its protocol error as the reason.
        if (!protocolError) ReportError(kErrConnect, kTextNoServer);
        Ui(UI_CODE_MESSAGE, kTxtNoAnswer);
    }
    return false;
}

bool TwLogon::WaitPreviousSessionClosed() {
    // Bounded, and a cancel ends it: a session whose end never comes must not hold the logon.
    const platform::ClockDeadline deadline(m_clock, m_timing.previousSessionCloseMs);
    while (!m_link.PreviousSessionClosed()) {
        if (deadline.Expired()) {
            TW_LOG(LOG_CLIENT_LOGIN, 4,
                   "[WaitPreviousSessionClosed] previous TLS session still open after %u ms, go on",
                   static_cast<unsigned>(m_timing.previousSessionCloseMs));
            return true;
        }
        platform::Event* events[] = {&m_waitLogon};
        if (WaitAny(events, 1, m_timing.previousSessionPollMs) == 0) return false;
    }
    return true;
}

bool TwLogon::CheckGatewayCertificate(const std::string& gateway, WORD port) {
    const std::optional<std::string> refused =
        m_pin->Check(gateway, port, m_link.PeerCertificateFingerprint());
    if (!refused) return true;
    TW_LOG(LOG_CLIENT_LOGIN, 1, "[CheckGatewayCertificate] %s", refused->c_str());
    Disconnect();
    UiText(UI_CODE_MESSAGE, *refused);
    ReportError(kErrCertInvalid, refused->c_str());
    Refuse(Refusal::kGatewayCertificate);
    return false;
}

bool TwLogon::LogonHandleSslConnection(int fd, bool relogon) {
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleSslConnection] 开始协议SSL协商");
    if (m_waitLogon.IsSet()) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleSslConnection] 用户取消登录");
        Ui(UI_CODE_PROGRESS_TEXT, kTxtCancel);
        ReportError(kErrCancelled, kTextCancelled);
        ::close(fd);
        return false;
    }
    m_link.ReleaseSession();
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleSslConnection] ## TW_SSL_DEFAULT_CIPHERS");
    {
        const auto rec = m_record.Lock();
        rec->results.cipherSelector = 3;
    }
    m_link.SetCipherList(DefaultCipherList());
    WORD port = 443;
    {
        const auto rec = m_record.Lock();
        port = rec->serverPort;
    }
    if (!m_link.Attach(fd, m_record.serverAddress.load(), port)) {
        Ui(UI_CODE_PROGRESS_TEXT, kTxtAttachFailed);
        if (relogon) {
            Ui(UI_CODE_PROGRESS_TEXT, kTxtAttachRetry);
            Pause(m_timing.relogonFailPauseMs);
            ReportError(kErrConnect, kTextRelogonFailed);
        } else {
            ReportError(kErrConnect, kTextCannotConnect);
            Ui(UI_CODE_MESSAGE, kTxtAttachFailed);
        }
        return false;
    }
    Ui(UI_CODE_PROGRESS_TEXT, kTxtTlsWait);
    platform::Event* events[] = {&m_link.ConnectEvent(), &m_waitLogon, &m_link.DisconnectEvent()};
    switch (WaitAny(events, 3, m_timing.tlsHandshakeMs)) {
        case 0: {
            std::string gateway;
            {
                const auto rec = m_record.Lock();
                gateway = rec->serverName;
            }
            if (!CheckGatewayCertificate(gateway, port)) return false;
            Ui(UI_CODE_PROGRESS_TEXT, kTxtTlsDone);
            return true;
        }
        case 1:
            Ui(UI_CODE_PROGRESS_TEXT, kTxtCancel);
            Disconnect();
            m_host.SetStatus(TW_CLT_STATUS_OFFLINE);
            ReportError(kErrCancelled, kTextCancelledBang);
            return false;
        case 2:
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleSslConnection] 网络连接断开，登录服务器失败");
            Disconnect();
            m_link.DisconnectEvent().Reset();
            Ui(UI_CODE_PROGRESS_TEXT, kTxtDisconnected);
            ReportError(kErrRelogon, kTextRelogonFailed);
            return false;
        default:
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonHandleSslConnection] 60秒SSL协商超时，登录失败");
            Disconnect();
            if (relogon) {
                Ui(UI_CODE_PROGRESS_TEXT, kTxtTlsTimeoutRetry);
                Pause(m_timing.relogonFailPauseMs);
                ReportError(kErrRelogon, kTextRelogonFailed);
            } else {
                Ui(UI_CODE_MESSAGE, kTxtTlsTimeout);
                ReportError(kErrConnect, kTextTlsTimeout);
            }
            return false;
    }
}

}  // namespace engine
