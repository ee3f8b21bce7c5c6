// A token's RSA key whose private operations are bounded. OpenSSL asks them of the key on
// whatever thread runs the handshake (a socket engine worker, under the session's locks); the
// module may never answer. The key OpenSSL gets carries only the public half and hands each
// private operation, with copies of its bytes, to a thread of its own over libp11's key; a call
// that does not come back within the bound is abandoned as the other module calls are, and the
// handshake's signature fails.
//
// The hooks for a key whose private half lives elsewhere are OpenSSL's RSA_METHOD, deprecated
// since 3.0 but the one kind libp11's keys are made of.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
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
    RSA* inner;
    TokenCallBound bound;
    std::atomic<bool> abandoned{false};
};

void FreeHeld(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* held = static_cast<Held*>(ptr);
    if (!held) return;
    // An abandoned call's thread holds a reference of its own.
    RSA_free(held->inner);
    delete held;
}

int HeldIndex() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHeld);
    return index;
}

int PrivateCall(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding,
                bool decrypt) {
    auto* held = static_cast<Held*>(RSA_get_ex_data(rsa, HeldIndex()));
    if (!held || held->abandoned.load() || length < 0) return -1;
    struct Call {
        std::mutex lock;
        std::vector<unsigned char> in, out;
        int result = -1;
    };
    auto call = std::make_shared<Call>();
    call->in.assign(from, from + length);
    call->out.resize(static_cast<std::size_t>(RSA_size(held->inner)));
    auto done = std::make_shared<platform::Event>(true, false);
    RSA* inner = held->inner;
    RSA_up_ref(inner);
    std::thread([call, done, inner, padding, decrypt] {
        {
            std::lock_guard<std::mutex> guard(call->lock);
            const int n = static_cast<int>(call->in.size());
            call->result = decrypt
                               ? RSA_private_decrypt(n, call->in.data(), call->out.data(), inner, padding)
                               : RSA_private_encrypt(n, call->in.data(), call->out.data(), inner, padding);
        }
        RSA_free(inner);
        done->Set();
    }).detach();
    platform::Event* events[] = {done.get()};
    if (platform::WaitForAny(events, 1, held->bound.callMs, *held->bound.clock) != platform::kWaitObject0) {
        held->abandoned = true;
        MarkTokenModuleAbandoned();
        TLS_LOG(kLogError, "[TokenKey] the token did not sign in %u ms, abandoned",
                static_cast<unsigned>(held->bound.callMs));
        return -1;
    }
    std::lock_guard<std::mutex> guard(call->lock);
    if (call->result > 0) std::memcpy(to, call->out.data(), static_cast<std::size_t>(call->result));
    return call->result;
}

int PrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return PrivateCall(length, from, to, rsa, padding, false);
}

int PrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return PrivateCall(length, from, to, rsa, padding, true);
}

const RSA_METHOD* BoundedMethod() {
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (m) {
            RSA_meth_set1_name(m, "qel bounded token key");
            RSA_meth_set_priv_enc(m, PrivateEncrypt);
            RSA_meth_set_priv_dec(m, PrivateDecrypt);
        }
        return m;
    }();
    return method;
}

}  // namespace

EVP_PKEY* BoundedTokenKey(EVP_PKEY* key, const TokenCallBound& bound) {
    RSA* inner = key ? EVP_PKEY_get1_RSA(key) : nullptr;
    if (!inner) return key;  // not RSA: as it is
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(inner, &n, &e, nullptr);
    RSA* outer = BoundedMethod() ? RSA_new() : nullptr;
    EVP_PKEY* wrapped = outer ? EVP_PKEY_new() : nullptr;
    BIGNUM* nCopy = n ? BN_dup(n) : nullptr;
    BIGNUM* eCopy = e ? BN_dup(e) : nullptr;
    if (!wrapped || !nCopy || !eCopy || RSA_set_method(outer, BoundedMethod()) != 1 ||
        RSA_set0_key(outer, nCopy, eCopy, nullptr) != 1) {
        BN_free(nCopy);
        BN_free(eCopy);
        EVP_PKEY_free(wrapped);
        RSA_free(outer);
        RSA_free(inner);
        EVP_PKEY_free(key);
        TLS_LOG(kLogError, "[TokenKey] the token's key cannot be wrapped");
        return nullptr;
    }
    RSA_set_flags(outer, RSA_FLAG_EXT_PKEY);
    RSA_set_ex_data(outer, HeldIndex(), new Held{inner, bound});
    EVP_PKEY_assign_RSA(wrapped, outer);
    EVP_PKEY_free(key);
    return wrapped;
}

}  // namespace tamberk
