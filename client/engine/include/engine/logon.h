// TwLogon: one client's logon to the gateway. It owns the logon's parameters and results (the
// record), the gateway list, the dialer (proxy, connect, hello), the TLS handshake's wait and the
// gateway certificate pin, and runs the sequence: parameters, gateway connection, TLS, SSR logon,
// registration with a client certificate. Once the gateway accepted the user, the host opens the
// session (adapter steps, online). It talks up only through its LogonHost.
//
// Threads: LogonUserToDomain runs on the worker or the relogon thread, one at a time (the logon
// guard, BeginLogon); the guard, the cancel and the reads of the record are safe from any thread.
// Lifetime: the host, the session, the deps' objects and the settings outlive the logon.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connector_control.h"
#include "engine/engine_timing.h"
#include "engine/logon_record.h"
#include "engine/tunnel_session.h"
#include "engine/ui_sink.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/settings_store.h"

namespace engine {

struct ConnectorDeps;
class TwGatewayDialer;
class TwGatewayPin;
struct GatewayProxy;

// What the logon needs of the connector around it.
class LogonHost {
public:
    virtual ~LogonHost() = default;
    // Progress texts and messages (textId < 0: no text).
    virtual void Ui(int code, int textId) = 0;
    virtual void UiText(int code, const std::string& text) = 0;
    // An error box, when the user wants them.
    virtual void Box(const std::string& text) = 0;
    // The connector's last error (the logon's and the session's); a non-zero one cuts the
    // logon's waits.
    virtual void ReportError(int number, const char* text) = 0;
    virtual int LastError() = 0;
    virtual void SetStatus(int status) = 0;
    // Closes the TLS session.
    virtual void Disconnect() = 0;
    // Adapter steps: the capture opened for a fresh logon, a relogon's failure undone.
    virtual bool LogonInitAdapter() = 0;
    virtual void PrintSystemRouteTable() = 0;
    virtual void LogoffConfigAdapter(bool keepForRelogon) = 0;
    virtual void EndLogoff() = 0;
    virtual void ForgetLogonDone() = 0;
    // Opens the session of a logon the gateway accepted (`outcome`: how); false: the logon fails.
    virtual bool OpenSession(int outcome, bool relogon) = 0;
};

class TwLogon {
public:
    // How a logon came out: online, failed and retried later, or failed for good.
    enum class LogonOutcome { kOnline, kRetried, kEnds };

    TwLogon(LogonHost& host, const ConnectorDeps& deps, std::shared_ptr<platform::SettingsStore> settings);
    ~TwLogon();
    TwLogon(const TwLogon&) = delete;
    TwLogon& operator=(const TwLogon&) = delete;
    // The session whose link the logon drives; set once, before the first logon.
    void UseSession(TwTunnelSession& session) { m_session = &session; }

    LogonOutcome LogonUserToDomain(const std::string& user, const std::string& password,
                                   const std::string& domain, bool relogon, bool hardIdLogon);
    // True when the last failed logon was refused for a reason that trying again cannot cure.
    bool LastFailureFinal() const { return m_lastFailureFinal.load(); }
    int LogonStatus() const { return m_logonStatus.load(); }

    // One logon at a time (see ConnectorControl).
    bool BeginLogon() { return TakeGuard(m_inProgress); }
    void EndLogon() { m_inProgress.store(0); }
    bool Busy() const { return m_inProgress.load() != 0; }
    // The cancel that cuts every wait of a running logon (and the adapter steps it starts).
    void Cancel() { m_waitLogon.Set(); }
    void ClearCancel() { m_waitLogon.Reset(); }
    bool WaitCancel(DWORD ms, const platform::Clock& clock) {
        return m_waitLogon.Wait(ms, clock) == platform::kWaitObject0;
    }
    platform::Event& CancelEvent() { return m_waitLogon; }

    bool InformUpdate() const { return m_informUpdate.load(); }
    void SetInformUpdate(bool on) { m_informUpdate.store(on); }
    bool WebLogon() const { return m_webLogon.load(); }
    void SetWebLogonMode(bool on) { m_webLogon.store(on); }

    TwLogonRecord& Record() { return m_record; }
    std::string UserName() { return m_record.Lock()->user; }
    GatewayProxy CurrentProxy();

private:
    // What stopped a failed logon, as far as it matters for the next try: nothing, or a refusal
    // that trying again cannot cure (the gateway's answer, the user's, a certificate).
    enum class Refusal {
        kNone,
        kCredentialsRefused,
        kHardwareIdUnregistered,
        kHardwareIdPending,
        kSessionDeclined,
        kAddressUnusable,
        kNoClientCertificate,
        kClientCertificateInvalid,
        kUserState,
        kRegistrationRefused,
        kGatewayCertificate,
    };
    // The one place that decides whether a failed logon ends or is retried.
    static LogonOutcome DecideOutcome(bool online, Refusal refusal);
    // Records the refusal the running logon failed on; its end is decided when it returns.
    void Refuse(Refusal why) { m_refusal = why; }
    bool RunLogon(const std::string& user, const std::string& password, const std::string& domain,
                  bool relogon, bool hardIdLogon);

