#pragma once

// What the module computes itself, with OpenSSL and its GOST engine:
// digests, and signature checks with a public key it is handed.

#include <memory>
#include <string>

#include "common/bytes.h"

namespace vendor {

class SoftwareDigest {
public:
    // digestNid: an OpenSSL digest of the engine, or one of OpenSSL's own.
    // std::runtime_error when neither gives it.
    explicit SoftwareDigest(int digestNid);
    ~SoftwareDigest();
    SoftwareDigest(const SoftwareDigest&) = delete;
    SoftwareDigest& operator=(const SoftwareDigest&) = delete;

    void update(const Bytes& data);
    Bytes finish();
    size_t size() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The engine's check of a GOST R 34.10 signature (s then r) over a digest
// (the engine's order) with the public key X then Y, big-endian, on the
// CryptoPro set named by its engine letter (the TC26 set of GOST R
// 34.10-2012-512 for a 128-byte key). False for every failure.
bool verifyGostSignature(char paramset, const Bytes& publicKey, const Bytes& digest,
                         const Bytes& signature);

}  // namespace vendor
