#include "pki/crypto/gost_engine_peer.h"

#include "tests/cards/gost_card_key.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <utility>

namespace cards {

namespace {

constexpr size_t kPart = 32;
constexpr size_t kLongPart = 64;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn toBn(const Bytes& bytes, size_t from, size_t part) {
    return Bn(BN_bin2bn(bytes.data() + from, static_cast<int>(part), nullptr));
}

void append(Bytes& out, const BIGNUM* bn, size_t size) {
    Bytes part(size);
    BN_bn2binpad(bn, part.data(), static_cast<int>(size));
    out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

struct GostCardKey::Key {
    EVP_PKEY* pkey = nullptr;
    bool hasPrivate = true;
    size_t part = kPart;
    char paramset = 'A';
    ~Key() { EVP_PKEY_free(pkey); }
    EC_KEY* ec() const { return static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)); }
};

GostCardKey GostCardKey::generate(char paramset, bool long512) {
    ENGINE* engine = gostpeer::engine();
    if (engine == nullptr) {
        throw std::runtime_error("the GOST engine did not load");
    }
    EVP_PKEY_CTX* ctx =
        EVP_PKEY_CTX_new_id(long512 ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2001, engine);
    const char name[2] = {paramset, 0};
    auto key = std::make_shared<Key>();
    key->part = long512 ? kLongPart : kPart;
    key->paramset = paramset;
    const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_ctrl_str(ctx, "paramset", name) > 0 &&
                    EVP_PKEY_keygen(ctx, &key->pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("the GOST engine made no key");
    }
    return GostCardKey(std::move(key));
}

// The engine builds keys only by generating them: a fresh key of the set
// takes the given values.
GostCardKey GostCardKey::fromStored(char paramset, const Bytes& stored) {
    if (stored.size() != 3 * kPart && stored.size() != 3 * kLongPart) {
        throw std::invalid_argument("a stored key is d, X and Y");
    }
    const size_t part = stored.size() / 3;
    GostCardKey made = generate(paramset, part == kLongPart);
    EC_KEY* ec = made.key_->ec();
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    Bn d = toBn(stored, 0, part);
    Bn x = toBn(stored, part, part);
    Bn y = toBn(stored, 2 * part, part);
    EC_POINT* point = EC_POINT_new(group);
    const bool ok = EC_POINT_set_affine_coordinates(group, point, x.get(), y.get(), nullptr) == 1 &&
                    EC_KEY_set_public_key(ec, point) == 1 &&
                    EC_KEY_set_private_key(ec, d.get()) == 1;
    EC_POINT_free(point);
    if (!ok) {
        throw std::invalid_argument("not a key of this parameter set");
    }
    return made;
}

GostCardKey GostCardKey::fromPrivate(char paramset, const Bytes& d, bool long512) {
    GostCardKey made = generate(paramset, long512);
    EC_KEY* ec = made.key_->ec();
    const EC_GROUP* group = EC_KEY_get0_group(ec);
    Bn value = toBn(d, 0, d.size());
    EC_POINT* point = EC_POINT_new(group);
    const bool ok = EC_POINT_mul(group, point, value.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_KEY_set_public_key(ec, point) == 1 &&
                    EC_KEY_set_private_key(ec, value.get()) == 1;
    EC_POINT_free(point);
    if (!ok) {
        throw std::invalid_argument("not a private value of this parameter set");
    }
    return made;
}

GostCardKey GostCardKey::fromPublic(char paramset, const Bytes& publicKey) {
    if (publicKey.size() != 2 * kPart && publicKey.size() != 2 * kLongPart) {
        throw std::invalid_argument("a public key is X and Y");
    }
    const size_t part = publicKey.size() / 2;
    Bytes stored(part, 0);
    stored[part - 1] = 1;
    stored.insert(stored.end(), publicKey.begin(), publicKey.end());
    GostCardKey made = fromStored(paramset, stored);
    made.key_->hasPrivate = false;
    return made;
}

Bytes GostCardKey::stored() const {
    const EC_KEY* ec = key_->ec();
    Bytes out;
    append(out, EC_KEY_get0_private_key(ec), key_->part);
    const Bytes xy = publicKey();
    out.insert(out.end(), xy.begin(), xy.end());
    return out;
}

Bytes GostCardKey::publicKey() const {
    const EC_KEY* ec = key_->ec();
    Bn x(BN_new());
    Bn y(BN_new());
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(),
                                    y.get(), nullptr);
    Bytes out;
    append(out, x.get(), key_->part);
    append(out, y.get(), key_->part);
    return out;
}

Bytes GostCardKey::sign(const Bytes& digest) const {
    if (!key_->hasPrivate) {
        throw std::logic_error("a public key does not sign");
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, gostpeer::engine());
    Bytes signature(2 * key_->part);
    size_t length = signature.size();
    const bool ok =
        ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
        EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("the GOST engine did not sign");
    }
    signature.resize(length);
    return signature;
}

