// The GUI client in the rig, as the demo runs it: the network service under pc's service layer, the
// client's settings saved in pc's store, VornClient offscreen logging on by itself, the tunnel
// used, the logoff asked for by a second start ("-exit"), the quit, and pc as it was before. Each
// case runs with the client as an unprivileged member of the client group (as a desktop user on a
// machine set up by scripts/install.sh) and as root.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "https_server.h"
#include "platform/client_settings.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "client_store/machine_settings.h"
#include "platform/settings_store.h"
#include "platform/text_util.h"
#include "system/tunnel_rig.h"
#include "testsupport/as_user.h"
#include "testsupport/command.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace systemtest {
namespace {

constexpr unsigned kOnlineMs = 30000;

class GuiSession : public ::testing::Test {
protected:
    virtual HarnessOptions Options() const = 0;
    void SetUp() override {
        if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
        struct stat st {};
        const std::string client = testsupport::BinDir() + "/VornClient";
        if (::stat(client.c_str(), &st) != 0) GTEST_SKIP() << client << " is not built";
        m_rig = std::make_unique<TunnelRig>(GatewaySetup{}, Options());
        std::string error;
        ASSERT_TRUE(m_rig->Start(&error)) << error;
        m_before = m_rig->Harness().TakePcSnapshot();
    }
    void TearDown() override {
        if (m_rig) m_rig->Harness().StopProcess("client", SIGTERM, 20000);
        m_rig.reset();
    }

    ::testing::AssertionResult ClientSaid(const std::string& line, unsigned limitMs = kOnlineMs) {
        return testsupport::WaitFor(
            "the client to print \"" + line + "\" (see " + m_rig->Harness().WorkDir() + "/client.log)",
            [&] { return m_rig->ClientLog().find(line) != std::string::npos; }, static_cast<int>(limitMs));
    }

    // Logs on, checks what the session carries, logs off and quits through the client, and
    // compares pc with how it was.
    void RunSession(const ClientSetup& client) {
        ASSERT_GT(m_rig->StartClient(client), 0);
        std::string error;
        ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
        ASSERT_TRUE(ClientSaid("state: online"));
        EXPECT_EQ(ProcessUid(m_rig->Harness().Pid("client")),
                  static_cast<long>(m_rig->Harness().ClientUid()));
        // It found the service running (the service layer's status, readable without root) and
        // wrote its daily log into the group's folder.
        EXPECT_TRUE(m_rig->PcLogContains("[OnInitDialog] Lunther: 0")) << "see " << m_rig->Harness().PcRoot();
        std::string out;
        EXPECT_EQ(m_rig->Ping(3, &out), 0) << out;
        const Transfer echo = m_rig->EchoTransfer(1 << 20);
        EXPECT_TRUE(echo.ok) << echo.error;

        const std::string cmdline =
            ReadText("/proc/" + std::to_string(m_rig->Harness().Pid("client")) + "/cmdline");
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << "the password is on the command line";

        ASSERT_TRUE(m_rig->GuiLogoff(client, &error)) << error;
        EXPECT_TRUE(m_rig->WaitOffline(kOnlineMs, &error)) << error;
        EXPECT_TRUE(ClientSaid("status: Logging off"));
        EXPECT_TRUE(m_rig->Harness().Alive("client")) << "the logoff ended the client";
        EXPECT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;
        EXPECT_NE(m_rig->ClientLog().find("\nquit"), std::string::npos) << m_rig->ClientLog();
        EXPECT_EQ(m_rig->ClientLog().find(kPassword), std::string::npos) << "the password is in the output";
        EXPECT_FALSE(m_rig->PcLogContains(kPassword)) << "the password is in pc's daily log";

        const PcSnapshot after = m_rig->Harness().TakePcSnapshot();
        EXPECT_TRUE(after == m_before)
            << m_before.Diff(after) << "(logs in " << m_rig->Harness().WorkDir() << ")";
    }

    std::unique_ptr<TunnelRig> m_rig;
    PcSnapshot m_before;
};

class GuiTunnelTest : public GuiSession, public ::testing::WithParamInterface<bool> {
protected:
    HarnessOptions Options() const override {
        HarnessOptions harness;
        harness.serviceLayer = true;
        harness.clientUser = GetParam();
        return harness;
    }
};

// A machine set up by scripts/install.sh (the services registered and started in pc's machine
// root, the programs in a prefix, the user made a member of qel), and the user starting the
// installed GUI client.
class InstalledGuiTest : public GuiSession {
protected:
    HarnessOptions Options() const override {
        HarnessOptions harness;
        harness.clientUser = true;
        harness.installScript = std::string(QEL_SOURCE_DIR) + "/scripts/install.sh";
        // The install presets the rig's gateway for every user.
        harness.installSetupName =
            "VornClient_IP_" + std::string(kGwAddress) + "_PORT_" + std::to_string(kGatewayPort) + ".run";
        return harness;
    }

