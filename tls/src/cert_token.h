// Certificates whose keys stay in PKCS#11 tokens. The module is p11-kit's proxy, which loads the
// modules the user's desktop registered (root's runs: only the machine's registrations, p11-kit
// reads no user configuration for root); QEL_PKCS11_MODULE in the process's own environment names
// another module instead (tests), except in a program started with raised rights.
//
// The private key never enters the process: the key object OpenSSL gets signs through the token,
// so the token set must outlive every use of that key (the engine keeps it with its context).
//
// A module is code of somebody else's, often in front of a daemon or a card reader that may never
// answer. Every call into it runs on a thread of its own and is waited for at most the bound,
// and no longer than the cancel event stays clear. A call that does not come back in time is
// abandoned: its thread is left blocked, the module is not called again and never unloaded (the
// set's state stays with that thread), and nothing waits for it, the process's exit neither.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace tamberk {

class TwCertificatePrompt;

// The bound of one call into a module, the clock it is measured on and what cuts it short.
struct TokenCallBound {
    DWORD callMs = 20000;
    const platform::Clock* clock = &platform::SystemClock();
    platform::Event* cancel = nullptr;  // may be null
};

class TokenSet {
public:
    struct Certificate {
        X509* cert;  // owned by the token set
        std::string token;
        void* handle;       // the library's certificate object
        void* tokenHandle;  // and its token
    };
    // How the last call into the module ended.
    enum class CallEnd { kAnswered, kSilent, kCancelled };

    // Loads the module and reads the certificates of every token present; empty when there is no
    // module or no token, or when the module did not answer in time (logged; see LastCall).
    static std::shared_ptr<TokenSet> Open(const TokenCallBound& bound);
    ~TokenSet();
    TokenSet(const TokenSet&) = delete;
    TokenSet& operator=(const TokenSet&) = delete;

    const std::vector<Certificate>& Certificates() const { return m_certs; }
    CallEnd LastCall() const { return m_lastCall; }
    // The signing key of `cert`: logs on to its token first when the token asks for it, with the
    // PIN `prompt` gets from the user. Null when the user gave no PIN (`*pinRefused` false), the
    // token refused it (`*pinRefused` true), the token holds no key for the certificate or the
    // module did not answer (logged without the PIN).
    EVP_PKEY* PrivateKey(const Certificate& cert, TwCertificatePrompt* prompt, bool* pinRefused);

    struct State;  // shared with the calls' threads

private:
    explicit TokenSet(const TokenCallBound& bound);
    // Runs `call` on a thread of its own within the bound; false when it did not come back.
    template <typename Call>
    bool Run(const char* what, Call call);

    TokenCallBound m_bound;
    std::shared_ptr<State> m_state;
    std::vector<Certificate> m_certs;
    CallEnd m_lastCall = CallEnd::kAnswered;
};

// The module ChooseCertificate loads: the environment's choice (see above) or p11-kit's proxy.
std::string TokenModulePath();

// Marks the process as one that gave up a module (TokenModuleAbandoned).
void MarkTokenModuleAbandoned();

// `key` (a token's, taken over) as OpenSSL should use it: an RSA or EC key whose private
// operations run on a thread of their own within `bound` and no longer than its cancel stays
// clear (the cancel, when given, outlives every handshake of the key), the key's own object kept
// until the last of them ends; after one was abandoned the key fails at once. Null (and `key`
// freed) for another kind or when it cannot be wrapped.
EVP_PKEY* BoundedTokenKey(EVP_PKEY* key, const TokenCallBound& bound);

}  // namespace tamberk
