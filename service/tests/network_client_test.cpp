// Who may change the network through the pipe, and the crash restore from root's own record: the
// seat's user runs the install's client, another member attacks beside it, each through setpriv.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "client_store/machine_settings.h"
#include "platform/client_settings.h"
#include "platform/fake/manual_clock.h"
#include "platform/machine_root.h"
#include "platform/process.h"
#include "platform/user_place.h"
#include "service/gui_watchdog.h"
#include "service/netsh_operations.h"
#include "service/netshell_server.h"
#include "service/proxy_server.h"
#include "test_machine.h"
#include "testsupport/command.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace service {
namespace {

constexpr uid_t kSeatUser = 65533, kOtherMember = 65534;
constexpr int kRefused = 10;  // netsh_send's exit code for the refusal
constexpr DWORD kEth = 2;

DWORD Net(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }

MIB_IPFORWARDROW Row(DWORD dest, DWORD mask, DWORD nextHop, DWORD ifIndex) {
    MIB_IPFORWARDROW r{};
    r.dwForwardDest = dest, r.dwForwardMask = mask, r.dwForwardNextHop = nextHop,
    r.dwForwardIfIndex = ifIndex;
    r.dwForwardType = 4, r.dwForwardProto = platform::MIB_IPPROTO_NETMGMT, r.dwForwardMetric1 = 1;
    return r;
}

std::string RouteCommand(const char* verb, const MIB_IPFORWARDROW& r) {
    return std::string(verb) + " " + std::to_string(r.dwForwardDest) + " " + std::to_string(r.dwForwardMask) +
           " " + std::to_string(r.dwForwardIfIndex) + " " + std::to_string(r.dwForwardNextHop) + " 1 4";
}

class RecordingLauncher final : public ClientLauncher {
public:
    bool Launch(const std::vector<std::string>& args) override {
        launches.push_back(args);
        return true;
    }
    std::vector<std::vector<std::string>> launches;
};

class NetworkClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
        ASSERT_EQ(::access(m_installed.c_str(), X_OK), 0) << m_installed << " is not built";
        // The install's client, named by root; the other member's copy of it lies in its own folder.
        ASSERT_EQ(client_store::Machine()->SetString(kServiceSettingsKey, kClientProgramValue, m_installed),
                  0);
        ASSERT_EQ(testsupport::Run({"cp", m_installed, m_copy}), 0);
        for (const auto& [path, uid] : {std::pair{m_dir.Path(), 0u}, {m_home.Path(), kSeatUser}})
            ASSERT_EQ(::chown(path.c_str(), uid, uid) | ::chmod(path.c_str(), 0755), 0);
        ASSERT_EQ(::chown(m_copy.c_str(), kOtherMember, kOtherMember), 0);
        // The seat user's own place, holding its client's session id.
        ASSERT_EQ(testsupport::Run({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                                    "mkdir", "-p", "-m", "0700", m_place}),
                  0);
        {
            const platform::ScopedFileIdentity as(kSeatUser, kSeatUser);
            const std::string own = m_place + "/" + platform::kUserSettingsFileName;
            ASSERT_EQ(platform::SettingsStore(own).SetDword(platform::client_settings::kClientKey,
                                                            platform::client_settings::kSessionId, 4711),
                      0);
            ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
        }
        m_machine.PutTap();
        m_machine.routes.SetRows(m_before);
        m_rules.activeUser = [](uid_t* uid) { return *uid = kSeatUser, true; };
        m_clients = std::make_unique<NetworkClients>(m_machine.routes, m_rules);
        m_pipe =
            std::make_unique<NetShellServiceThread>(m_ops, platform::PeerPolicy::Anyone(), m_clients.get());
        ASSERT_TRUE(m_pipe->Start(m_path));
    }

    std::vector<std::string> As(uid_t uid, const std::string& program, const std::string& command) const {
        const std::string id = std::to_string(uid);
        return {
            "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program, m_path, command};
    }
    int Send(uid_t uid, const std::string& program, const std::string& command) const {
        return testsupport::Run(As(uid, program, command));
    }
    // The seat's client, holding the network until it is killed.
    pid_t StartSeatClient() const {
        platform::SpawnOptions env;
        env.extraEnv = {"HOME=" + m_home.Path(), "XDG_STATE_HOME="};
        auto argv = As(kSeatUser, m_installed, "ChangeAdapteLevel");
        argv.push_back("hold");
        return platform::Spawn(argv, env);
    }
    static void KillSeatClient(pid_t client) {
        int code = 0;
        EXPECT_TRUE(platform::KillProcess(client, SIGKILL));
        EXPECT_EQ(platform::WaitProcess(client, 5000, &code), platform::kWaitObject0);
    }
    bool RecordExists() const { return ::access(m_clients->RecordPath().c_str(), F_OK) == 0; }

    const std::string m_installed = testsupport::BinDir() + "/netsh_send";
    testsupport::TempDir m_dir, m_home;
    const std::string m_path = m_dir.File("pipe"), m_copy = m_dir.File("netsh_send");
    const std::string m_place = m_home.Path() + "/.local/state/qel";
    const MIB_IPFORWARDROW m_default = Row(0, 0, Net(203, 0, 113, 1), kEth);
    const std::vector<MIB_IPFORWARDROW> m_before{
        m_default, Row(Net(10, 1, 0, 0), Net(255, 255, 0, 0), Net(203, 0, 113, 9), kEth)};
    test::FakeMachine m_machine;
    ServiceFacilities m_facilities = m_machine.Facilities();
    RecordingLauncher m_launcher;
    SystemNetshOperations m_ops{m_facilities, m_launcher};
    NetworkClientRules m_rules;
    std::unique_ptr<NetworkClients> m_clients;
    std::unique_ptr<NetShellServiceThread> m_pipe;
};