    // The member's own values name `port` on localhost: a web server beside the gateway.
    static void PointTheMemberAt(const std::string& own, unsigned port) {
        platform::SettingsStore store(own);
        const std::string key = "Software\\Morvane\\QelClient";
        ASSERT_EQ(store.SetString(key, platform::client_settings::kServerAddr, "localhost"),
                  platform::kRegOk);
        ASSERT_EQ(store.SetDword(key, platform::client_settings::kServerPortNum, port), platform::kRegOk);
    }
};

TEST_F(InstalledGuiTest, AMemberOfTheGroupLogsOnThroughTheInstalledClient) {
    ClientSetup client;
    client.gui = true;
    client.program = m_rig->Harness().InstalledPrefix() + "/VornClient";
    RunSession(client);
    EXPECT_TRUE(m_rig->PcLogContains("[OnInitDialog] Lunther: 0, QelMini: 0"))
        << "the installed client did not see both services run";
}

// After an update the update program starts the network service again through the service layer
// (here its start without arguments, which only does that), from an environment that names no
// client group. The service layer's monitor, a fork of the update program that never execs, lives
// on beside the service; the member's client must still log on, not take it for an update in
// progress.
TEST_F(InstalledGuiTest, AfterTheUpdateProgramRestartedTheServiceAMemberLogsOn) {
    SystemHarness& harness = m_rig->Harness();
    const std::string prefix = harness.InstalledPrefix();
    const std::vector<std::string> env = {"QEL_ROOT=" + harness.PcRoot()};
    std::string out;
    ASSERT_EQ(harness.RunInPc({prefix + "/qelsc", "stop", "Lunther"}, &out, env, 60000), 0) << out;
    ASSERT_EQ(harness.RunInPc({"env", "-u", "QEL_GROUP", "QT_QPA_PLATFORM=offscreen", prefix + "/Quistral"},
                              &out, env, 60000),
              0)
        << out;
    ASSERT_TRUE(testsupport::WaitFor(
        "Lunther to run again",
        [&] {
            return harness.RunInPc({prefix + "/qelsc", "query", "Lunther"}, &out, env, 10000) == 0 &&
                   out.find("RUNNING") != std::string::npos;
        },
        30000));
    ClientSetup client;
    client.gui = true;
    client.program = prefix + "/VornClient";
    RunSession(client);
    EXPECT_FALSE(m_rig->PcLogContains("an update program runs")) << "the logon was held back";
}

// The programs of `program` that run now (their executable, as /proc shows it), with their owners.
std::vector<std::pair<pid_t, long>> ProcessesOf(const std::string& program) {
    std::vector<std::pair<pid_t, long>> out;
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ec);
    for (const platform::ProcessEntry& p : platform::ListProcesses())
        if (!p.path.empty() && std::filesystem::path(p.path) == wanted)
            out.emplace_back(p.pid, ProcessUid(p.pid));
    return out;
}

