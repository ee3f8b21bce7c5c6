// TwQelConnector: the control of a client's tunnel. Its TwLogon logs on (settings, the gateway
// connection, TLS through the tunnel session's link, the SSR logon, the registration); the
// connector prepares the virtual adapter for it and opens the session it won, holds the policy,
// and keeps the tunnel alive with its timer. The running tunnel (TLS link, data path, keeper) is
// its TwTunnelSession. It speaks to the user only through the UiSink.
//
// Wiring (the program's, see tests/engine_cli):
//   TwQelConnector connector(deps);
//   TwWorkerThread worker(connector, ui, timing, clock);
//   worker.InitializeWorkerThread();     // the worker becomes the connector's owner (relogon,
//                                        // logoff and forced logoff go to it) and initialises it
//   ...                                  // the worker's Join lets go of the connector again
//
// Threads: LogonUserToDomain runs on the worker or the relogon thread (callers serialise it with
// BeginLogon); link events and control messages on the TLS library's thread; the timer on
// the connector's own timer thread; the forced-logoff teardown on a thread the connector owns.
// No callback of the TLS library waits for a logon: the tunnel-lost decision is a timer item that
// ends in a command of the worker. Every ConnectorControl call is safe from any thread.
//
// Lifetime: the destructor stops the timer, shuts the link down (no event runs afterwards), stops
// the data path and the route check, joins its threads, and only then frees the rest. The owner
// (worker) must stop calling before the connector goes; the deps' objects must outlive it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter_setup.h"
#include "engine/capture_device.h"
#include "engine/client_route_manager.h"
#include "engine/connector_control.h"
#include "engine/connector_utils.h"
#include "engine/engine_timing.h"
#include "engine/gateway_policy.h"
#include "engine/logon_buffer.h"
#include "engine/logon_record.h"
#include "engine/logon.h"
#include "engine/net_check_thread.h"
#include "engine/packet_port.h"
#include "engine/tunnel_data_path.h"
#include "engine/tunnel_keeper.h"
#include "engine/tunnel_link.h"
#include "engine/tunnel_session.h"
#include "engine/ui_sink.h"
#include "platform/client_settings.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/settings_store.h"
#include "platform/timer_queue.h"

