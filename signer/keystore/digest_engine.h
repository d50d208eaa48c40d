#pragma once

// Hashing for signatures, CMS message digests and the page's digest
// commands: init, any number of updates, one doFinal; or digest in one call.
// One message at a time per engine.

#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "pki/algorithm.h"

class DigestEngine {
public:
    virtual ~DigestEngine() = default;

    // Starts a hash of the algorithm. paramsOid is the GOST R 34.11-94
    // parameter set ("1.2.643.2.2.30.1" or the test set "1.2.643.2.2.30.0")
    // where the algorithm has one.
    virtual void init(const Algorithm& algorithm, std::string_view paramsOid) = 0;
    virtual void update(const Bytes& data) = 0;
    // The digest in the byte order CMS carries it, or reversed.
    virtual Bytes doFinal(bool reverse) = 0;

    // init, update (only for data that is not empty), doFinal.
    Bytes digest(const Bytes& data, const Algorithm& algorithm, bool reverse,
                 std::string_view paramsOid);
};

// The engine that hashes for a key-store type id. FunctionNotImplemented for
// a type that hashes nowhere; a type whose library or CSP is missing fails
// with that library's error and makes no engine.
std::shared_ptr<DigestEngine> getDigestEngine(std::string_view cryptoType);
