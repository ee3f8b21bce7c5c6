// Certificates whose keys stay in PKCS#11 tokens. The module is p11-kit's proxy, which loads the
// modules the user's desktop registered (root's runs: only the machine's registrations, p11-kit
// reads no user configuration for root); QEL_PKCS11_MODULE in the process's own environment names
// another module instead (tests), except in a program started with raised rights.
//
// The private key never enters the process: the key object OpenSSL gets signs through the token,
// so the token set must outlive every use of that key (the engine keeps it with its context).
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tamberk {

class TwCertificatePrompt;

class TokenSet {
public:
    struct Certificate {
        X509* cert;  // owned by the token set
        std::string token;
        void* handle;       // the library's certificate object
        void* tokenHandle;  // and its token
    };

    // Loads the module and reads the certificates of every token present; empty when there is no
    // module or no token (logged).
    static std::shared_ptr<TokenSet> Open();
    ~TokenSet();
    TokenSet(const TokenSet&) = delete;
    TokenSet& operator=(const TokenSet&) = delete;

    const std::vector<Certificate>& Certificates() const { return m_certs; }
    // The signing key of `cert`: logs on to its token first when the token asks for it, with the
    // PIN `prompt` gets from the user. Null when the user gave no PIN, the token refused it or the
    // token holds no key for the certificate (logged without the PIN).
    EVP_PKEY* PrivateKey(const Certificate& cert, TwCertificatePrompt* prompt);

private:
    TokenSet() = default;
    void* m_ctx = nullptr;
    void* m_slots = nullptr;
    unsigned m_slotCount = 0;
    std::vector<Certificate> m_certs;
};

// The module ChooseCertificate loads: the environment's choice (see above) or p11-kit's proxy.
std::string TokenModulePath();

}  // namespace tamberk
