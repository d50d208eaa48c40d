#pragma once

#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "pki/crypto/ec_curve.h"
#include "pki/crypto/gost3410_curve.h"
#include "pki/crypto/gost3410_params.h"
#include "pki/crypto/prng.h"
#include "pki/crypto/random_source.h"

// GOST R 34.10 signatures over 256- and 512-bit curves. Numbers cross this
// interface as 32- or 64-byte big-endian strings; a public key is X then Y,
// a signature r then s.
namespace icrypto {

// A signature context: set up either for signing (private key and its own
// random source) or for verifying (public key and its table).
struct Gost3410SignContext {
    std::shared_ptr<const Gost3410Curve> curve;
    std::unique_ptr<RandomSource> generator;
    Gost3410ECParamsRecord params{};
    UInt256 privateKey;  // in the order context's form
    std::unique_ptr<BasicVerificationKey<4>> publicKeyTable;
    bool signingReady = false;
    bool verifyingReady = false;
};

// Flat layer: 0 on success, else a library code; a missing (null) context,
// parameter record or generator answers kWrongTag.
Gost3410SignContext* signNew();
int signFree(Gost3410SignContext* context);
int signInit(Gost3410SignContext* context, const Gost3410ECParamsRecord* params,
             const uint8_t privateKey[32], RandomSource* generator);
int verifyInit(Gost3410SignContext* context, const Gost3410ECParamsRecord* params,
               const uint8_t x[32], const uint8_t y[32]);
int signDigest(Gost3410SignContext* context, const uint8_t digest[32], uint8_t signature[64]);
int verifyDigest(Gost3410SignContext* context, const uint8_t digest[32],
                 const uint8_t signature[64]);

struct Gost3410PublicKeyXY {
    Bytes x;
    Bytes y;
};

// Q = d·G. A d of 0, of q or above, or not 32 bytes long throws
// InvalidPassword: a key decrypted with a wrong password looks like that.
Gost3410PublicKeyXY gost3410PublicKey(const Gost3410ECParams& params, const Bytes& privateKey);

class Gost3410Signature {
public:
    // For signing with a 32-byte private key; the context seeds a source of
    // its own from the one given.
    Gost3410Signature(const Gost3410ECParams& params, const Bytes& privateKey,
                      RandomSource& random);
    // The same with the library's generator.
    Gost3410Signature(const Gost3410ECParams& params, const Bytes& privateKey, Prng& prng);
    // For verifying with a 64-byte public key.
    Gost3410Signature(const Gost3410ECParams& params, const Bytes& publicKey);
    ~Gost3410Signature();

    Gost3410Signature(const Gost3410Signature&) = delete;
    Gost3410Signature& operator=(const Gost3410Signature&) = delete;

    // 32-byte digest → 64-byte signature.
    Bytes sign(const Bytes& digest);
    // False when the signature does not verify (a signature of another
    // length never does).
    bool verify(const Bytes& digest, const Bytes& signature);

private:
    void release();

    Gost3410SignContext* context_;
};

// The verification steps shared with the PKCS#11 module's crypto core, for
// any curve width: the public point X, Y (8N bytes each, big-endian) checked
// (range, on the curve: a library code otherwise) and put in the field's
// form; and the check of a signature r ‖ s over a digest of 8N bytes
// (kOk or kSignatureInvalid).
template <std::size_t N>
int gost3410LoadPublicPoint(const BasicGost3410Curve<N>& curve, const uint8_t* x, const uint8_t* y,
                            BasicAffinePoint<N>& point);
template <std::size_t N>
int gost3410VerifyWith(const BasicGost3410Curve<N>& curve, const BasicVerificationKey<N>& key,
                       const uint8_t* digest, const uint8_t* signature, bool useBaseTable);

// Q = d·G on a 512-bit curve, d 64 bytes; InvalidPassword as above.
Gost3410PublicKeyXY gost3410PublicKey512(const Gost3410EC512Params& params,
                                         const Bytes& privateKey);

// GOST R 34.10-2012 with 512-bit keys: the same arithmetic and the same
// constant-time fixed-base signing as the 256-bit class.
class Gost3410Signature512 {
public:
    // For signing with a 64-byte private key; the object seeds a source of
    // its own from the one given.
    Gost3410Signature512(const Gost3410EC512Params& params, const Bytes& privateKey,
                         RandomSource& random);
    // For verifying with a 128-byte public key X ‖ Y.
    Gost3410Signature512(const Gost3410EC512Params& params, const Bytes& publicKey);
    ~Gost3410Signature512();

    Gost3410Signature512(const Gost3410Signature512&) = delete;
    Gost3410Signature512& operator=(const Gost3410Signature512&) = delete;

    // 64-byte digest → 128-byte signature.
    Bytes sign(const Bytes& digest);
    bool verify(const Bytes& digest, const Bytes& signature);

private:
    std::shared_ptr<const Gost3410Curve512> curve_;
    std::unique_ptr<RandomSource> generator_;
    UInt512 privateKey_;  // in the order context's form
    BasicVerificationKey<8> publicKeyTable_{};
    bool signing_ = false;
};

}  // namespace icrypto
