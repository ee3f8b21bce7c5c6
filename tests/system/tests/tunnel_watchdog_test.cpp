// The client killed with -9 while online: the service's watchdog puts pc's routes and resolver
// back. The watchdog minds only the install's clients (here the engine client standing as the
// VornClient beside the service) of its own machine root and network namespace, run by a user of
// the suite, so clients of the same name in other tests, or a user's program of that name, do not
// disturb it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testsupport/as_user.h"
#include "tunnel_fixture.h"

namespace systemtest {
namespace {

class WatchdogTest : public TunnelTest {
protected:
    static HarnessOptions WatchedHarness() {
        HarnessOptions harness = MemberHarness();
        harness.installedClient = testsupport::BinDir() + "/qel_engine_client";
        return harness;
    }
    // The client the watchdog watches: the install's, beside the service.
    ClientSetup InstalledClient() const {
        ClientSetup client;
        client.program = m_rig->Harness().ServiceProgramDir() + "/VornClient";
        return client;
    }
    // How many lines of pc's daily log hold `text`.
    int PcLogCount(const std::string& text) const {
        int count = 0;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(m_rig->Harness().PcRoot() + "/install/Log", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
        }
        return count;
    }
    // The watchdog acts only on a client it saw running; it says so in pc's log, and only then is
    // the client killed.
    void KillTheClientTheWatchdogSaw() {
        ASSERT_TRUE(testsupport::WaitFor(
            "the watchdog to see the client",
            [&] { return PcLogCount("[CheckGUIThread::Execute] GUI running.") > m_clientsSeen; }, 10000));
        ++m_clientsSeen;
        m_rig->Harness().StopProcess("client", SIGKILL);
    }
    int m_clientsSeen = 0;

