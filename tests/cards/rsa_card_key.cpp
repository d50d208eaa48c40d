#include "tests/cards/rsa_card_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace cards {

struct RsaCardKey::Key {
    EVP_PKEY* pkey = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { EVP_PKEY_free(pkey); }

    Bytes number(const char* name) const {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(pkey, name, &value) != 1) {
            throw std::runtime_error("OpenSSL gave no RSA key part");
        }
        Bytes bytes(static_cast<size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        BN_free(value);
        return bytes;
    }
};

RsaCardKey RsaCardKey::generate(unsigned bits) {
    auto key = std::make_shared<Key>();
    key->pkey = EVP_RSA_gen(bits);
    if (key->pkey == nullptr) {
        throw std::runtime_error("OpenSSL made no RSA key");
    }
    return RsaCardKey(key);
}

Bytes RsaCardKey::modulus() const {
    return key_->number(OSSL_PKEY_PARAM_RSA_N);
}

Bytes RsaCardKey::publicExponent() const {
    return key_->number(OSSL_PKEY_PARAM_RSA_E);
}

size_t RsaCardKey::size() const {
    return static_cast<size_t>(EVP_PKEY_get_size(key_->pkey));
}

Bytes RsaCardKey::sign(const Bytes& data) const {
    // A default library context: the GOST engine, made the default for
    // everything it offers, offers no RSA.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr);
    Bytes signature(size());
    size_t length = signature.size();
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("OpenSSL did not sign with the RSA key");
    }
    signature.resize(length);
    return signature;
}

}  // namespace cards