TEST_F(NetworkClientTest, OnlyTheSeatUsersInstalledClientChangesTheNetwork) {
    const std::string deleteDefault = RouteCommand("delroute", m_default);
    EXPECT_EQ(Send(kOtherMember, m_copy, deleteDefault), kRefused) << "a copy of the client program";
    EXPECT_EQ(Send(kOtherMember, m_installed, deleteDefault), kRefused) << "a member not at the seat";
    EXPECT_EQ(Send(kOtherMember, m_installed, "ChangeAdapteLevel"), kRefused);
    EXPECT_EQ(Send(kOtherMember, m_installed, "netcheck 2 1"), kRefused);
    EXPECT_FALSE(RecordExists()) << "a refused client took the session's record";
    EXPECT_EQ(Send(kOtherMember, m_copy, "GetHardwareID"), 0) << "what changes no network stays open";
    EXPECT_EQ(Send(kSeatUser, m_installed, "ChangeAdapteLevel"), 0);
    EXPECT_TRUE(RecordExists());
    EXPECT_EQ(Send(kSeatUser, m_installed, deleteDefault), 0);
    EXPECT_EQ(m_machine.routes.Rows().size(), m_before.size() - 1);
}

// The seat's user kills its own client after planting a route in its own route file: the restore
// puts back root's record, follows the client by its process, and takes no row from that file.
TEST_F(NetworkClientTest, AKilledClientsSessionIsRestoredFromRootsRecordOnly) {
    std::atomic<int> restores{0};
    WatchdogOptions options;
    options.clients = m_clients.get();
    options.mediaDisconnect = [&] { return ++restores, 1u; };
    options.gatewayAddress = options.proxyAddress = [] { return DWORD{0}; };
    options.timing.watchdogRoundMs = 20;
    CheckGUIThread watchdog(m_facilities, options);
    ASSERT_NE(watchdog.Create(0), 0u);
    watchdog.Resume();
    ASSERT_TRUE(testsupport::WaitFor("the watchdog's start", [&] { return watchdog.Previous() == 2; }));
    const pid_t client = StartSeatClient();
    ASSERT_TRUE(testsupport::WaitFor("the client's logon", [&] { return watchdog.Previous() == 1; }));
    EXPECT_EQ(Send(kSeatUser, m_installed, RouteCommand("delroute", m_default)), 0);
    EXPECT_EQ(Send(kSeatUser, m_installed, RouteCommand("addroute", Row(0, 0, Net(198, 18, 0, 1), 7))), 0);
    std::vector<MIB_IPFORWARDROW> own = m_before;
    own.push_back(Row(Net(198, 18, 7, 7), 0xffffffffu, Net(203, 0, 113, 66), kEth));
    {
        const platform::ScopedFileIdentity as(kSeatUser, kSeatUser);
        ASSERT_TRUE(WriteRouteTableFile(m_place + "/" + kRouteTableFileName, own));
    }
    KillSeatClient(client);
    ASSERT_TRUE(testsupport::WaitFor("the restore", [&] { return restores.load() == 1; }));
    watchdog.Terminate();
    const auto rows = m_machine.routes.Rows();
    ASSERT_EQ(rows.size(), m_before.size());
    for (const auto& r : rows) EXPECT_EQ(r.dwForwardIfIndex, kEth) << "a row that is not the machine's own";
    EXPECT_FALSE(RecordExists());
}

// The web logoff ends only the session of the client that holds the network, by the id in that
// client's own settings: not an id another member wrote where the group may write, nor the id of
// a web logon anybody on the machine may send.
TEST_F(NetworkClientTest, AnotherMembersSessionIdDoesNotEndTheSeatsSession) {
    const pid_t client = StartSeatClient();
    ASSERT_TRUE(testsupport::WaitFor("the client's logon", [&] { return RecordExists(); }));
    ASSERT_EQ(::chmod(platform::MachineRoot().c_str(), 0755), 0);
    EXPECT_EQ(testsupport::Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--groups=" + std::to_string(platform::ClientGroupId()),
                                testsupport::BinDir() + "/platform_test_helper", "db-set",
                                platform::ClientSettingsDbPath(), platform::client_settings::kClientKey,
                                platform::client_settings::kSessionId, "99"}),
              0);
    platform::fake::ManualClock clock;
    WebLogonOptions options;
    options.clock = &clock;
    options.waitForSetup = [] {};
    options.registrySessionId = [this] { return OwnerSessionId(*m_clients); };
    WebLogonControl door(m_launcher, options);
    const auto request = [](const std::string& target) {
        HttpRequest r;
        std::string error;
        ParseHttpRequest("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:48088\r\n\r\n", &r, &error);
        return r;
    };
    EXPECT_EQ(door.Handle(request("/logoff?sessid=99")), WebLogonControl::Outcome::kIgnored);
    clock.Advance(options.timing.webLogoffLockMs);
    EXPECT_EQ(door.Handle(request("/logon?ipaddr=203.0.113.66&port=443&sessid=5&username=m&qelversion=1")),
              WebLogonControl::Outcome::kStarted);
    EXPECT_EQ(door.Handle(request("/logoff?sessid=5")), WebLogonControl::Outcome::kIgnored);
    EXPECT_EQ(m_launcher.launches.size(), 1u) << "the client was told to end another's session";
    clock.Advance(options.timing.webLogoffLockMs * 2);
    EXPECT_EQ(door.Handle(request("/logoff?sessid=4711")), WebLogonControl::Outcome::kStarted);
    EXPECT_EQ(m_launcher.launches.back(), (std::vector<std::string>{"-exit"}));
    KillSeatClient(client);
}

}  // namespace
}  // namespace service
