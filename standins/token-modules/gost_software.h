#pragma once

// What the module computes itself, with the project's own primitives:
// digests, and signature checks with a public key it is handed.

#include <memory>

#include "common/bytes.h"

namespace vendor {

enum class DigestKind { Gost3411_94, Streebog256, Streebog512, Sha1, Sha256, Sha384, Sha512 };

class SoftwareDigest {
public:
    explicit SoftwareDigest(DigestKind kind);
    ~SoftwareDigest();
    SoftwareDigest(const SoftwareDigest&) = delete;
    SoftwareDigest& operator=(const SoftwareDigest&) = delete;

    void update(const Bytes& data);
    // The digest in the order the GOST engine gives it (the GOST digests
    // least significant byte first).
    Bytes finish();
    size_t size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The check of a GOST R 34.10 signature (s then r) over a digest (least
// significant byte first, as the GOST engine takes it) with the public key X
// then Y, big-endian, on the CryptoPro set named by its letter 'A' to 'C'
// (the TC26 set of GOST R 34.10-2012-512 for a 128-byte key). False for
// every failure.
bool verifyGostSignature(char paramset, const Bytes& publicKey, const Bytes& digest,
                         const Bytes& signature);

}  // namespace vendor
