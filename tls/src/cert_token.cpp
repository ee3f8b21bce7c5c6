// PKCS#11 tokens through libp11: certificates read without logging on, keys used only inside the
// token (libp11's key object hands every private-key operation to the module).
#include "cert_token.h"

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/auxv.h>

#include <cstdlib>

#include "tamberk/cert_prompt.h"
#include "tls_log.h"

namespace tamberk {

namespace {

constexpr const char* kProxyModule = "p11-kit-proxy.so";

PKCS11_CTX* Ctx(void* p) { return static_cast<PKCS11_CTX*>(p); }
PKCS11_SLOT* Slots(void* p) { return static_cast<PKCS11_SLOT*>(p); }

}  // namespace

std::string TokenModulePath() {
    // A program started with raised rights keeps nothing of its caller's environment here.
    const char* chosen = getauxval(AT_SECURE) ? nullptr : std::getenv("QEL_PKCS11_MODULE");
    return chosen && *chosen ? chosen : kProxyModule;
}

std::shared_ptr<TokenSet> TokenSet::Open() {
    std::shared_ptr<TokenSet> set(new TokenSet());
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (!ctx) return set;
    set->m_ctx = ctx;
    const std::string module = TokenModulePath();
    if (PKCS11_CTX_load(ctx, module.c_str()) != 0) {
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s cannot be loaded", module.c_str());
        PKCS11_CTX_free(ctx);
        set->m_ctx = nullptr;
        ERR_clear_error();
        return set;
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned count = 0;
    if (PKCS11_enumerate_slots(ctx, &slots, &count) != 0) {
        TLS_LOG(kLogError, "[ChooseCertificate] PKCS#11 module %s lists no slots", module.c_str());
        ERR_clear_error();
        return set;
    }
    set->m_slots = slots;
    set->m_slotCount = count;
    for (unsigned i = 0; i < count; ++i) {
        PKCS11_TOKEN* token = slots[i].token;
        if (!token || !token->initialized) continue;
        PKCS11_CERT* certs = nullptr;
        unsigned n = 0;
        if (PKCS11_enumerate_certs(token, &certs, &n) != 0) {
            ERR_clear_error();
            continue;
        }
        // Authorities (the trust module's anchors among them) never sign a logon: not offered.
        for (unsigned c = 0; c < n; ++c)
            if (certs[c].x509 && X509_check_ca(certs[c].x509) == 0)
                set->m_certs.push_back({certs[c].x509, token->label ? token->label : "", &certs[c], token});
    }
    return set;
}

TokenSet::~TokenSet() {
    if (!m_ctx) return;
    if (m_slots) PKCS11_release_all_slots(Ctx(m_ctx), Slots(m_slots), m_slotCount);
    PKCS11_CTX_unload(Ctx(m_ctx));
    PKCS11_CTX_free(Ctx(m_ctx));
}

EVP_PKEY* TokenSet::PrivateKey(const Certificate& cert, TwCertificatePrompt* prompt) {
    auto* c = static_cast<PKCS11_CERT*>(cert.handle);
    auto* token = static_cast<PKCS11_TOKEN*>(cert.tokenHandle);
    int loggedIn = 0;
    if (token->loginRequired && (PKCS11_is_logged_in(token->slot, 0, &loggedIn) != 0 || !loggedIn)) {
        std::string pin;
        if (!prompt || !prompt->AskPin(cert.token, &pin)) {
            TLS_LOG(kLogError, "[ChooseCertificate] no PIN given for token %s", cert.token.c_str());
            return nullptr;
        }
        const int refused = PKCS11_login(token->slot, 0, pin.c_str());
        OPENSSL_cleanse(pin.data(), pin.size());
        if (refused) {
            TLS_LOG(kLogError, "[ChooseCertificate] token %s refused the PIN", cert.token.c_str());
            ERR_clear_error();
            return nullptr;
        }
    }
    PKCS11_KEY* key = PKCS11_find_key(c);
    EVP_PKEY* pkey = key ? PKCS11_get_private_key(key) : nullptr;
    if (!pkey) {
        TLS_LOG(kLogError, "[ChooseCertificate] token %s holds no key for the certificate",
                cert.token.c_str());
        ERR_clear_error();
    }
    return pkey;
}

}  // namespace tamberk
