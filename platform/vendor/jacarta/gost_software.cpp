#include "pki/crypto/gost_engine_peer.h"

#include "platform/vendor/jacarta/gost_software.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <stdexcept>

namespace vendor {

struct SoftwareDigest::State {
    EVP_MD_CTX* context = nullptr;
    const EVP_MD* md = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

SoftwareDigest::SoftwareDigest(int digestNid) : state_(std::make_unique<State>()) {
    ENGINE* engine = gostpeer::engine();
    state_->md = engine != nullptr ? ENGINE_get_digest(engine, digestNid) : nullptr;
    if (state_->md == nullptr) {
        // The SHA family is OpenSSL's own.
        engine = nullptr;
        state_->md = EVP_get_digestbynid(digestNid);
    }
    state_->context = EVP_MD_CTX_new();
    if (state_->md == nullptr || state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, state_->md, engine) != 1) {
        throw std::runtime_error("OpenSSL gives no such digest");
    }
}

SoftwareDigest::~SoftwareDigest() = default;

void SoftwareDigest::update(const Bytes& data) {
    EVP_DigestUpdate(state_->context, data.data(), data.size());
}

size_t SoftwareDigest::size() const {
    return static_cast<size_t>(EVP_MD_get_size(state_->md));
}

Bytes SoftwareDigest::finish() {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_DigestFinal_ex(state_->context, digest.data(), &length);
    digest.resize(length);
    return digest;
}

bool verifyGostSignature(char paramset, const Bytes& publicKey, const Bytes& digest,
                         const Bytes& signature) {
    const size_t part = publicKey.size() / 2;
    ENGINE* engine = gostpeer::engine();
    if (engine == nullptr || (part != 32 && part != 64) || signature.size() != 2 * part ||
        digest.size() != part) {
        return false;
    }
    // The engine makes keys only by generating them: a fresh key of the set
    // takes the public point.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* generate =
        EVP_PKEY_CTX_new_id(part == 64 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2001, engine);
    const char name[2] = {paramset, 0};
    bool ok = generate != nullptr && EVP_PKEY_keygen_init(generate) == 1 &&
              EVP_PKEY_CTX_ctrl_str(generate, "paramset", name) > 0 &&
              EVP_PKEY_keygen(generate, &key) == 1;
    EVP_PKEY_CTX_free(generate);
    if (ok) {
        EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key));
        const EC_GROUP* group = EC_KEY_get0_group(ec);
        const int size = static_cast<int>(part);
        BIGNUM* x = BN_bin2bn(publicKey.data(), size, nullptr);
        BIGNUM* y = BN_bin2bn(publicKey.data() + part, size, nullptr);
        EC_POINT* point = EC_POINT_new(group);
        ok = EC_POINT_set_affine_coordinates(group, point, x, y, nullptr) == 1 &&
             EC_KEY_set_public_key(ec, point) == 1;
        EC_POINT_free(point);
        BN_free(x);
        BN_free(y);
    }
    if (ok) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, engine);
        ok = check != nullptr && EVP_PKEY_verify_init(check) == 1 &&
             EVP_PKEY_verify(check, signature.data(), signature.size(), digest.data(),
                             digest.size()) == 1;
        EVP_PKEY_CTX_free(check);
    }
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace vendor
