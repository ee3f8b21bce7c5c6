#include "engine/cipher_lists.h"

namespace engine {

namespace {

// The lists as the gateways know them, without their export and NULL entries (those suites give
// no protection, and OpenSSL 3 would drop most of them anyway), each led by the TLS 1.2 AEAD suites
// of the same key exchanges and key sizes: a gateway that speaks TLS 1.2 then settles on one
// sealing pass per record (AES-GCM with the CPU's instructions, or ChaCha20-Poly1305) instead of
// a serial CBC loop plus a separate HMAC. TLS 1.0 gateways and those that take only CBC find the
// old suites, in the old order, behind them.
constexpr char kDefaultCiphers[] =
    "DHE-RSA-AES256-GCM-SHA384:DHE-DSS-AES256-GCM-SHA384:AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:AES128-GCM-SHA256:"
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:AES128-SHA:";
constexpr char kIntermediateCiphers[] =
    "DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:AES128-GCM-SHA256:"
    "DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:AES128-SHA:";

}  // namespace

const char* DefaultCipherList() { return kDefaultCiphers; }

CipherChoice CipherListForSelector(int selector) {
    switch (selector) {
        case 0: return {"## TW_SSL_NULL_CIPHER", kDefaultCiphers, true};
        case 1: return {"## TW_SSL_FAST_CIPHERS", kDefaultCiphers, true};
        case 3: return {"## TW_SSL_DEFAULT_CIPHERS", kDefaultCiphers, false};
        default: return {"## TW_SSL_INTM_CIPHERS", kIntermediateCiphers, false};
    }
}

}  // namespace engine