namespace engine {

// What the connector needs from around it. Empty members take the program's own.
struct ConnectorDeps {
    UiSink* ui = nullptr;  // required
    EngineTiming timing;
    const platform::Clock* clock = &platform::SystemClock();
    std::shared_ptr<platform::SettingsStore> settings;  // null: the machine's store
    std::string settingsKey = platform::client_settings::kClientKey;
    std::function<std::unique_ptr<TunnelLink>()> makeLink;  // empty: the TLS library's
    // Replaces the TCP connect, proxy and hello (tests of the later steps): the greeted socket, or
    // -1. Empty: the connector's own (CreateSocketAndHandshake).
    std::function<int(DWORD address, WORD port, int seconds, bool relogon)> connectGateway;
    AdapterDriver* driver = nullptr;  // null: the capture device object
    PacketPort* port = nullptr;       // null: the port over the capture device object
    platform::RouteTable* routes = &platform::SystemRouteTable();
    platform::AdapterList* adapters = &platform::SystemAdapterList();
    std::function<int(const std::string&)> sendCmd;       // the service's pipe; empty: the real one
    std::function<int(const std::string&)> sendRestart;   // its restart form
    std::function<std::string()> hardwareId;              // empty: asked of the service
    std::string routeFile;                                // empty: the service's path
    ProbeSender sendProbe;                                // empty: real datagrams
    std::function<void(DWORD ms)> adapterSleep;           // the adapter steps' pauses; empty: the clock
    std::function<bool(const std::string& url)> openUrl;  // the resource page; empty: the desktop's
    std::function<void()> stopClient;                     // the user chose to quit (logon error -50)
    // The gateway's answer to a password change (1 changed, 2 refused, and its text), on the TLS
    // thread: the change-password window's notice. It must not block.
    std::function<void(int result, const std::string& text)> passwordChanged;
    std::string predefinedServerFile = "PredSvrAddr.txt";
    int osType = 11;
};

class TwQelConnector final : public ConnectorControl,
                             private TunnelSessionHost,
                             private PolicyHost,
                             private LogonHost {
public:
    explicit TwQelConnector(ConnectorDeps deps);
    ~TwQelConnector() override;
    TwQelConnector(const TwQelConnector&) = delete;
    TwQelConnector& operator=(const TwQelConnector&) = delete;

    // ConnectorControl
    bool Initialize() override;
    void SetOwner(ConnectorOwner* owner) override;
    int Status() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    bool BeginLogon() override;
    void EndLogon() override;
    bool LogonBusy() override;
    bool BeginLogoff() override { return TakeGuard(m_logoffInProgress); }
    void EndLogoff() override { m_logoffInProgress.store(0); }
    bool LogoffBusy() override { return m_logoffInProgress.load() != 0; }
    void CancelLogon() override;
    void ClearLogonCancel() override;
    bool WaitLogonCancel(DWORD ms, const platform::Clock& clock) override;
    void ForgetLogonDone() override { m_logonDone.Reset(); }
    platform::Event* AdapterCloseEvent() override { return &m_adapterClose; }
    LogonOutcome LogonUserToDomain(const std::string& user, const std::string& password,
                                   const std::string& domain, bool relogon, bool hardIdLogon) override;
    int LastError() override;
    std::string LastErrorText() override;
    bool InformUpdate() override;
    void SetInformUpdate(bool on) override;
    void SetWebLogonMode(bool on) override;
    void SetPassword(const std::string& password) override;
    SavedLogon SavedLogonParameters() override;
    ConnectorSession Session() override;
    void SetErrorMessageBoxes(bool on) override { m_messageBoxes.store(on); }
    void SetArpAnswering(bool on) override { m_switches.arpAnswering.store(on); }
    bool DataPathActive() override { return m_switches.active.load(); }
    void SetDataPathActive(bool on) override { m_switches.active.store(on); }
    void SetRelogonFinished(bool on) override { m_relogonFinished.store(on); }
    bool RelogonFinished() const { return m_relogonFinished.load(); }
    void CommitPendingLoggedOn() override;
    void StopRecvAndEventThread() override;
    void StopRouteCheckThread() override;
    void CloseCaptureDevice() override;
    void Logoff() override;
    void Disconnect() override;
    void LogoffConfigAdapter(bool keepForRelogon) override;
    void LogoffRecoverAdapterRoute(bool keepForRelogon) override;
    void ReleaseClosedAdapter() override;
    void ClearAddressConfigured() override;
    void ForgetSession() override;
    void ChangeMediaStatus(bool connected) override;
    bool BindAdaptersList() override;
    void PrintSystemRouteTable() override;

    // Stores the last error and wakes the running logon's waits (a non-zero error only). A
    // non-zero error without a text gets the text its step shows the user (DefaultReason).
    void ReportError(int number, const char* text) override;
    // A logon whose adapter configuration failed: false, with a reason recorded.
    bool AdapterConfigFailed();
    void ReportSessionEnd(int error, const std::string& text) override { ReportError(error, text.c_str()); }
    int LogonStatus() const;

    // One finished SSR message to the gateway (the change-password dialog's way too); true when
    // the session took it whole.
    bool SendSsrPacketToPeer(const std::uint8_t* message, std::size_t length);
    void SendKeepAliveRequest();
    void SendKeepAliveResponse();
    // One round of the periodic timer (public for tests, which drive it on a manual clock).
    void TimerRoutine();
    // Waits, at most `ms` of real time, until the timer thread ran every item due now (tests move
    // a manual clock and then settle with this).
    bool DrainTimer(std::uint32_t ms) { return m_timer.Drain(ms); }

    // The change-password answer: 0 none yet, 1 changed, 2 refused; the gateway's text.
    int PasswordChangeResult() const { return m_passwordResult.load(); }
    std::string PasswordChangeText();

    using Results = LogonResult;
    Results LogonResults();
    std::string HardwareIdText();
    const std::string& MachineGuid() const { return m_machineGuid; }
    bool Compression() const { return m_useZlib; }
    bool TimerRunning() const { return m_timerRunning.load(); }
    TwGatewayPolicy& Policy() { return m_policy; }
    TunnelDataPath* DataPath();
    TwAdapterSetup* Adapter() { return m_adapter.get(); }

    // Waits while the TLS session is up, ending early once *stop is true (stop may be null).
    void WaitWhileConnected(const std::atomic<bool>* stop);
    // Sleeps up to `ms` (in EngineTiming::connectedPollMs steps), ending when the session drops.
    void SleepWhileConnected(int ms);

private:
    // LogonHost: the adapter prepared for a logon and the session of an accepted logon
    // (connector_online.cpp), and the steps around them.
    bool LogonInitAdapter() override;
    bool OpenSession(int logonStatus, bool relogon) override;
    void Ui(int code, int textId) override;
    void UiText(int code, const std::string& text) override;
    void Box(const std::string& text) override;
    bool ConfigureAdapter(int logonStatus, bool relogon);
    bool ResumeDataPath();
    void OpenResourcePage();
    AdapterLogonResults AdapterResults();

    // Tunnel (connector_tunnel.cpp).
    void WaitLogoffNoticeSent();
    void OnSessionDown() override;
    void OnManagementMessage(const std::uint8_t* message, std::size_t length) override;
    void OnSessionFault(int lastError) override { ReportError(lastError, ""); }
    bool MapSessionToProcess(BYTE protocol, DWORD localAddress, WORD localPort, std::string* module) override;
    bool Online() override { return m_status.load() == TW_CLT_STATUS_GW_CERTIFIED; }
    DWORD SessionId() override;
    std::string UserName() override;
    void SendToGateway(const std::uint8_t* message, std::size_t length) override;
    void TunnelLost();
    void CallOwner(bool relogon);
    void DecideAfterLoss(std::uint64_t deadline);
    void StartCutLogoff();
    void CutLogoffThread();
    void QueueTimer();
    void StartReceiveThread();

    // The parts Initialize makes (qel_connector.cpp).
    void LoadMachineGuid();
    void MakeAdapterSetup(const std::function<int(const std::string&)>& send);
    bool CreateRouteCheckThread(const std::function<int(const std::string&)>& send);

    // Small helpers.
    void Ui(int code) { Ui(code, -1); }
    std::uint64_t Now() const { return m_clock.TickMs(); }

    ConnectorDeps m_deps;
    UiSink& m_ui;
    const EngineTiming m_timing;
    const platform::Clock& m_clock;
    std::shared_ptr<platform::SettingsStore> m_settings;
    const std::string m_key;

    // The TLS link, the data path and the keeper: the running tunnel.
    std::unique_ptr<TwTunnelSession> m_session;
    // The logon: its parameters and results, the dialer, the handshake wait, the certificate pin.
    std::unique_ptr<TwLogon> m_logon;
    std::unique_ptr<CFilterAPI> m_filter;
    AdapterDriver* m_driver = nullptr;
    std::unique_ptr<MorbeckPacketPort> m_ownPort;
    PacketPort* m_port = nullptr;
    std::unique_ptr<TwClientRouteManager> m_routeManager;
    std::unique_ptr<TwAdapterSetup> m_adapter;
    TwGatewayPolicy m_policy;
    DataPathSwitches m_switches;  // outlives every data path of this connector
    std::unique_ptr<NetCheckThread> m_netCheck;
    std::mutex m_netCheckLock;
    std::mutex m_connectorLock;  // routes and capture (the adapter steps)

    ConnectorOwner* m_owner = nullptr;
    std::mutex m_ownerLock;

    platform::Event m_adapterClose{false, false};
    platform::Event m_logonDone{true, false};
    platform::Event m_sleeper{true, false};  // never set: pauses on the clock

    std::atomic<int> m_status{TW_CLT_STATUS_OFFLINE};
    std::atomic<int> m_logoffInProgress{0};
    std::atomic<bool> m_messageBoxes{false};
    std::atomic<bool> m_relogonFinished{true};
    std::atomic<bool> m_loggedOn{false}, m_pendingLoggedOn{false};
    std::atomic<bool> m_initialised{false}, m_timerRunning{false}, m_destroying{false};

    std::string m_predefinedServer;

    std::string m_machineGuid, m_installDir, m_caPath;
    bool m_useZlib = false;

    std::mutex m_errorLock;
    int m_lastError = 0;
    std::string m_lastErrorText;
    std::string DefaultReason(int number);

    std::atomic<int> m_passwordResult{0};
    std::mutex m_passwordLock;
    std::string m_passwordText;

    platform::TimerQueue m_timer;
};

}  // namespace engine