// An update applied on the installed machine as a user meets it: the update program's check
// (started by root with a token) finds a newer version on the update server (nginx in pc, trusted
// through root's folder), asks, downloads the package, stops both services, replaces their
// programs and starts them again through the service layer, whose monitors of the restarted
// services are forks of the update program that outlive it. The client the update program starts
// again (as root, it started the update) is ended; the member's installed client then logs on.
TEST_F(InstalledGuiTest, AfterAnUpdateAppliedByTheUpdateProgramAMemberLogsOn) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    SystemHarness& harness = m_rig->Harness();
    const std::string prefix = harness.InstalledPrefix();
    // The installed update program's code with the test's answers to its question and its Close.
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file(testsupport::BinDir() + "/quistral_unattended",
                                           prefix + "/Quistral",
                                           std::filesystem::copy_options::overwrite_existing, ec))
        << ec.message();
    std::unique_ptr<updatetest::HttpsServer> server;
    ASSERT_TRUE(harness.RunInsidePc([&] { server = std::make_unique<updatetest::HttpsServer>(); }));
    ASSERT_TRUE(server && server->Ok()) << (server ? server->ErrorLog() : std::string());
    server->Put(
        "/download/sslvpn/default/ClientUpdateList.txt",
        "[UpdateInfo]\r\nVersion=9.0.0.0\r\nMinVersion=1.0.0.0\r\nVersionDescript=New\r\n"
        "ForceUpdate=no\r\nNeedReboot=no\r\nNeedUninstall=no\r\nUpdatePackURL=/download/UpdatePack.dat\r\n"
        "UpdateAddr=localhost\r\nUpdatePort=" +
            std::to_string(server->Port()) +
            "\r\n[AppList]\r\nnote.txt=%app%\\note.txt\r\n[DrvList]\r\nOlvane=%app%\\Olvane\r\n"
            "[SrvList]\r\nLunther=%app%\\Lunther\r\n");
    server->Put("/download/UpdatePack.dat",
                updatetest::UpdatePack({{"note.txt", "9.0.0.0"},
                                        {"Olvane", ReadText(prefix + "/Olvane")},
                                        {"Lunther", ReadText(prefix + "/Lunther")}}));
    std::filesystem::create_directories(prefix + "/trusted", ec);
    { std::ofstream(prefix + "/trusted/update-ca.pem") << server->CaPem(); }
    std::vector<DWORD> services;
    {
        const ScopedMachineRoot pcRoot(harness.PcRoot());
        const std::shared_ptr<platform::SettingsStore> store = client_store::Machine();
        const std::string key = "Software\\Morvane\\QelClient";
        ASSERT_EQ(store->SetString(key, platform::client_settings::kUpdateServerAddr, "localhost"),
                  platform::kRegOk);
        ASSERT_EQ(store->SetDword(key, platform::client_settings::kUpdateServerPort, server->Port()),
                  platform::kRegOk);
        for (const char* name : {"QelMini", "Lunther"})
            services.push_back(platform::GetServiceProcessId(name));
    }

    // Root's client, which the update program starts again, never outlives the test (the uninstall
    // would refuse to run beside it).
    struct EndRootsClient {
        std::string program;
        ~EndRootsClient() {
            for (const auto& [pid, uid] : ProcessesOf(program))
                if (uid == 0) ::kill(pid, SIGTERM);
            testsupport::WaitFor(
                "root's client to quit",
                [&] {
                    for (const auto& [pid, uid] : ProcessesOf(program))
                        if (uid == 0) return false;
                    return true;
                },
                30000);
        }
    } endRootsClient{prefix + "/VornClient"};
    const std::string runtime = harness.PcRoot() + "/run/root-runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // Its output goes to a file: the client it starts again keeps its standard streams.
    ASSERT_GT(harness.StartInPc("update", {prefix + "/Quistral", "CheckClient", "token"},
                                {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime}),
              0);
    ASSERT_TRUE(testsupport::WaitFor(
        "the update program to end", [&] { return !harness.Alive("update"); }, 120000));
    const std::string out = ReadText(harness.WorkDir() + "/update.log");
    EXPECT_NE(out.find("result: ok Click on close button, the client program will run automatically."),
              std::string::npos)
        << out;
    EXPECT_EQ(ReadText(prefix + "/note.txt"), "9.0.0.0") << "the package was not applied";
    {
        const ScopedMachineRoot pcRoot(harness.PcRoot());
        std::string version;
        client_store::Machine()->GetString("Software\\Morvane\\QelClient",
                                           platform::client_settings::kVersion, &version);
        EXPECT_EQ(version, "9.0.0.0");
        for (std::size_t i = 0; i < services.size(); ++i) {
            const DWORD now = platform::GetServiceProcessId(i == 0 ? "QelMini" : "Lunther");
            EXPECT_NE(now, 0u) << "a service is not running after the update";
            EXPECT_NE(now, services[i]) << "a service was not restarted by the update";
        }
    }
    // What held the logon back: processes of the update program's file outlive it.
    EXPECT_FALSE(ProcessesOf(prefix + "/Quistral").empty()) << "no monitor forked from the update program";
    // The client the update program started again, root's: ended before the member logs on.
    std::vector<std::pair<pid_t, long>> restarted;
    ASSERT_TRUE(testsupport::WaitFor(
        "the update program to start the client again",
        [&] { return !(restarted = ProcessesOf(prefix + "/VornClient")).empty(); }, 30000));
    for (const auto& [pid, uid] : restarted) {
        EXPECT_EQ(uid, 0);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    ASSERT_TRUE(testsupport::WaitFor(
        "root's client to quit", [&] { return ProcessesOf(prefix + "/VornClient").empty(); }, 30000));

    ClientSetup client;
    client.gui = true;
    client.program = prefix + "/VornClient";
    RunSession(client);
    EXPECT_FALSE(m_rig->PcLogContains("an update program runs")) << "the logon was held back";
}

// The gateway's port as a gateway with its web server has it: a connection that opens with TLS
// (the update check's) goes to the web server, one that opens with the tunnel's plain-text hello
// to the gateway. Made inside pc, where both are reached.
class GatewayWithWebServer {
public:
    GatewayWithWebServer(unsigned short webPort, std::string gateway)
        : m_webPort(webPort), m_gateway(std::move(gateway)) {
        m_thread = std::thread([this] { Run(); });
    }
    ~GatewayWithWebServer() {
        m_stop = true;
        m_thread.join();
        for (std::thread& t : m_relays) t.join();
    }
    unsigned short Port() const { return m_listener.port; }

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_listener.fd.Get(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int client = m_listener.Accept();
            if (client >= 0) m_relays.emplace_back([this, client] { Relay(platform::UniqueFd(client)); });
        }
    }
    void Relay(platform::UniqueFd client) {
        unsigned char first = 0;
        pollfd p{client.Get(), POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 10) == 0) {
        }
        if (m_stop || ::recv(client.Get(), &first, 1, MSG_PEEK) != 1) return;
        platform::UniqueFd server;
        if (first == 0x16) {
            server.Reset(testsupport::ConnectLoopback(m_webPort));
        } else {
            server.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kGatewayPort);
            ::inet_pton(AF_INET, m_gateway.c_str(), &to.sin_addr);
            if (::connect(server.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
        }
        if (!server) return;
        char buf[16384];
        while (!m_stop) {
            pollfd both[2] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}};
            if (::poll(both, 2, 10) <= 0) continue;
            for (std::size_t i = 0; i < 2; ++i) {
                if (both[i].revents == 0) continue;
                const ssize_t n = ::recv(both[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !testsupport::SendAll(both[1 - i].fd, buf, static_cast<std::size_t>(n))) return;
            }
        }
    }

    const unsigned short m_webPort;
    const std::string m_gateway;
    testsupport::LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_relays;  // Run's thread only
    std::thread m_thread;
};

