// A token's key whose private operations are bounded. OpenSSL asks them of the key on whatever
// thread runs the handshake (a socket engine worker, under the session's locks); the module may
// never answer. The key OpenSSL gets carries only the public half and hands each private
// operation, with copies of its bytes, to a thread of its own over libp11's key; a call that does
// not come back within the bound, or before the logon's cancel, is abandoned as the other module
// calls are, and the handshake's signature fails.
//
// The hooks for a key whose private half lives elsewhere are OpenSSL's RSA_METHOD and
// EC_KEY_METHOD, deprecated since 3.0 but the kinds libp11's keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cert_token.h"
#include "tls_log.h"

namespace tamberk {

namespace {

// The bounded key's ex data: the token's own key and the bound of its calls.
struct Held {
    EVP_PKEY* inner;
    TokenCallBound bound;
    std::atomic<bool> abandoned{false};
};

void FreeHeld(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* held = static_cast<Held*>(ptr);
    if (!held) return;
    // An abandoned call's thread holds a reference of its own.
    EVP_PKEY_free(held->inner);
    delete held;
}

int RsaIndex() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHeld);
    return index;
}

int EcIndex() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHeld);
    return index;
}

// One private operation over the token's key, writing into `out`: its result's length, or -1.
using Operation =
    std::function<int(EVP_PKEY* inner, const unsigned char* in, int length, unsigned char* out)>;

// Runs `operation` over a copy of the caller's bytes on a thread of its own and copies at most
// `outSize` bytes of its result to `to`; -1 when the key was given up or is given up now.
int RunBounded(Held* held, const unsigned char* from, int length, std::size_t outSize, unsigned char* to,
               Operation operation) {
    if (!held || held->abandoned.load() || length < 0) return -1;
    platform::Event* cancel = held->bound.cancel;
    if (cancel && cancel->IsSet()) return -1;  // nothing started, nothing to give up
    struct Call {
        std::mutex lock;
        std::vector<unsigned char> in, out;
        int result = -1;
    };
    auto call = std::make_shared<Call>();
    call->in.assign(from, from + length);
    call->out.resize(outSize);
    auto done = std::make_shared<platform::Event>(true, false);
    EVP_PKEY* inner = held->inner;
    EVP_PKEY_up_ref(inner);
    std::thread([call, done, inner, operation = std::move(operation)] {
        {
            std::lock_guard<std::mutex> guard(call->lock);
            call->result =
                operation(inner, call->in.data(), static_cast<int>(call->in.size()), call->out.data());
        }
        EVP_PKEY_free(inner);
        done->Set();
    }).detach();
    platform::Event* events[] = {done.get(), cancel};
    const DWORD woke = platform::WaitForAny(events, cancel ? 2 : 1, held->bound.callMs, *held->bound.clock);
    if (woke != platform::kWaitObject0) {
        held->abandoned = true;
        MarkTokenModuleAbandoned();
        if (woke == platform::kWaitObject0 + 1)
            TLS_LOG(kLogError, "[TokenKey] the token's signature cut short by the logon's cancel, abandoned");
        else
            TLS_LOG(kLogError, "[TokenKey] the token did not sign in %u ms, abandoned",
                    static_cast<unsigned>(held->bound.callMs));
        return -1;
    }
    std::lock_guard<std::mutex> guard(call->lock);
    if (call->result < 0 || static_cast<std::size_t>(call->result) > outSize) return -1;
    std::memcpy(to, call->out.data(), static_cast<std::size_t>(call->result));
    return call->result;
}

int RsaPrivate(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding,
               bool decrypt) {
    auto* held = static_cast<Held*>(RSA_get_ex_data(rsa, RsaIndex()));
    return RunBounded(
        held, from, length, static_cast<std::size_t>(RSA_size(rsa)), to,
        [padding, decrypt](EVP_PKEY* inner, const unsigned char* in, int n, unsigned char* out) {
            RSA* key = EVP_PKEY_get1_RSA(inner);
            const int result = !key      ? -1
                               : decrypt ? RSA_private_decrypt(n, in, out, key, padding)
                                         : RSA_private_encrypt(n, in, out, key, padding);
            RSA_free(key);
            return result;
        });
}

int RsaPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return RsaPrivate(length, from, to, rsa, padding, false);
}

int RsaPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return RsaPrivate(length, from, to, rsa, padding, true);
}

