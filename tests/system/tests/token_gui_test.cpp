// A member's GUI client whose logon waits for a token module that never answers (the gateway asks
// for a registration and the member's store holds no file, so the tokens are read): SIGTERM ends
// it all the same.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "system/tunnel_rig.h"
#include "testsupport/command.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace systemtest {
namespace {

class SilentTokenGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
        if (!std::filesystem::exists(testsupport::BinDir() + "/VornClient"))
            GTEST_SKIP() << "VornClient is not built";
        GatewaySetup gateway;
        gateway.extra = {"register = ack", "cert_text = 01+CN=alice"};
        HarnessOptions harness;
        harness.serviceLayer = true;
        harness.clientUser = true;
        m_rig = std::make_unique<TunnelRig>(gateway, harness);
        std::string error;
        ASSERT_TRUE(m_rig->Start(&error)) << error;
    }
    void TearDown() override {
        ::unsetenv("QEL_PKCS11_MODULE");
        ::unsetenv("SILENT_TOKEN_MARK");
        m_rig.reset();
    }
    std::unique_ptr<TunnelRig> m_rig;
};

TEST_F(SilentTokenGuiTest, SigtermEndsAMembersClientWhileTheModuleHoldsItsLogon) {
    SystemHarness& harness = m_rig->Harness();
    const std::string asked = harness.ClientHome() + "/module-asked";
    // The client inherits them: a module of the member's choice, as a desktop's registration is.
    ::setenv("QEL_PKCS11_MODULE", (testsupport::BinDir() + "/libtls_silent_token_module.so").c_str(), 1);
    ::setenv("SILENT_TOKEN_MARK", asked.c_str(), 1);
    ClientSetup client;
    client.gui = true;
    const pid_t pid = m_rig->StartClient(client);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::WaitFor(
        "the member's client to ask the module for its slots", [&] { return std::filesystem::exists(asked); },
        30000))
        << m_rig->ClientLog();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(testsupport::WaitFor(
        "the client to end after SIGTERM", [&] { return !harness.Alive("client"); }, 10000))
        << m_rig->ClientLog();
}

}  // namespace
}  // namespace systemtest