// A system bus and polkitd of the test's own, in pc and in a mount namespace of their own, where
// the machine's polkit folders are the test's: the install's actions (pc's machine root) and a
// rules folder holding `rules` (none when empty). Programs started through Wrap run in that mount
// namespace and so ask this polkitd. The harness stops both.
class PrivatePolkit {
public:
    PrivatePolkit(SystemHarness& harness, const std::string& rules) {
        const std::string dir = harness.WorkDir() + "/polkit-rules";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!rules.empty()) std::ofstream(dir + "/50-qel-test.rules") << rules;
        const passwd* polkitd = ::getpwnam("polkitd");
        if (polkitd == nullptr) return;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
            (void)!::chown(entry.path().c_str(), polkitd->pw_uid, 0);
        (void)!::chown(dir.c_str(), polkitd->pw_uid, 0);
        ::chmod(dir.c_str(), 0700);
        const pid_t bus = harness.StartInPc(
            "bus", {"unshare", "--mount", "--propagation", "private", "--", "sh", "-ec",
                    "mount -t tmpfs -o mode=0755 tmpfs /run/dbus; mount --bind \"$1\" /etc/polkit-1/rules.d; "
                    "mount --bind \"$2\" /usr/share/polkit-1/actions; exec dbus-daemon --system --nofork "
                    "--nopidfile",
                    "sh", dir, harness.PcRoot() + "/share/polkit-1/actions"});
        if (bus <= 0) return;
        m_mountNs = "/proc/" + std::to_string(bus) + "/ns/mnt";
        const std::string socket = "/proc/" + std::to_string(bus) + "/root/run/dbus/system_bus_socket";
        if (!testsupport::WaitFor(
                "the test's system bus", [&] { return ::access(socket.c_str(), F_OK) == 0; }, 20000))
            return;
        if (harness.StartInPc("polkitd", Wrap({"/usr/lib/polkit-1/polkitd", "--no-debug"})) <= 0) return;
        m_ok = testsupport::WaitFor(
            "polkitd on the test's bus",
            [&] {
                std::string out;
                harness.RunInPc(Wrap({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      "string:org.freedesktop.PolicyKit1"}),
                                &out);
                return out.find("boolean true") != std::string::npos;
            },
            20000);
    }
    bool Ok() const { return m_ok; }
    std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> full = {"nsenter", "--mount=" + m_mountNs, "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    std::string m_mountNs;
    bool m_ok = false;
};

// A member's accepted update on the installed machine, as a gateway with its web server offers it:
// the member's client (answering yes) starts the installed update program through pkexec under the
// install's polkit action, asking a polkitd of the test's own (see PrivatePolkit) with `rules`.
class MembersAcceptedUpdateTest : public InstalledGuiTest {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/sbin/nginx", "/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd",
                                    "/usr/bin/dbus-daemon", "/usr/bin/nsenter"})
            if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";
        InstalledGuiTest::SetUp();
    }
    void TearDown() override {
        m_gateway.reset();
        m_server.reset();
        InstalledGuiTest::TearDown();
    }

    std::string Member() const {
        const passwd* pw = ::getpwuid(m_rig->Harness().ClientUid());
        return pw != nullptr ? pw->pw_name : std::string();
    }

    // Installs the answering programs, serves version 9.0.0.0 beside the gateway, points the
    // member's client at it and starts that client in the polkit world `rules` makes.
    void StartMembersClient(const std::string& rules) {
        SystemHarness& harness = m_rig->Harness();
        const std::string prefix = harness.InstalledPrefix();
        std::error_code ec;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"quistral_unattended", "Quistral"},
                                       {"vorn_client_answering_yes", "VornClient"}})
            ASSERT_TRUE(std::filesystem::copy_file(testsupport::BinDir() + "/" + from, prefix + "/" + to,
                                                   std::filesystem::copy_options::overwrite_existing, ec))
                << ec.message();
        ASSERT_TRUE(harness.RunInsidePc([&] { m_server = std::make_unique<updatetest::HttpsServer>(); }));
        ASSERT_TRUE(m_server && m_server->Ok()) << (m_server ? m_server->ErrorLog() : std::string());
        m_server->Put("/download/sslvpn/default/ClientUpdateList.txt",
                      "[UpdateInfo]\r\nVersion=9.0.0.0\r\nMinVersion=1.0.0.0\r\nVersionDescript=New\r\n"
                      "ForceUpdate=no\r\nNeedReboot=no\r\nNeedUninstall=no\r\n"
                      "UpdatePackURL=/download/UpdatePack.dat\r\n[AppList]\r\nnote.txt=%app%\\note.txt\r\n");
        m_server->Put("/download/UpdatePack.dat", updatetest::UpdatePack({{"note.txt", "9.0.0.0"}}));
        ASSERT_TRUE(harness.RunInsidePc([&] {
            m_gateway = std::make_unique<GatewayWithWebServer>(m_server->Port(), m_rig->Gateway().listen);
        }));
        // Root's downloads trust root's folder; the member's check the certificate it accepted.
        std::filesystem::create_directories(prefix + "/trusted", ec);
        { std::ofstream(prefix + "/trusted/update-ca.pem") << m_server->CaPem(); }
        ClientSetup client;
        client.gui = true;
        client.program = prefix + "/VornClient";
        std::string error;
        ASSERT_TRUE(m_rig->WriteGuiSettings(client, &error)) << error;
        const std::string place = harness.ClientPlace();
        const std::string own = place + "/" + platform::kUserSettingsFileName;
        PointTheMemberAt(own, m_gateway->Port());
        std::filesystem::create_directories(place + "/trusted", ec);
        { std::ofstream(place + "/trusted/localhost.crt") << m_server->ServerPem(); }
        for (const std::string& file :
             {own, own + "-wal", own + "-shm", place + "/trusted", place + "/trusted/localhost.crt"})
            if (::access(file.c_str(), F_OK) == 0) {
                ASSERT_EQ(::chown(file.c_str(), harness.ClientUid(), harness.ClientGid()), 0) << file;
            }
        // A desktop user's home is the one its account names (the client root restarts runs there).
        ASSERT_EQ(testsupport::Run({"usermod", "--home", harness.ClientHome(), Member()}), 0);
        {
            const ScopedMachineRoot pcRoot(harness.PcRoot());
            client_store::Machine()->GetString("Software\\Morvane\\QelClient",
                                               platform::client_settings::kVersion, &m_oldVersion);
            // The install's own update server, where root fetches the update a member asked for.
            auto store = client_store::Machine();
            ASSERT_EQ(store->SetString("Software\\Morvane\\QelClient",
                                       platform::client_settings::kUpdateServerAddr, "localhost"),
                      platform::kRegOk);
            ASSERT_EQ(store->SetDword("Software\\Morvane\\QelClient",
                                      platform::client_settings::kUpdateServerPort, m_gateway->Port()),
                      platform::kRegOk);
        }
        m_polkit = std::make_unique<PrivatePolkit>(harness, rules);
        ASSERT_TRUE(m_polkit->Ok()) << "no polkitd of the test's own, see " << harness.WorkDir();
        // As a desktop session starts it: pkexec must be able to gain root (no no-new-privileges).
        ASSERT_GT(
            harness.StartInPc("client",
                              m_polkit->Wrap({"setpriv", "--reuid=" + std::to_string(harness.ClientUid()),
                                              "--regid=" + std::to_string(harness.ClientGid()),
                                              "--init-groups", "--", client.program, "-autologon"}),
                              {"HOME=" + harness.ClientHome(), "USER=" + Member(), "LOGNAME=" + Member(),
                               "XDG_RUNTIME_DIR=" + harness.ClientRuntimeDir()}),
            0);
        EXPECT_TRUE(ClientSaid("A newer client (version 9.0.0.0) is available. Update now? -> yes"));
    }

    std::string InstalledVersion() {
        const ScopedMachineRoot pcRoot(m_rig->Harness().PcRoot());
        std::string version;
        client_store::Machine()->GetString("Software\\Morvane\\QelClient",
                                           platform::client_settings::kVersion, &version);
        return version;
    }

    std::unique_ptr<updatetest::HttpsServer> m_server;
    std::unique_ptr<GatewayWithWebServer> m_gateway;
    std::unique_ptr<PrivatePolkit> m_polkit;
    std::string m_oldVersion;
};

