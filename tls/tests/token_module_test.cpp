// A token module that never answers costs the choice or the signature its bound on the owner's
// clock, not the caller's thread; a store file far larger than a certificate is not read.
#define OPENSSL_SUPPRESS_DEPRECATED  // a key that signs elsewhere is an RSA_METHOD's or EC_KEY_METHOD's
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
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
        Nobody none;
        result->set_value(engine->ChooseCertificate("CN=alice", "01", 1, &none, bound));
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

// A signature the test holds as a silent token holds it: once held, it never comes back (the
// gate is never freed: its waiter outlives the test).
struct SignGate {
    std::mutex lock;
    std::condition_variable never;
    bool held = false;
    void Hold() {
        std::lock_guard<std::mutex> guard(lock);
        held = true;
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(lock);
        never.wait(guard, [this] { return !held; });
    }
};

int HeldRsaSign(int n, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    static_cast<SignGate*>(RSA_get_app_data(rsa))->Pass();
    return RSA_meth_get_priv_enc(RSA_PKCS1_OpenSSL())(n, from, to, rsa, padding);
}

// libp11's EC keys keep OpenSSL's whole signature and hand the token its core.
ECDSA_SIG* HeldEcSign(const unsigned char* digest, int length, const BIGNUM* kinv, const BIGNUM* r,
                      EC_KEY* ec) {
    static_cast<SignGate*>(EC_KEY_get_ex_data(ec, 0))->Pass();
    ECDSA_SIG* (*sign)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
    EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, nullptr, &sign);
    return sign(digest, length, kinv, r, ec);
}

// A key as libp11 makes it: RSA or EC whose private operation is its method's, held at `gate`.
EVP_PKEY* TokenKey(int kind, SignGate* gate) {
    EVP_PKEY* generated = kind == EVP_PKEY_RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    EVP_PKEY* token = EVP_PKEY_new();
    if (kind == EVP_PKEY_RSA) {
        static RSA_METHOD* method = [] {
            RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
            RSA_meth_set_priv_enc(m, HeldRsaSign);
            return m;
        }();
        RSA* rsa = EVP_PKEY_get1_RSA(generated);
        RSA_set_method(rsa, method);
        RSA_set_app_data(rsa, gate);
        EVP_PKEY_assign_RSA(token, rsa);
    } else {
        static EC_KEY_METHOD* method = [] {
            EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
            int (*whole)(int, const unsigned char*, int, unsigned char*, unsigned int*, const BIGNUM*,
                         const BIGNUM*, EC_KEY*) = nullptr;
            int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
            EC_KEY_METHOD_get_sign(m, &whole, &setup, nullptr);
            EC_KEY_METHOD_set_sign(m, whole, setup, HeldEcSign);
            return m;
        }();
        EC_KEY* ec = EVP_PKEY_get1_EC_KEY(generated);
        EC_KEY_set_method(ec, method);
        EC_KEY_set_ex_data(ec, 0, gate);
        EVP_PKEY_assign_EC_KEY(token, ec);
    }
    EVP_PKEY_free(generated);
    return token;
}

// Signs a digest with `key` and checks the signature with the key's public half.
bool SignsGood(EVP_PKEY* key) {
    const unsigned char digest[32] = {1, 2, 3};
    unsigned char signature[512];
    std::size_t length = sizeof signature;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool signedIt = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                          EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                          EVP_PKEY_sign(ctx, signature, &length, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!signedIt) return false;
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
    const bool good = EVP_PKEY_verify_init(check) == 1 &&
                      EVP_PKEY_CTX_set_signature_md(check, EVP_sha256()) == 1 &&
                      EVP_PKEY_verify(check, signature, length, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(check);
    return good;
}

// A token's key of `kind` signs, then its signature held is given up at the cancel or the bound.
void HeldSignatureIsGivenUp(int kind, bool byCancel) {
    auto* gate = new SignGate;
    auto clock = std::make_shared<platform::fake::ManualClock>();
    auto* cancel = new platform::Event(true, false);  // kept when a signature did not end: it waits on it
    TokenCallBound bound;
    bound.callMs = 3000;
    bound.clock = clock.get();
    bound.cancel = cancel;
    EVP_PKEY* key = BoundedTokenKey(TokenKey(kind, gate), bound);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(SignsGood(key)) << "a token that answers signs as before";

    gate->Hold();
    // On a thread of its own, keeping its clock: a signature never returning fails the test, not holds it.
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> signature = result->get_future();
    std::thread([key, result, clock] { result->set_value(SignsGood(key)); }).detach();
    ASSERT_TRUE(clock->WaitForWaiters(1));
    if (byCancel) {
        cancel->Set();
    } else {
        clock->Advance(2999);
        EXPECT_EQ(signature.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "given up before its bound";
        clock->Advance(1);
    }
    ASSERT_EQ(signature.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "still signing";
    EXPECT_FALSE(signature.get());
    EXPECT_TRUE(TokenModuleAbandoned());
    EVP_PKEY_free(key);
    delete cancel;  // the signature's wait, its only user, has ended
}

TEST_F(TokenModuleTest, ATokensHeldSignatureIsGivenUpAtItsBoundOrTheCancelForEveryKindOfKey) {
    for (const int kind : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
        SCOPED_TRACE(kind == EVP_PKEY_RSA ? "RSA at the bound" : "EC at the bound");
        HeldSignatureIsGivenUp(kind, false);
    }
    {
        SCOPED_TRACE("at the cancel, the clock standing still");
        HeldSignatureIsGivenUp(EVP_PKEY_RSA, true);
    }
    // A kind whose signature could not be bounded is not used at all.
    EXPECT_EQ(BoundedTokenKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), {}), nullptr);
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
