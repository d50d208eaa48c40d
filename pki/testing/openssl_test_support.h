#pragma once

// OpenSSL as the reference for the curve and signature tests.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <span>

#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/uint256.h"

namespace icrypto::testing {

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    void operator()(EC_POINT* point) const { EC_POINT_free(point); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Bn toBn(const UInt256& value) {
    uint8_t bytes[32];
    value.toBigEndian(bytes);
    return Bn(BN_bin2bn(bytes, 32, nullptr));
}

inline UInt256 fromBn(const BIGNUM* bn) {
    uint8_t bytes[32];
    BN_bn2binpad(bn, bytes, 32);
    return UInt256::fromBigEndian(bytes);
}

// The curve of a parameter record as an OpenSSL group with its generator.
inline Group groupFor(const Gost3410ECParamsRecord& record, BN_CTX* ctx) {
    Bn p = toBn(UInt256::fromWords(record.p));
    Bn a = toBn(UInt256::fromWords(record.a));
    Bn b = toBn(UInt256::fromWords(record.b));
    Group group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx));
    Point generator(EC_POINT_new(group.get()));
    Bn x = toBn(UInt256::fromWords(record.x));
    Bn y = toBn(UInt256::fromWords(record.y));
    EC_POINT_set_affine_coordinates(group.get(), generator.get(), x.get(), y.get(), ctx);
    Bn q = toBn(UInt256::fromWords(record.q));
    Bn one(BN_new());
    BN_one(one.get());
    EC_GROUP_set_generator(group.get(), generator.get(), q.get(), one.get());
    return group;
}

inline UInt256 randomBelow(const UInt256& bound) {
    Bn limit = toBn(bound);
    Bn value(BN_new());
    BN_rand_range(value.get(), limit.get());
    return fromBn(value.get());
}

}  // namespace icrypto::testing