// Approved (a rule allows the member): the update program runs as root, applies the package and
// records the version, and starts the client again as the member with the member's session, which
// logs on by itself and is online on the new version.
TEST_F(MembersAcceptedUpdateTest, ApprovedThroughPolkitTheUpdateIsAppliedAndTheMemberIsOnlineAgain) {
    SystemHarness& harness = m_rig->Harness();
    const std::string prefix = harness.InstalledPrefix();
    struct EndMembersClients {
        std::string program;
        ~EndMembersClients() {
            for (const auto& [pid, uid] : ProcessesOf(program)) ::kill(pid, SIGTERM);
            testsupport::WaitFor(
                "the restarted client to quit", [&] { return ProcessesOf(program).empty(); }, 30000);
        }
    } endMembersClients{prefix + "/VornClient"};
    StartMembersClient(
        "polkit.addRule(function(action, subject) {\n"
        "  if (action.id == \"com.morvane.qel.update\" && subject.user == \"" +
        Member() + "\") return polkit.Result.YES;\n});\n");
    // The update program's own lines (it writes into the client's output, as the client started it).
    ASSERT_TRUE(
        ClientSaid("result: ok Click on close button, the client program will run automatically.", 120000))
        << m_rig->ClientLog();
    EXPECT_EQ(ReadText(prefix + "/note.txt"), "9.0.0.0") << "the package was not applied";
    EXPECT_EQ(InstalledVersion(), "9.0.0.0");
    // The restarted client writes where the update program did; it is nobody's child here.
    ASSERT_TRUE(testsupport::WaitFor(
        "the restarted client to be online",
        [&] {
            const std::string log = m_rig->ClientLog();
            return log.find("state: online", log.find("result: ok")) != std::string::npos;
        },
        static_cast<int>(kOnlineMs)))
        << m_rig->ClientLog();
    EXPECT_FALSE(m_rig->VirtualAddress().empty());
    const auto clients = ProcessesOf(prefix + "/VornClient");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_NE(clients[0].first, harness.Pid("client")) << "the client was not started again";
    EXPECT_EQ(clients[0].second, static_cast<long>(harness.ClientUid())) << "the client runs as root";
    // The member's session came through root's run to the member's restarted client.
    std::string runtime;
    EXPECT_TRUE(platform::ProcessEnvironmentValue(clients[0].first, "XDG_RUNTIME_DIR", &runtime));
    EXPECT_EQ(runtime, harness.ClientRuntimeDir());
    EXPECT_EQ(
        m_rig->ClientLog().find("Update now? -> yes", m_rig->ClientLog().find("Update now? -> yes") + 1),
        std::string::npos)
        << "the restarted client asked again";
}