Bytes GostCardKey::selfSignedCertificate(const Bytes& serial) const {
    const int digestNid = key_->part == kLongPart ? NID_id_GostR3411_2012_512 : NID_id_GostR3411_94;
    const EVP_MD* digest = ENGINE_get_digest(gostpeer::engine(), digestNid);
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    Bn number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    constexpr long kYear = 365L * 24 * 3600;
    const bool ok =
        digest != nullptr && certificate != nullptr && name != nullptr && number &&
        X509_set_version(certificate, 2) == 1 &&
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr &&
        X509_set_subject_name(certificate, name) == 1 &&
        X509_set_issuer_name(certificate, name) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate), kYear) != nullptr &&
        X509_set_pubkey(certificate, key_->pkey) == 1 &&
        X509_sign(certificate, key_->pkey, digest) > 0;
    Bytes der;
    if (ok) {
        const int size = i2d_X509(certificate, nullptr);
        der.resize(size > 0 ? static_cast<size_t>(size) : 0);
        unsigned char* out = der.data();
        i2d_X509(certificate, &out);
    }
    X509_NAME_free(name);
    X509_free(certificate);
    if (der.empty()) {
        throw std::runtime_error("the GOST engine made no certificate");
    }
    return der;
}

bool GostCardKey::verify(const Bytes& digest, const Bytes& signature) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, gostpeer::engine());
    const bool ok =
        ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

namespace {

// A GOST R 34.10-2012 key of the engine (the 256-bit keys above are of its
// 2001 type, whose agreement hashes with GOST R 34.11-94) with the point
// and, when given, the private value.
EVP_PKEY* gost2012Key(char paramset, size_t part, const Bytes& xy, const BIGNUM* d) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(
        part == kLongPart ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256,
        gostpeer::engine());
    const char name[2] = {paramset, 0};
    EVP_PKEY* key = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_ctrl_str(ctx, "paramset", name) > 0 && EVP_PKEY_keygen(ctx, &key) == 1 &&
              xy.size() == 2 * part;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        EC_KEY* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key));
        const EC_GROUP* group = EC_KEY_get0_group(ec);
        Bn x = toBn(xy, 0, part);
        Bn y = toBn(xy, part, part);
        EC_POINT* point = EC_POINT_new(group);
        ok = EC_POINT_set_affine_coordinates(group, point, x.get(), y.get(), nullptr) == 1 &&
             EC_KEY_set_public_key(ec, point) == 1 &&
             (d == nullptr || EC_KEY_set_private_key(ec, d) == 1);
        EC_POINT_free(point);
    }
    if (!ok) {
        EVP_PKEY_free(key);
        throw std::invalid_argument("not a key of this parameter set");
    }
    return key;
}

}  // namespace

Bytes GostCardKey::agree(const Bytes& peerPublicKey, const Bytes& ukm) const {
    if (!key_->hasPrivate || ukm.size() != 8) {
        throw std::logic_error("an agreement takes a private key and an 8-byte UKM");
    }
    EVP_PKEY* mine =
        gost2012Key(key_->paramset, key_->part, publicKey(), EC_KEY_get0_private_key(key_->ec()));
    EVP_PKEY* peer = nullptr;
    try {
        peer = gost2012Key(key_->paramset, key_->part, peerPublicKey, nullptr);
    } catch (...) {
        EVP_PKEY_free(mine);
        throw;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, gostpeer::engine());
    Bytes agreed(32);
    size_t length = agreed.size();
    Bytes material = ukm;
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET_IV,
                                      static_cast<int>(material.size()), material.data()) > 0 &&
                    EVP_PKEY_derive(ctx, agreed.data(), &length) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(mine);
    if (!ok || length != agreed.size()) {
        throw std::runtime_error("the GOST engine agreed no key");
    }
    return agreed;
}

Bytes gostHash94(const Bytes& data) {
    return gostpeer::digest(NID_id_GostR3411_94, data);
}

Bytes gostHash2012_256(const Bytes& data) {
    return gostpeer::digest(NID_id_GostR3411_2012_256, data);
}

Bytes gostHash2012_512(const Bytes& data) {
    return gostpeer::digest(NID_id_GostR3411_2012_512, data);
}

char paramsetOfCode(uint8_t code) {
    switch (code) {
        case 1:
            return 'B';
        case 2:
            return 'A';
        case 3:
            return 'C';
        case 4:
            return '0';
        default:
            return 0;
    }
}

}  // namespace cards
