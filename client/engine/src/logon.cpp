// The logon sequence: parameters, gateway connection, TLS, SSR logon, registration; then the
// host opens the session.
#include <unistd.h>

#include <utility>

#include "connector_text.h"
#include "dailylog/shared_daily_log.h"
#include "gateway_dialer.h"
#include "gateway_pin.h"
#include "engine/connector_utils.h"
#include "engine/logon.h"
#include "platform/clock_wait.h"

namespace engine {

namespace {

constexpr std::size_t kPasswordMax = 127;

void CloseSocket(int* fd) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

}  // namespace

TwLogon::TwLogon(LogonHost& host, LogonLink& link, LogonDeps deps)
    : m_host(host),
      m_link(link),
      m_deps(std::move(deps)),
      m_ui(*m_deps.ui),
      m_timing(m_deps.timing),
      m_clock(*m_deps.clock),
      m_settings(m_deps.settings),
      m_key(m_deps.settingsKey) {
    m_dialer = std::make_unique<TwGatewayDialer>(
        m_clock, m_waitLogon,
        TwGatewayDialer::Hooks{[this](int textId) { Ui(UI_CODE_PROGRESS_TEXT, textId); },
                               [this](int textId) { m_host.Box(m_ui.LanguageText(textId)); },
                               [this](int number, const char* text) { ReportError(number, text); }});
    m_pin = std::make_unique<TwGatewayPin>(m_settings, m_key, m_ui);
}

TwLogon::~TwLogon() = default;

GatewayProxy TwLogon::CurrentProxy() { return m_dialer->CurrentProxy(); }

SavedLogon TwLogon::SavedParameters() {
    const auto rec = m_record.Lock();
    return SavedLogon{rec->user, rec->password, rec->domain};
}

void TwLogon::SetPassword(const std::string& password) {
    m_record.Lock()->password = password.substr(0, kPasswordMax);
}

LogonResult TwLogon::Results() {
    LogonResult r = m_record.Lock()->results;
    r.sessionId = m_record.sessionId.load();
    return r;
}

void TwLogon::ForgetSession() {
    m_record.sessionId = 0;
    m_record.Lock()->results.virtualIp = 0;
}

int TwLogon::WaitAny(platform::Event* const* events, std::size_t count, DWORD ms) {
    const DWORD rc = platform::WaitForAny(events, count, ms, m_clock);
    if (rc >= platform::kWaitObject0 && rc < platform::kWaitObject0 + count)
        return static_cast<int>(rc - platform::kWaitObject0);
    return -1;
}

void TwLogon::Pause(DWORD ms) {
    platform::Event* events[] = {&m_waitLogon};
    WaitAny(events, 1, ms);
}

bool TwLogon::InformUpdateOnly() {
    ReportError(0, kTextOk);
    m_waitLogon.Reset();
    if (!WaitPreviousSessionClosed()) return false;
    m_link.ResetLinkEvents();
    m_host.SetStatus(TW_CLT_STATUS_OFFLINE);
    m_link.SetCancelEvent(&m_waitLogon);
    int fd = -1;
    if (!LogonHandleTcpConnection(false, &fd)) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] LogonHandleTcpConnection失败");
        return false;
    }
    Ui(UI_CODE_PROGRESS_TEXT, kTxtTls);
    if (!LogonHandleSslConnection(fd, false)) {
        TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] LogonHandleSslConnection失败");
        return false;
    }
    // A notice the gateway never got is not told as given: the update is still to be announced.
    if (!InformServerSetUpdateStatus()) return false;
    m_host.EndLogoff();
    Ui(UI_CODE_PROGRESS_TEXT, kTxtInformed);
    Ui(UPDATE_STATUS_OFFLINE);
    Disconnect();
    return true;
}

LogonOutcome TwLogon::DecideOutcome(bool online, Refusal refusal) {
    if (online) return LogonOutcome::kOnline;
    switch (refusal) {
        case Refusal::kNone: return LogonOutcome::kRetried;
        // The gateway's or the user's answer, and the certificates on either side, stay the same
        // on every further try.
        case Refusal::kCredentialsRefused:
        case Refusal::kHardwareIdUnregistered:
        case Refusal::kHardwareIdPending:
        case Refusal::kSessionDeclined:
        case Refusal::kAddressUnusable:
        case Refusal::kNoClientCertificate:
        case Refusal::kClientCertificateInvalid:
        case Refusal::kUserState:
        case Refusal::kRegistrationRefused:
        case Refusal::kGatewayCertificate: return LogonOutcome::kEnds;
    }
    return LogonOutcome::kRetried;
}