// Not approved (no rule, and no agent to ask an administrator): the member is told, the logon goes
// on with the installed version, and the question came once.
TEST_F(MembersAcceptedUpdateTest, WithoutApprovalTheMemberIsToldAndLogsOnWithTheInstalledVersion) {
    StartMembersClient("");
    EXPECT_TRUE(
        ClientSaid("message: [Client update] The update needs an administrator's approval and was not "
                   "applied; the client goes on with the installed version."));
    std::string error;
    ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
    EXPECT_TRUE(ClientSaid("state: online"));
    EXPECT_EQ(InstalledVersion(), m_oldVersion);
    EXPECT_FALSE(std::filesystem::exists(m_rig->Harness().InstalledPrefix() + "/note.txt"));
    const std::string log = m_rig->ClientLog();
    EXPECT_EQ(log.find("Update now?", log.find("Update now?") + 1), std::string::npos) << log;
    EXPECT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;
}

// What the client writes for its user goes where that user can write it, its own place: after two
// logons the gateway history lists the gateway (none is written into root's install folder), and
// a client killed by SIGSEGV leaves its report there and is told about at the next start.
TEST_F(InstalledGuiTest, AMembersHistoryAndCrashReportAreKeptInItsOwnPlace) {
    ClientSetup client;
    client.gui = true;
    client.program = m_rig->Harness().InstalledPrefix() + "/VornClient";
    const std::string place = m_rig->Harness().ClientPlace();
    std::string error;
    for (int logon = 0; logon < 2; ++logon) {
        ASSERT_GT(m_rig->StartClient(client), 0);
        ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
        ASSERT_TRUE(m_rig->GuiLogoff(client, &error)) << error;
        ASSERT_TRUE(m_rig->WaitOffline(kOnlineMs, &error)) << error;
        ASSERT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;
    }
    const std::string history = ReadText(place + "/history.ini");
    EXPECT_NE(history.find("ServerAddr=" + m_rig->Gateway().listen), std::string::npos)
        << "the history does not list the gateway:\n"
        << history;
    struct stat st {};
    ASSERT_EQ(::stat((place + "/history.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_rig->Harness().ClientUid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_NE(::stat((m_rig->Harness().InstalledPrefix() + "/history.ini").c_str(), &st), 0);

    ASSERT_GT(m_rig->StartClient(client), 0);
    ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
    ASSERT_EQ(::kill(m_rig->Harness().Pid("client"), SIGSEGV), 0);
    ASSERT_TRUE(testsupport::WaitFor(
        "the client to end", [&] { return !m_rig->Harness().Alive("client"); }, static_cast<int>(kOnlineMs)));
    bool report = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(place + "/Dump", ec))
        report = report || entry.path().extension() == ".dmp";
    EXPECT_TRUE(report) << "no report in " << place << "/Dump";
    ASSERT_GT(m_rig->StartClient(client), 0);
    EXPECT_TRUE(
        ClientSaid("message: [ERROR] Sorry, there is something wrong with SSL-VPN Client, please restart "
                   "the program."));
}

// The client's stop request is the member's own: nobody, outside the group, cannot set it by its
// name in any way (the member's session stays), while root's request by the name (as the update
// program sends it) ends the member's client, which logs off and leaves pc as it was.
TEST_F(InstalledGuiTest, OnlyTheMemberOrRootStopsTheMembersClient) {
    SystemHarness& harness = m_rig->Harness();
    ClientSetup client;
    client.gui = true;
    client.program = harness.InstalledPrefix() + "/VornClient";
    ASSERT_GT(m_rig->StartClient(client), 0);
    std::string error;
    ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
    const std::string name = "Global\\StopMorvaneVornClientEvent";
    const ScopedMachineRoot pcRoot(harness.PcRoot());
    EXPECT_EQ(testsupport::RunAsUser({},
                                     [&] {
                                         int set = platform::SetUsersEvent(name) ? 1 : 0;
                                         if (auto own = platform::NamedEvent::Open(
                                                 name, platform::EventScope::kUser))
                                             set += own->Set() ? 2 : 0;
                                         if (auto machine = platform::NamedEvent::Open(name))
                                             set += machine->Set() ? 4 : 0;
                                         return set;
                                     }),
              0)
        << "nobody set something of the client's stop request";
    EXPECT_TRUE(m_rig->Online());
    EXPECT_TRUE(harness.Alive("client"));
    ASSERT_TRUE(platform::SetUsersEvent(name)) << "root's request reached no client";
    EXPECT_TRUE(testsupport::WaitFor(
        "the client to quit", [&] { return !harness.Alive("client"); }, static_cast<int>(kOnlineMs)))
        << m_rig->ClientLog();
    const PcSnapshot after = harness.TakePcSnapshot();
    EXPECT_TRUE(after == m_before) << m_before.Diff(after) << "(logs in " << harness.WorkDir() << ")";
}

// Every path below `dir` but the daily log's folder, each with its size and change time.
std::vector<std::string> ListingBesideTheLog(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == dir + "/Log") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        out.push_back(it->path().string() + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The update check before the logon, as the member runs the installed client: the gateway's web
// server (here nginx in pc, at the address the member's client logs on to) serves the list of a
// newer version. The list goes to the member's own place, the server is trusted through the
// certificate the member accepted earlier (before that, the check says why it looked for nothing),
// and the member is asked; its no (the console's answer) starts no update and leaves the program
// folder as it was.
TEST_F(InstalledGuiTest, AMembersUpdateCheckAsksAndItsNoChangesNothing) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    SystemHarness& harness = m_rig->Harness();
    std::unique_ptr<updatetest::HttpsServer> server;
    ASSERT_TRUE(harness.RunInsidePc([&] { server = std::make_unique<updatetest::HttpsServer>(); }));
    ASSERT_TRUE(server && server->Ok()) << (server ? server->ErrorLog() : std::string());
    const std::string list =
        "[UpdateInfo]\r\nVersion=9.0.0.0\r\nMinVersion=1.0.0.0\r\nVersionDescript=New\r\n"
        "ForceUpdate=no\r\nNeedReboot=no\r\nNeedUninstall=no\r\nUpdatePackURL=/download/UpdatePack.dat\r\n"
        "[AppList]\r\nfile=file\r\n";
    server->Put("/download/sslvpn/default/ClientUpdateList.txt", list);

    ClientSetup client;
    client.gui = true;
    client.program = harness.InstalledPrefix() + "/VornClient";
    std::string error;
    ASSERT_TRUE(m_rig->WriteGuiSettings(client, &error)) << error;
    // The member's own values name the web server; its accepted certificate is in its own place.
    const std::string place = harness.ClientPlace();
    const std::string own = place + "/" + platform::kUserSettingsFileName;
    PointTheMemberAt(own, server->Port());
    const auto ownedByTheMember = [&](const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            if (::access(file.c_str(), F_OK) != 0) continue;
            ASSERT_EQ(::chown(file.c_str(), harness.ClientUid(), harness.ClientGid()), 0) << file;
        }
    };
    ownedByTheMember({own, own + "-wal", own + "-shm"});
    // Before the member's client ever accepted the server's certificate, the check cannot look
    // and says so; the logon goes on (to a web server, not a gateway: it fails).
    ASSERT_GT(
        harness.StartClientInPc("client", {client.program, "-autologon"}, {"QT_QPA_PLATFORM=offscreen"}), 0);
    EXPECT_TRUE(ClientSaid("No update was looked for: the gateway's certificate is not trusted yet."));
    EXPECT_TRUE(testsupport::WaitFor(
        "the first logon to end",
        [&] { return m_rig->ClientLog().find("message: [Morvane") != std::string::npos; },
        static_cast<int>(kOnlineMs)))
        << m_rig->ClientLog();
    EXPECT_EQ(m_rig->ClientLog().find("Update now?"), std::string::npos) << "asked without a trusted server";
    ASSERT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;
    const std::size_t secondStart = m_rig->ClientLog().size();

    ASSERT_TRUE(::mkdir((place + "/trusted").c_str(), 0700) == 0 || errno == EEXIST);
    { std::ofstream(place + "/trusted/localhost.crt") << server->ServerPem(); }
    ownedByTheMember({place + "/trusted", place + "/trusted/localhost.crt"});
    const std::vector<std::string> before = ListingBesideTheLog(harness.InstalledPrefix());

    ASSERT_GT(
        harness.StartClientInPc("client", {client.program, "-autologon"}, {"QT_QPA_PLATFORM=offscreen"}), 0);
    EXPECT_TRUE(ClientSaid("A newer client (version 9.0.0.0) is available. Update now? -> no"));
    // The optional update refused, the logon goes on (to a web server, not a gateway: it fails).
    EXPECT_TRUE(testsupport::WaitFor(
        "the logon to end",
        [&] { return m_rig->ClientLog().find("message: [", secondStart) != std::string::npos; },
        static_cast<int>(kOnlineMs)))
        << m_rig->ClientLog();
    EXPECT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;

    struct stat st {};
    ASSERT_EQ(::lstat((place + "/UpdateList.txt").c_str(), &st), 0) << "no list in the member's place";
    EXPECT_EQ(st.st_uid, harness.ClientUid());
    EXPECT_EQ(ReadText(place + "/UpdateList.txt"), list);
    EXPECT_EQ(ListingBesideTheLog(harness.InstalledPrefix()), before) << "the program folder changed";
}

// Another member of the group writes a gateway and a proxy of its own into the group's part of the
// client's settings (a file it may write). Neither the attacker's gateway nor its proxy exists:
// following either would fail the logon. The user's client acts on its own values only; root's
// client with "-autologon" on root's own (with root's remembered password); and a member starting
// its client for the first time starts from the gateway the install preset, not from what the
// attacker wrote.
TEST_F(InstalledGuiTest, AnotherMemberCannotSteerTheLogonThroughTheGroupsSettings) {
    ClientSetup client;
    client.gui = true;
    client.program = m_rig->Harness().InstalledPrefix() + "/VornClient";
    std::string error;
    ASSERT_TRUE(m_rig->WriteGuiSettings(client, &error)) << error;
    const group* qel = ::getgrnam("qel");
    ASSERT_NE(qel, nullptr);
    const std::string qelGroup = "--groups=" + std::to_string(qel->gr_gid);
    const std::string shared = m_rig->Harness().PcRoot() + "/client/settings.db";
    const auto text = [](const std::string& value) {
        std::string hex;
        char byte[3];
        for (const char c : value + std::string(1, '\0')) {
            std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            hex += byte;
        }
        return "X'" + hex + "'";
    };
    std::string sql;
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"ServerAddr", "198.51.100.99"},
                                                          {"UseProxy", "Yes"},
                                                          {"ProxyAddr", "198.51.100.99"},
                                                          {"ProxyPort", "8888"},
                                                          {"UseProxyAuth", "Yes"}})
        sql += "INSERT INTO vals(key_l, name_l, name, type, data) VALUES('software\\morvane\\qelclient', '" +
               platform::Lower(name) + "', '" + name + "', 1, " + text(value) +
               ") ON CONFLICT(key_l, name_l) DO UPDATE SET type = 1, data = excluded.data;";
    std::string out;
    ASSERT_EQ(
        m_rig->Harness().RunInPc(
            {"setpriv", "--reuid=65532", "--regid=65532", qelGroup, "--", "sqlite3", shared, sql}, &out),
        0)
        << out;
    ASSERT_EQ(m_rig->Harness().RunInPc({"sqlite3", shared,
                                        "SELECT count(*) FROM vals WHERE name_l = 'serveraddr' AND data = " +
                                            text("198.51.100.99")},
                                       &out),
              0);
    ASSERT_EQ(out.substr(0, 1), "1") << "the attack did not reach the group's part: " << out;

    // One session each: on line, logged off by a second start of the same user, quit.
    const auto session = [&](const std::string& who, const std::vector<std::string>& user,
                             const std::vector<std::string>& start, const std::vector<std::string>& env) {
        SCOPED_TRACE(who);
        std::vector<std::string> argv = user;
        argv.insert(argv.end(), start.begin(), start.end());
        ASSERT_GT(user.empty() ? m_rig->Harness().StartClientInPc("client", argv, env)
                               : m_rig->Harness().StartInPc("client", argv, env),
                  0);
        std::string why;
        ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &why)) << why << "\n" << m_rig->ClientLog();
        if (user.empty()) {
            ASSERT_TRUE(m_rig->GuiLogoff(client, &why)) << why;
        } else {
            std::vector<std::string> exit = user;
            exit.insert(exit.end(), {client.program, "-exit"});
            std::vector<std::string> exitEnv = env;
            exitEnv.push_back("QEL_ROOT=" + m_rig->Harness().PcRoot());
            std::string said;
            ASSERT_EQ(m_rig->Harness().RunInPc(exit, &said, exitEnv, 20000), 0) << said;
            ASSERT_EQ(said.find("message:"), std::string::npos) << said;
        }
        EXPECT_TRUE(m_rig->WaitOffline(kOnlineMs, &why)) << why;
        EXPECT_TRUE(m_rig->GuiQuit(kOnlineMs, &why)) << why;
    };
    const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
    session("the member", {}, {client.program, "-autologon"}, offscreen);
    session("root", {"env"}, {client.program, "-autologon"}, offscreen);

    const std::string home = m_rig->Harness().PcRoot() + "/home-65531";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), 65531, 65531), 0);
    session("a new member", {"setpriv", "--reuid=65531", "--regid=65531", qelGroup, "--"},
            {client.program, "-logon", kUser, TunnelRig::ScrambledPassword()},
            {"QT_QPA_PLATFORM=offscreen", "HOME=" + home});
}

