// TwLogon: one client's logon to the gateway. It owns the logon's parameters and results (the
// record), the gateway list, the dialer (proxy, connect, hello), the TLS handshake's wait and the
// gateway certificate pin, and runs the sequence: parameters, gateway connection, TLS, SSR logon,
// registration with a client certificate. It drives the tunnel session's TLS link through a
// LogonLink; the adapter's steps (its preparation before the connection, the session once the
// gateway accepted the user) and every word to the user go up through its LogonHost.
//
// Threads: LogonUserToDomain runs on the worker or the relogon thread, one at a time (the logon
// guard, BeginLogon); the guard, the cancel and the reads of the record are safe from any thread.
// Lifetime: the host, the link, the deps' objects and the settings outlive the logon.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/connector_control.h"
#include "engine/engine_timing.h"
#include "engine/logon_buffer.h"
#include "engine/logon_record.h"
#include "engine/ui_sink.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/settings_store.h"

namespace engine {

class TwGatewayDialer;
class TwGatewayPin;
struct GatewayProxy;

// How the gateway accepted a logon (the logon status): the session the host opens.
constexpr int QEL_CLIENT_OR_WEB_LOGON_OK = 0;
constexpr int QEL_CLIENT_RELOGON_PASSWORD_OK_FINDIP = 1;
constexpr int QEL_CLIENT_RELOGON_PASSWORD_OK_NOT_FINDIP = 2;
constexpr int QEL_WEB_RELOGON_SESSION_OK = 3;
constexpr int QEL_WEB_RELOGON_SESSION_NOT_OK = 4;

// What the logon needs from around it. Empty members take the program's own.
struct LogonDeps {
    UiSink* ui = nullptr;  // required
    EngineTiming timing;
    const platform::Clock* clock = &platform::SystemClock();
    std::shared_ptr<platform::SettingsStore> settings;  // required
    std::string settingsKey;
    // Replaces the TCP connect, proxy and hello: the greeted socket, or -1.
    std::function<int(DWORD address, WORD port, int seconds, bool relogon)> connectGateway;
    std::function<std::string()> hardwareId;  // empty: asked of the service
    std::function<void()> stopClient;         // the user chose to quit (logon error -50)
};

// The tunnel session as a logon drives it: its TLS link's handshakes, the answers the gateway sends
// while a logon runs, and the logon's own requests.
class LogonLink {
public:
    // A logon starts: the data path's last traffic is forgotten, and a fresh logon's online time
    // starts anew (a relogon continues the count).
    virtual void BeginLogonTraffic(bool fresh) = 0;
    virtual bool PreviousSessionClosed() = 0;
    // Before a handshake: neither the connect nor the disconnect event is set.
    virtual void ResetLinkEvents() = 0;
    // The event that ends the link's own waits (the proxy's, the certificate choice's).
    virtual void SetCancelEvent(platform::Event* cancel) = 0;
    virtual void UseHttpProxy(DWORD address, WORD port, const std::string& user,
                              const std::string& password) = 0;
    // Drops the TLS session kept for resumption.
    virtual void ReleaseSession() = 0;
    virtual void SetCipherList(const std::string& list) = 0;
    // The compression starts anew and a TLS session starts over `fd`, which the link owns from now
    // on; false: it did not start (the link closed `fd`).
    virtual bool Attach(int fd, DWORD address, WORD port) = 0;
    // Set once the handshake is done / once the session ended.
    virtual platform::Event& ConnectEvent() = 0;
    virtual platform::Event& DisconnectEvent() = 0;
    // The alert that ended the last session (0: none).
    virtual int AlertCode() const = 0;
    virtual std::string PeerCertificateFingerprint() = 0;
    // The client certificate for `subject`/`serial`, asking the user through `ui`: a
    // TW_CERT_CHOOSE_* result, as the link's.
    virtual int ChooseCertificate(const std::string& subject, const std::string& serial, UiSink& ui) = 0;
    // What the gateway sent while the logon runs.
    virtual TwLogonBuffer& LogonBuffer() = 0;
    // The gateway was heard (the keep-alive clock).
    virtual void HeardGateway() = 0;
    // One finished SSR message to the gateway; true when the session took it whole.
    virtual bool SendControl(const std::uint8_t* message, std::size_t length) = 0;

protected:
    ~LogonLink() = default;
};

// What the logon needs of the connector around it.
class LogonHost {
public:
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
    virtual void PrintSystemRouteTable() = 0;
    // A relogon's failure undone on the adapter.
    virtual void LogoffConfigAdapter(bool keepForRelogon) = 0;
    virtual void EndLogoff() = 0;
    virtual void ForgetLogonDone() = 0;
    // The adapter's two steps: prepared for a fresh logon before the gateway is reached (the
    // capture opened), and the session of a logon the gateway accepted opened (`logonStatus`: how,
    // a QEL_* code). false: the logon fails.
    virtual bool LogonInitAdapter() = 0;
    virtual bool OpenSession(int logonStatus, bool relogon) = 0;

protected:
    ~LogonHost() = default;
};

class TwLogon {
public:
    TwLogon(LogonHost& host, LogonLink& link, LogonDeps deps);
    ~TwLogon();
    TwLogon(const TwLogon&) = delete;
    TwLogon& operator=(const TwLogon&) = delete;

