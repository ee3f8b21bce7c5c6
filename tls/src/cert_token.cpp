// PKCS#11 tokens through libp11: certificates read without logging on, keys used only inside the
// token (libp11's key object hands every private-key operation to the module). Every call into
// the module runs on a thread of its own, within the bound (see cert_token.h).
#include "cert_token.h"

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/auxv.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "tamberk/cert_prompt.h"
#include "tls_log.h"

namespace tamberk {

// What the calls read and write. Only the call's thread touches it while a call runs; the caller
// reads the results after the call's end, under `lock`. Once a call was abandoned nothing else
// uses it, and it lives as long as that call's thread.
struct TokenSet::State {
    std::mutex lock;
    std::string module;
    std::atomic<bool> abandoned{false};
    PKCS11_CTX* ctx = nullptr;
    PKCS11_SLOT* slots = nullptr;
    unsigned slotCount = 0;
    int rc = 0;
    PKCS11_CERT* certs = nullptr;
    unsigned certCount = 0;
    EVP_PKEY* key = nullptr;
};

namespace {

constexpr const char* kProxyModule = "p11-kit-proxy.so";

std::atomic<bool> g_moduleAbandoned{false};

}  // namespace

bool TokenModuleAbandoned() { return g_moduleAbandoned.load(); }

void MarkTokenModuleAbandoned() { g_moduleAbandoned = true; }

std::string TokenModulePath() {
    // A program started with raised rights keeps nothing of its caller's environment here.
    const char* chosen = getauxval(AT_SECURE) ? nullptr : std::getenv("QEL_PKCS11_MODULE");
    return chosen && *chosen ? chosen : kProxyModule;
}

TokenSet::TokenSet(const TokenCallBound& bound) : m_bound(bound), m_state(std::make_shared<State>()) {}

template <typename Call>
bool TokenSet::Run(const char* what, Call call) {
    if (m_state->abandoned.load()) {
        m_lastCall = CallEnd::kSilent;
        return false;
    }
    auto done = std::make_shared<platform::Event>(true, false);
    std::thread([state = m_state, done, call]() mutable {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            call(*state);
        }
        done->Set();
    }).detach();
    platform::Event* events[] = {done.get(), m_bound.cancel};
    const DWORD woke = platform::WaitForAny(events, m_bound.cancel ? 2 : 1, m_bound.callMs, *m_bound.clock);
    if (woke == platform::kWaitObject0) {
        std::lock_guard<std::mutex> guard(m_state->lock);  // the call's results are seen whole
        m_lastCall = CallEnd::kAnswered;
        return true;
    }
    m_state->abandoned = true;
    g_moduleAbandoned = true;
    m_lastCall = woke == platform::kWaitObject0 + 1 ? CallEnd::kCancelled : CallEnd::kSilent;
    if (m_lastCall == CallEnd::kCancelled)
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s: %s cut short by the logon's cancel",
                m_state->module.c_str(), what);
    else
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s: %s did not answer in %u ms, abandoned",
                m_state->module.c_str(), what, static_cast<unsigned>(m_bound.callMs));
    return false;
}

std::shared_ptr<TokenSet> TokenSet::Open(const TokenCallBound& bound) {
    std::shared_ptr<TokenSet> set(new TokenSet(bound));
    set->m_state->module = TokenModulePath();
    const bool answered = set->Run("loading", [](State& s) {
        s.ctx = PKCS11_CTX_new();
        if (s.ctx && PKCS11_CTX_load(s.ctx, s.module.c_str()) != 0) {
            PKCS11_CTX_free(s.ctx);
            s.ctx = nullptr;
        }
        ERR_clear_error();
    });
    if (!answered) return set;
    if (!set->m_state->ctx) {
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s cannot be loaded",
                set->m_state->module.c_str());
        return set;
    }
    if (!set->Run("listing the slots", [](State& s) {
            s.rc = PKCS11_enumerate_slots(s.ctx, &s.slots, &s.slotCount);
            ERR_clear_error();
        }))
        return set;
    if (set->m_state->rc != 0) {
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s lists no slots",
                set->m_state->module.c_str());
        return set;
    }
    for (unsigned i = 0; i < set->m_state->slotCount; ++i) {
        PKCS11_TOKEN* token = set->m_state->slots[i].token;
        if (!token || !token->initialized) continue;
        if (!set->Run("listing a token's certificates", [token](State& s) {
                s.certs = nullptr;
                s.certCount = 0;
                s.rc = PKCS11_enumerate_certs(token, &s.certs, &s.certCount);
                ERR_clear_error();
            }))
            return set;
        if (set->m_state->rc != 0) continue;
        // Authorities (the trust module's anchors among them) never sign a logon: not offered.
        PKCS11_CERT* certs = set->m_state->certs;
        for (unsigned c = 0; c < set->m_state->certCount; ++c)
            if (certs[c].x509 && X509_check_ca(certs[c].x509) == 0)
                set->m_certs.push_back({certs[c].x509, token->label ? token->label : "", &certs[c], token});
    }
    return set;
}

TokenSet::~TokenSet() {
    // An abandoned module stays as it is: its thread may still be inside it (also a signature's,
    // which this set does not see: after any, no module is unloaded).
    if (!m_state->ctx || m_state->abandoned.load() || TokenModuleAbandoned()) return;
    // The next logon may load the module again: its end is waited for, but never for the cancel.
    m_bound.cancel = nullptr;
    Run("unloading", [](State& s) {
        if (s.slots) PKCS11_release_all_slots(s.ctx, s.slots, s.slotCount);
        PKCS11_CTX_unload(s.ctx);
        PKCS11_CTX_free(s.ctx);
        s.ctx = nullptr;
    });
}

EVP_PKEY* TokenSet::PrivateKey(const Certificate& cert, TwCertificatePrompt* prompt, bool* pinRefused) {
    *pinRefused = false;
    auto* c = static_cast<PKCS11_CERT*>(cert.handle);
    auto* token = static_cast<PKCS11_TOKEN*>(cert.tokenHandle);
    if (token->loginRequired) {
        if (!Run("asking whether the token is logged on", [token](State& s) {
                int loggedIn = 0;
                s.rc = PKCS11_is_logged_in(token->slot, 0, &loggedIn) == 0 && loggedIn ? 1 : 0;
            }))
            return nullptr;
        if (m_state->rc == 0) {
            std::string pin;
            if (!prompt || !prompt->AskPin(cert.token, &pin)) {
                TLS_LOG(kLogError, "[ChooseCertificate] no PIN given for token %s", cert.token.c_str());
                return nullptr;
            }
            const bool answered = Run("logging on to the token", [token, pin](State& s) mutable {
                s.rc = PKCS11_login(token->slot, 0, pin.c_str());
                OPENSSL_cleanse(pin.data(), pin.size());
                ERR_clear_error();
            });
            OPENSSL_cleanse(pin.data(), pin.size());
            if (!answered) return nullptr;
            if (m_state->rc != 0) {
                TLS_LOG(kLogError, "[ChooseCertificate] token %s refused the PIN", cert.token.c_str());
                *pinRefused = true;
                return nullptr;
            }
        }
    }
    if (!Run("finding the key", [c](State& s) {
            PKCS11_KEY* key = PKCS11_find_key(c);
            s.key = key ? PKCS11_get_private_key(key) : nullptr;
            ERR_clear_error();
        }))
        return nullptr;
    if (!m_state->key)
        TLS_LOG(kLogError, "[ChooseCertificate] token %s holds no key for the certificate",
                cert.token.c_str());
    return BoundedTokenKey(std::exchange(m_state->key, nullptr), m_bound);
}

}  // namespace tamberk