// ECDSA's whole signature (DER); precomputed `kinv` and `r` are a software signer's, never asked of
// a token.
int EcSign(int type, const unsigned char* digest, int length, unsigned char* signature,
           unsigned int* signatureLength, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
    auto* held = static_cast<Held*>(EC_KEY_get_ex_data(ec, EcIndex()));
    const int result =
        RunBounded(held, digest, length, static_cast<std::size_t>(ECDSA_size(ec)), signature,
                   [type](EVP_PKEY* inner, const unsigned char* in, int n, unsigned char* out) {
                       EC_KEY* key = EVP_PKEY_get1_EC_KEY(inner);
                       unsigned int written = 0;
                       const int ok = key ? ECDSA_sign(type, in, n, out, &written, key) : 0;
                       EC_KEY_free(key);
                       return ok == 1 ? static_cast<int>(written) : -1;
                   });
    if (result < 0) return 0;
    *signatureLength = static_cast<unsigned int>(result);
    return 1;
}

const RSA_METHOD* RsaMethod() {
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m) {
            RSA_meth_set1_name(m, "qel bounded token key");
            RSA_meth_set_priv_enc(m, RsaPrivateEncrypt);
            RSA_meth_set_priv_dec(m, RsaPrivateDecrypt);
        }
        return m;
    }();
    return method;
}

const EC_KEY_METHOD* EcMethod() {
    static EC_KEY_METHOD* method = [] {
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        if (m) EC_KEY_METHOD_set_sign(m, EcSign, nullptr, nullptr);
        return m;
    }();
    return method;
}

// An RSA key of ours with `inner`'s public half whose private operations go through `held`;
// null when it cannot be made (`held` not taken).
EVP_PKEY* WrapRsa(const RSA* inner, Held* held) {
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(inner, &n, &e, nullptr);
    RSA* outer = RsaMethod() ? RSA_new() : nullptr;
    EVP_PKEY* wrapped = outer ? EVP_PKEY_new() : nullptr;
    BIGNUM* nCopy = n ? BN_dup(n) : nullptr;
    BIGNUM* eCopy = e ? BN_dup(e) : nullptr;
    if (!wrapped || !nCopy || !eCopy || RSA_set_method(outer, RsaMethod()) != 1 ||
        RSA_set0_key(outer, nCopy, eCopy, nullptr) != 1) {
        BN_free(nCopy);
        BN_free(eCopy);
        EVP_PKEY_free(wrapped);
        RSA_free(outer);
        return nullptr;
    }
    RSA_set_flags(outer, RSA_FLAG_EXT_PKEY);
    RSA_set_ex_data(outer, RsaIndex(), held);
    EVP_PKEY_assign_RSA(wrapped, outer);
    return wrapped;
}

// The same for an EC key.
EVP_PKEY* WrapEc(const EC_KEY* inner, Held* held) {
    EC_KEY* outer = EcMethod() ? EC_KEY_new() : nullptr;
    EVP_PKEY* wrapped = outer ? EVP_PKEY_new() : nullptr;
    if (!wrapped || EC_KEY_set_method(outer, EcMethod()) != 1 ||
        EC_KEY_set_group(outer, EC_KEY_get0_group(inner)) != 1 ||
        EC_KEY_set_public_key(outer, EC_KEY_get0_public_key(inner)) != 1) {
        EVP_PKEY_free(wrapped);
        EC_KEY_free(outer);
        return nullptr;
    }
    EC_KEY_set_ex_data(outer, EcIndex(), held);
    EVP_PKEY_assign_EC_KEY(wrapped, outer);
    return wrapped;
}

}  // namespace

EVP_PKEY* BoundedTokenKey(EVP_PKEY* key, const TokenCallBound& bound) {
    const int kind = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    if (kind != EVP_PKEY_RSA && kind != EVP_PKEY_EC) {
        // Its signature could not be bounded: a kind libp11 does not make today.
        EVP_PKEY_free(key);
        if (key)
            TLS_LOG(kLogError, "[TokenKey] the token's key is of a kind that cannot be bounded (%d)", kind);
        return nullptr;
    }
    auto* held = new Held{key, bound};
    EVP_PKEY* wrapped = kind == EVP_PKEY_RSA ? WrapRsa(EVP_PKEY_get0_RSA(key), held)
                                             : WrapEc(EVP_PKEY_get0_EC_KEY(key), held);
    if (!wrapped) {
        delete held;
        EVP_PKEY_free(key);
        TLS_LOG(kLogError, "[TokenKey] the token's key cannot be wrapped");
    }
    return wrapped;
}

}  // namespace tamberk