LogonOutcome TwLogon::LogonUserToDomain(const std::string& user, const std::string& password,
                                        const std::string& domain, bool relogon, bool hardIdLogon) {
    m_refusal = Refusal::kNone;
    const bool online = RunLogon(user, password, domain, relogon, hardIdLogon);
    return DecideOutcome(online, m_refusal);
}

bool TwLogon::RunLogon(const std::string& user, const std::string& password, const std::string& domain,
                       bool relogon, bool hardIdLogon) {
    const bool fresh = !relogon;
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] 开始登录SSLVPN网关");
    Ui(UI_CODE_PROGRESS_TEXT, kTxtLogonStart);
    Ui(UPDATE_STATUS_CAN_CANCEL);
    if (fresh) m_host.PrintSystemRouteTable();
    m_host.ForgetLogonDone();
    m_link.BeginLogonTraffic(fresh);
    if (fresh) {
        if (!LogonInitParameters(user, password, domain)) {
            TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] LogonInitParameters失败");
            return false;
        }
        if (m_webLogon.load() && m_informUpdate.load()) return InformUpdateOnly();
        if (!m_host.LogonInitAdapter()) return false;
    } else {
        std::string server;
        {
            const auto rec = m_record.Lock();
            server = rec->serverName;
        }
        const DWORD address = ResolveAddress(server.c_str());
        if (address != 0xFFFFFFFFu) m_record.serverAddress = address;
    }
    ReportError(0, "");
    m_waitLogon.Reset();
    // The end of the previous session comes first, so that its disconnect cannot be taken for a
    // failure of the new handshake.
    if (!WaitPreviousSessionClosed()) {
        ReportError(kErrCancelled, kTextCancelled);
        if (fresh) Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    m_link.ResetLinkEvents();
    m_host.SetStatus(fresh ? TW_CLT_STATUS_OFFLINE : TW_CLT_STATUS_GW_RELOGON_INIT);
    m_link.SetCancelEvent(&m_waitLogon);
    Ui(UI_CODE_PROGRESS_TEXT, kTxtCreateSocket);

    int fd = -1;
    if (!LogonHandleTcpConnection(relogon, &fd)) {
        if (fresh) Ui(UPDATE_STATUS_OFFLINE);
        return false;
    }
    Ui(UI_CODE_PROGRESS_TEXT, kTxtTls);
    const int tls = LogonHandleSslConnection(fd, relogon);
    fd = -1;  // the link owns it now, or closed it
    if (!tls) {
        if (fresh) Ui(UPDATE_STATUS_OFFLINE);
        CloseSocket(&fd);
        return false;
    }
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] SSL协商成功");
    Ui(UI_CODE_PROGRESS_TEXT, kTxtTlsOk);
    if (!AuthenticateAndRegister(relogon, hardIdLogon)) return false;
    return m_host.OpenSession(m_logonStatus.load(), relogon);
}

// The SSR logon and, where the gateway asks for it, the registration with a certificate.
bool TwLogon::AuthenticateAndRegister(bool relogon, bool hardIdLogon) {
    m_logonStatus = -1;
    const SsrAuth auth = LogonHandleSsrAuth(relogon, hardIdLogon);
    if (auth == SsrAuth::kFailed) {
        EndFailedLogon(relogon);
        return false;
    }
    if (auth == SsrAuth::kRetryLater) {
        m_host.SetStatus(TW_CLT_STATUS_GW_RELOGON_INIT);
        Disconnect();
        return false;
    }
    TW_LOG(LOG_CLIENT_LOGIN, 4, "[LogonUserToDomain] Logon Server Success.");
    Ui(UI_CODE_PROGRESS_TEXT, kTxtServerOk);
    bool registration = false;
    {
        const auto rec = m_record.Lock();
        registration = relogon ? rec->results.registerRelogon : rec->results.registerFresh;
    }
    // A session the gateway no longer knows (or a relogon that sent nothing) brings no session,
    // address or ticket of this logon to register, only a flag left from an earlier answer: the
    // registration would fail and take the password question's place (and end a relogon).
    if (registration && m_logonStatus.load() != QEL_WEB_RELOGON_SESSION_NOT_OK &&
        !LogonHandleCertAuth(relogon)) {
        EndFailedLogon(relogon);
        return false;
    }
    return true;
}

void TwLogon::EndFailedLogon(bool relogon) {
    if (relogon) {
        m_host.LogoffConfigAdapter(false);
        Ui(UI_CODE_CLEAN_CACHE);
    }
    m_host.SetStatus(TW_CLT_STATUS_OFFLINE);
    Ui(UPDATE_STATUS_OFFLINE);
    Disconnect();
}

}  // namespace engine