    ::testing::AssertionResult PcRestored(const char* by) {
        if (testsupport::WaitFor(
                by,
                [&] {
                    return m_rig->PcMainRoutes() == m_beforeMainRoutes &&
                           ReadText(m_rig->Harness().ResolverFile()) == m_before.resolver;
                },
                10000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "routes before:\n"
                                             << m_beforeMainRoutes << "routes now:\n"
                                             << m_rig->PcMainRoutes() << "resolver now:\n"
                                             << ReadText(m_rig->Harness().ResolverFile());
    }
};

TEST_F(WatchdogTest, KilledClientsRoutesAndResolverAreRestoredByTheWatchdog) {
    ASSERT_TRUE(Bring(GatewaySetup{}, WatchedHarness()));
    ASSERT_TRUE(LogOn(InstalledClient()));
    ASSERT_NE(m_rig->PcMainRoutes(), m_beforeMainRoutes);
    KillTheClientTheWatchdogSaw();
    EXPECT_TRUE(PcRestored("the watchdog to restore pc's routes and resolver"));
    // The watchdog leaves the virtual address on the (now disconnected) adapter; only routes and
    // resolver are its to put back.
    m_compareAfter = false;
}

// Another member of the group plants the route file's old name in the group's client folder (0666)
// before the client logs on: the client saves its table in its own place all the same, and the
// watchdog restores pc from that file when the client is killed.
TEST_F(WatchdogTest, ARouteFilePlantedByAnotherMemberNeitherStopsTheSaveNorTheRestore) {
    ASSERT_TRUE(Bring(GatewaySetup{}, WatchedHarness()));
    const group* qel = ::getgrnam("qel");
    ASSERT_NE(qel, nullptr);
    const std::string planted = m_rig->Harness().PcRoot() + "/client/SystemRouteTable.dat";
    const testsupport::AsUser planter{65532, 65532, {qel->gr_gid}};
    ASSERT_EQ(testsupport::RunAsUser(planter,
                                     [&] {
                                         const int fd =
                                             ::open(planted.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
                                         return fd >= 0 && ::fchmod(fd, 0666) == 0 ? 0 : 1;
                                     }),
              0);
    ASSERT_TRUE(LogOn(InstalledClient()));
    EXPECT_TRUE(m_rig->PcLogContains("[SaveSystemRouteToFile] Save Route Table success."));
    struct stat st {};
    EXPECT_EQ(::stat((m_rig->Harness().ClientPlace() + "/SystemRouteTable.dat").c_str(), &st), 0);
    KillTheClientTheWatchdogSaw();
    EXPECT_TRUE(PcRestored("the watchdog to restore pc's routes and resolver"));
    m_compareAfter = false;
}

// The client killed while the service was down: the service, started again, finds no client of
// its machine and restores the session's routes and resolver from what the client saved. A new
// client then logs on over the address left on the adapter and carries traffic; its logoff leaves
// pc exactly as before.
TEST_F(WatchdogTest, ClientKilledWhileTheServiceIsDownIsRestoredWhenTheServiceStarts) {
    ASSERT_TRUE(Bring());
    ASSERT_TRUE(LogOn());
    ASSERT_NE(m_rig->PcMainRoutes(), m_beforeMainRoutes);
    m_rig->Harness().StopProcess("lunther", SIGTERM);
    m_rig->Harness().StopProcess("client", SIGKILL);
    std::string error;
    ASSERT_TRUE(m_rig->Harness().StartService(&error)) << error;
    EXPECT_TRUE(PcRestored("the started service to restore pc's routes and resolver"));
    ASSERT_TRUE(LogOn());
    std::string ping;
    EXPECT_EQ(m_rig->Ping(2, &ping), 0) << ping;
    EXPECT_TRUE(m_rig->EchoTransfer(1 << 20).ok);
}

// Through a proxy beside the gateway: the gateway restarts under the session (a relogon), then the
// client is killed and the watchdog restores pc from the table saved before the session (not the
// relogon's, which held the session's host routes). A new client logs on and carries traffic; in
// the end pc is exactly as before.
// The watchdog counts only a client of its own machine (root and namespace): another VornClient
// elsewhere on the machine is no reason to skip.
TEST_F(WatchdogTest, GatewayRestartThenKilledClientThenANewClientLeavesPcAsBefore) {
    HarnessOptions harness = WatchedHarness();
    harness.proxyAddress = "198.51.100.3";
    ASSERT_TRUE(Bring(GatewaySetup{}, harness));
    ClientSetup client = InstalledClient();
    client.viaProxy = true;
    ASSERT_TRUE(LogOn(client));
    m_rig->Harness().StopProcess("gateway", SIGKILL);
    std::string error;
    ASSERT_TRUE(m_rig->RestartGateway(GatewaySetup{}, &error)) << error;
    ASSERT_TRUE(testsupport::WaitFor(
        "the relogon", [&] { return m_rig->PcLogContains("QEL_CLIENT_RELOGON_PASSWORD_OK_FINDIP"); },
        kOnlineMs))
        << m_rig->ClientLog();
    ASSERT_TRUE(m_rig->WaitOnline(kOnlineMs, &error)) << error;
    KillTheClientTheWatchdogSaw();
    EXPECT_TRUE(PcRestored("the watchdog to restore pc's routes and resolver"));
    ClientSetup next;
    next.viaProxy = true;
    ASSERT_TRUE(LogOn(next));
    std::string ping;
    EXPECT_EQ(m_rig->Ping(2, &ping), 0) << ping;
    EXPECT_TRUE(m_rig->EchoTransfer(1 << 20).ok);
}

// Nobody, outside the group, runs a copy of sleep called VornClient under pc's machine root, with a
// route file of its own in its own place. The watchdog does not watch it: a member's client killed
// with -9 while it runs is restored all the same, from the member's file, and nobody's route never
// reaches pc's table; after the program's end the adapter is not touched again.
TEST_F(WatchdogTest, AProgramThatOnlyBearsTheClientsNameIsNotWatched) {
    ASSERT_TRUE(Bring(GatewaySetup{}, WatchedHarness()));
    SystemHarness& harness = m_rig->Harness();
    const std::string fake = harness.WorkDir() + "/nobody", place = fake + "/.local/state/qel";
    std::filesystem::create_directories(place);
    ASSERT_TRUE(std::filesystem::copy_file("/bin/sleep", fake + "/VornClient"));
    std::string index;
    ASSERT_EQ(harness.RunInPc({"cat", "/sys/class/net/eth0/ifindex"}, &index), 0);
    // One row: 10.66.0.0/16 via 198.51.100.66 on pc's link (indirect, by management, metric 1).
    const std::uint32_t row[14] = {inet_addr("10.66.0.0"),
                                   inet_addr("255.255.0.0"),
                                   0,
                                   inet_addr("198.51.100.66"),
                                   static_cast<std::uint32_t>(std::stoul(index)),
                                   4,
                                   3,
                                   0,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0};
    const std::uint32_t head[2] = {4 + sizeof row, 1};
    {
        std::ofstream out(place + "/SystemRouteTable.dat", std::ios::binary);
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(row), sizeof row);
    }
    for (const std::string& path : {fake, fake + "/.local", fake + "/.local/state", place,
                                    place + "/SystemRouteTable.dat", fake + "/VornClient"})
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
    ASSERT_EQ(::chmod(place.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((place + "/SystemRouteTable.dat").c_str(), 0600), 0);
    ASSERT_GT(harness.StartInPc("fake",
                                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 fake + "/VornClient", "600"},
                                {"HOME=" + fake}),
              0);
    // The watchdog follows the client the pipe verified; it never looks at this one.
    ASSERT_TRUE(harness.Alive("fake"));

    ASSERT_TRUE(LogOn(InstalledClient()));
    KillTheClientTheWatchdogSaw();
    EXPECT_TRUE(PcRestored("the watchdog to restore pc beside the program that bears the name"));
    EXPECT_EQ(m_rig->PcMainRoutes().find("10.66."), std::string::npos) << m_rig->PcMainRoutes();
    harness.StopProcess("fake", SIGKILL);
    // A session after the program's end: its end is the only other restore.
    ASSERT_TRUE(LogOn(InstalledClient()));
    KillTheClientTheWatchdogSaw();
    EXPECT_TRUE(PcRestored("the watchdog to restore pc after the second session"));
    EXPECT_EQ(m_rig->PcMainRoutes().find("10.66."), std::string::npos) << m_rig->PcMainRoutes();
    const std::string media = "[CheckGUIThread::SetAdapterMediaDisconnect] return";
    EXPECT_TRUE(
        testsupport::WaitFor("the second restore's adapter request", [&] { return PcLogCount(media) >= 2; }));
    EXPECT_EQ(PcLogCount(media), 2) << "the adapter was told more than once per session";
    m_compareAfter = false;
}

}  // namespace
}  // namespace systemtest