    // A fresh logon logs `user` on to `domain` (empty: none, or the part after the user's '@'); a
    // relogon logs on again with the saved user and password and ignores all three.
    LogonOutcome LogonUserToDomain(const std::string& user, const std::string& password,
                                   const std::string& domain, bool relogon, bool hardIdLogon);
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
    DWORD SessionId() const { return m_record.sessionId.load(); }
    // What a relogon logs on with; the password is kept to what its fixed field holds.
    SavedLogon SavedParameters();
    void SetPassword(const std::string& password);
    LogonResult Results();
    std::string HardwareId() { return m_record.Lock()->hardwareId; }
    void ClearAddressConfigured() { m_record.Lock()->useStatic = false; }
    // The session ended: its id and virtual address are forgotten.
    void ForgetSession();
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

    // Settings, connection and TLS (logon_gateway.cpp).
    bool LogonInitParameters(const std::string& user, const std::string& password, const std::string& domain);
    bool ReadWebLogonSession(std::string* logonUser, DWORD* session);
    void LoadProxySetting();
    int CreateSocketAndHandshake(DWORD address, WORD port, int seconds, bool relogon);
    bool LogonHandleTcpConnection(bool relogon, int* fd);
    bool LogonHandleSslConnection(int fd, bool relogon);
    // After the handshake: the gateway's certificate against the one this user accepted from it
    // before (the first one is accepted and kept). false: refused, the logon fails (reported).
    bool CheckGatewayCertificate(const std::string& gateway, WORD port);
    bool WaitPreviousSessionClosed();

    // Authentication and registration (logon_auth.cpp).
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
    // What became of a request: taken by the session, not built (no memory), or built and refused
    // by a session that had ended under it.
    enum class Sent { kSent, kNotBuilt, kNotSent };
    Sent SendLogonRequest(bool hardIdLogon, const std::string& hardwareId, const std::string& user,
                          const std::string& password);
    // Waits for the gateway's management answer into *msg (nothing: one is there), skipping data
    // messages; the logon's end when none comes.
    std::optional<SsrAuth> ReadLogonAnswer(bool relogon, std::vector<std::uint8_t>* msg);
    // The gateway's session ended before its answer came (reported).
    SsrAuth GatewayClosed(bool relogon);
    SsrAuth HandleLogonRefused(std::vector<std::uint8_t>& msg, bool relogon);
    SsrAuth HandleLogonAccepted(const std::uint8_t* msg, std::size_t length, bool relogon);
    SsrAuth TakeLogonAck(const LogonAck& ack, bool relogon);
    SsrAuth LogonAckFailed(const char* log, int textId, int error);
    // false, with the user told and the last error set, when the virtual adapter cannot hold the
    // gateway's address and mask (host order).
    bool AddressAcceptable(DWORD address, DWORD mask);
    void LogLogonAck(const LogonAck& ack);
    bool InformServerSetUpdateStatus();
    bool LogonHandleCertAuth(bool relogon);
    bool ChooseClientCertificate();
    std::string RegistrationTarget(WORD* port);
    // One try at the registration gateway's connection.
    enum class GatewayTry { kConnected, kFailed, kTryAgain };
    GatewayTry ConnectRegistrationGateway(bool relogon);
    bool HandleRegistrationAnswer();
    bool HandleRegistrationAccepted(std::vector<std::uint8_t>& msg);
    std::string FetchHardwareId();
    Sent BuildAndSend(const std::function<int(void*, short*)>& build);
    // The user name and password as they stand: a password change may replace them meanwhile.
    void CopyCredentials(std::string* user, std::string* password);

    // The sequence's helpers (logon.cpp).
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
    LogonLink& m_link;
    const LogonDeps m_deps;
    UiSink& m_ui;
    const EngineTiming& m_timing;
    const platform::Clock& m_clock;
    std::shared_ptr<platform::SettingsStore> m_settings;
    const std::string m_key;

    TwLogonRecord m_record;
    platform::Event m_waitLogon{true, false};
    std::unique_ptr<TwGatewayDialer> m_dialer;  // proxy settings, connect, proxy CONNECT, hello
    std::unique_ptr<TwGatewayPin> m_pin;        // the gateway certificates the user accepted
    std::atomic<int> m_inProgress{0};
    std::atomic<int> m_logonStatus{-1};
    std::atomic<bool> m_webLogon{false}, m_informUpdate{false};
    Refusal m_refusal = Refusal::kNone;  // the running logon's (its thread only)
};

}  // namespace engine