TEST_P(GuiTunnelTest, LogsOnByItselfCarriesBytesAndLogsOffWhenASecondStartAsks) {
    ClientSetup client;
    client.gui = true;
    RunSession(client);
    EXPECT_EQ(m_rig->TunnelConnections().size(), 0u) << "the tunnel connection outlived the quit";

    // The service was the service layer's, in pc: the teardown stops it.
    const pid_t service = m_rig->Harness().Pid("lunther");
    ASSERT_GT(service, 0);
    m_rig->Stop();
    EXPECT_NE(::kill(service, 0), 0) << "the network service outlived the teardown";
}

TEST_P(GuiTunnelTest, LogsOnThroughTheProxyFromItsSavedProxySettings) {
    ClientSetup client;
    client.gui = true;
    client.viaProxy = true;
    ASSERT_GT(m_rig->StartClient(client), 0);
    std::string error;
    ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error << "\n" << m_rig->ClientLog();
    // Through tinyproxy, pc has no connection of its own to the gateway's port.
    EXPECT_TRUE(m_rig->TunnelConnections().empty());
    EXPECT_NE(ReadText(m_rig->Harness().WorkDir() + "/tinyproxy.log").find("CONNECT"), std::string::npos)
        << "tinyproxy saw no CONNECT";
    const Transfer echo = m_rig->EchoTransfer(256 << 10);
    EXPECT_TRUE(echo.ok) << echo.error;
    ASSERT_TRUE(m_rig->GuiLogoff(client, &error)) << error;
    EXPECT_TRUE(m_rig->WaitOffline(kOnlineMs, &error)) << error;
    EXPECT_TRUE(m_rig->GuiQuit(kOnlineMs, &error)) << error;
    const PcSnapshot after = m_rig->Harness().TakePcSnapshot();
    EXPECT_TRUE(after == m_before) << m_before.Diff(after);
}

INSTANTIATE_TEST_SUITE_P(, GuiTunnelTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "AsClientGroupMember" : "AsRoot";
                         });

}  // namespace
}  // namespace systemtest
