// A token module that never answers costs the choice its bound on the owner's clock, not the
// caller's thread; a store file far larger than a certificate is not read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/fake/manual_clock.h"
#include "platform/machine_root.h"
#include "ssl_engine.h"
#include "tamberk/cert_prompt.h"
#include "testsupport/certs.h"
#include "testsupport/command.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace tamberk {
namespace {

class Nobody final : public TwCertificatePrompt {
public:
    int ChooseCertificate(const std::vector<TwCertificateChoice>&) override { return -1; }
    bool AskPin(const std::string&, std::string*) override { return false; }
};

class TokenModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::create_directories(root.Path() + "/trusted"));
        engine->Initialize(TW_SSL_PROTOCOL_TLSV1, nullptr);
        ASSERT_TRUE(engine->BindClient((root.Path() + "/trusted").c_str(), nullptr));
    }
    void TearDown() override {
        ::unsetenv("QEL_PKCS11_MODULE");
        ::unsetenv("SILENT_TOKEN_MARK");
    }
    testsupport::TempRoot root{"qel-token-module"};
    std::shared_ptr<TwSslEngine> engine = std::make_shared<TwSslEngine>();
    Nobody nobody;
};

TEST_F(TokenModuleTest, ASilentModuleIsGivenUpAtItsBound) {
    ::setenv("QEL_PKCS11_MODULE", (testsupport::BinDir() + "/libtls_silent_token_module.so").c_str(), 1);
    const std::string asked = root.Path() + "/asked";
    ::setenv("SILENT_TOKEN_MARK", asked.c_str(), 1);
    auto clock = std::make_shared<platform::fake::ManualClock>();
    TokenCallBound bound;
    bound.callMs = 3000;
    bound.clock = clock.get();
    // On a thread of its own: a choice that never returns fails the test instead of holding it.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> chosen = result->get_future();
    std::thread([engine = engine, bound, result, clock] {
        Nobody nobody;
        result->set_value(engine->ChooseCertificate("CN=alice", "01", 1, &nobody, bound));
    }).detach();
    const auto ended = [&] { return chosen.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(testsupport::WaitFor(
        "the module to be asked for its slots", [&] { return std::filesystem::exists(asked); }, 20000));
    // The module was loaded, so the one wait on the clock is the wait for the slots.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(2999);
    EXPECT_FALSE(ended()) << "given up before its bound";
    clock->Advance(1);
    ASSERT_TRUE(testsupport::WaitFor("the choice to end at the bound", ended, 20000));
    EXPECT_EQ(chosen.get(), TW_CERT_CHOOSE_TOKEN_SILENT);
}

TEST_F(TokenModuleTest, AStoreFileFarLargerThanACertificateIsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine's store is root's";
    ::setenv("QEL_PKCS11_MODULE", (root.Path() + "/no-module.so").c_str(), 1);
    testsupport::CertKey alice = testsupport::MakeCert("alice", nullptr, false, -1, 365, 1);
    const std::string serial = testsupport::SerialHexOf(alice);
    std::filesystem::create_directories(platform::CertStoreDir());
    const std::string file = platform::CertStoreDir() + "/alice.pem";
    testsupport::WritePem(file, alice, true);
    ASSERT_EQ(engine->ChooseCertificate("CN=alice", serial.c_str(), 1, &nobody), TW_CERT_CHOOSE_OK);
    // The same certificate and key, followed by 2 MB that no reader needs.
    std::ofstream(file, std::ios::app) << std::string(2 * 1024 * 1024, '#') << "\n";
    EXPECT_EQ(engine->ChooseCertificate("CN=alice", serial.c_str(), 1, &nobody), TW_CERT_CHOOSE_FAILED);
}

}  // namespace
}  // namespace tamberk