    // Settings, connection and TLS (connector_gateway.cpp).
    int LogonInitParameters(const std::string& user, const std::string& password, const std::string& domain);
    bool ReadWebLogonSession(std::string* logonUser, DWORD* session);
    void LoadProxySetting();
    int CreateSocketAndHandshake(DWORD address, WORD port, int seconds, bool relogon);
    int LogonHandleTcpConnection(bool relogon, int* fd);
    int LogonHandleSslConnection(int fd, bool relogon);
    // After the handshake: the gateway's certificate against the one this user accepted from it
    // before (the first one is accepted and kept). false: refused, the logon fails (reported).
    bool CheckGatewayCertificate(const std::string& gateway, WORD port);
    bool WaitPreviousSessionClosed();

    // Authentication and registration (connector_auth.cpp).
    // The SSR logon's end: failed (reported), logged on (m_logonStatus says how), or a relogon
    // that the relogon thread tries again later.
    enum class SsrAuth { kFailed, kLoggedOn, kRetryLater };
    // The logon answer's fields (SSR_CODE_MNG_SVR_CLT_LOGON_ACK), host order.
    struct LogonAck {
        std::uint32_t session = 0, vip = 0, mask = 0, dns1 = 0, dns2 = 0, wins1 = 0, wins2 = 0;
        std::uint8_t selector = 3, registerFlag = 0;
        std::vector<GatewayEntry> gateways;
        std::vector<ResourceRoute> routes;
        bool haveRoutes = false, haveCert = false;
        std::string text1, text2, serial, certName;
    };
    SsrAuth LogonHandleSsrAuth(bool relogon, bool hardIdLogon);
    bool SendLogonRequest(bool hardIdLogon, const std::string& hardwareId, const std::string& user,
                          const std::string& password);
    // Waits for the gateway's management answer into *msg (nothing: one is there), skipping data
    // messages; the logon's end when none comes.
    std::optional<SsrAuth> ReadLogonAnswer(bool relogon, std::vector<std::uint8_t>* msg);
    SsrAuth HandleLogonRefused(std::vector<std::uint8_t>& msg, bool relogon);
    SsrAuth HandleLogonAccepted(const std::uint8_t* msg, std::size_t length, bool relogon);
    SsrAuth TakeLogonAck(const LogonAck& ack, bool relogon);
    SsrAuth LogonAckFailed(const char* log, int textId, int error);
    // false, with the user told and the last error set, when the virtual adapter cannot hold the
    // gateway's address and mask (host order).
    bool AddressAcceptable(DWORD address, DWORD mask);
    void LogLogonAck(const LogonAck& ack);
    int InformServerSetUpdateStatus();
    int LogonHandleCertAuth(bool relogon);
    int ChooseClientCertificate();
    std::string RegistrationTarget(WORD* port);
    int ConnectRegistrationGateway(bool relogon);
    int HandleRegistrationAnswer();
    int HandleRegistrationAccepted(std::vector<std::uint8_t>& msg);
    std::string FetchHardwareId();
    bool BuildAndSend(const std::function<int(void*, short*)>& build);
    // The user name and password as they stand: a password change may replace them meanwhile.
    void CopyCredentials(std::string* user, std::string* password);

    // The sequence's helpers (connector_logon.cpp).
    bool InformUpdateOnly();
    bool AuthenticateAndRegister(bool relogon, bool hardIdLogon);
    void EndFailedLogon(bool relogon);

    // The host's, under the names the sequence speaks.
    void Ui(int code, int textId = -1) { m_host.Ui(code, textId); }
    void UiText(int code, const std::string& text) { m_host.UiText(code, text); }
    void ReportError(int number, const char* text) { m_host.ReportError(number, text); }
    int LastError() { return m_host.LastError(); }
    void Disconnect() { m_host.Disconnect(); }
    std::uint64_t Now() const { return m_clock.TickMs(); }
    // Waits up to `ms` for any of `events`; the index, or -1 on time-out.
    int WaitAny(platform::Event* const* events, std::size_t count, DWORD ms);
    // Waits `ms`, ended by a cancel.
    void Pause(DWORD ms);

    LogonHost& m_host;
    const ConnectorDeps& m_deps;
    UiSink& m_ui;
    const EngineTiming& m_timing;
    const platform::Clock& m_clock;
    std::shared_ptr<platform::SettingsStore> m_settings;
    const std::string m_key;
    TwTunnelSession* m_session = nullptr;

    TwLogonRecord m_record;
    platform::Event m_waitLogon{true, false};
    std::unique_ptr<TwGatewayDialer> m_dialer;  // proxy settings, connect, proxy CONNECT, hello
    std::unique_ptr<TwGatewayPin> m_pin;        // the gateway certificates the user accepted
    std::atomic<int> m_inProgress{0};
    std::atomic<int> m_logonStatus{-1};
    std::atomic<bool> m_webLogon{false}, m_informUpdate{false}, m_lastFailureFinal{false};
    Refusal m_refusal = Refusal::kNone;  // the running logon's (its thread only)
};

}  // namespace engine
