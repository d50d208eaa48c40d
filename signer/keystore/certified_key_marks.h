#pragma once

// Keyed digests of the private keys found to have their certificate's
// public key, one per key alias of a store. A key unwrapped again (after
// another store's key had the engine) whose digest is the one remembered is
// the key that was checked, so the check, a scalar multiplication, is not
// made again. A wrong password unwraps to other bytes, whose digest differs:
// such a key is checked, and refused, as before.
//
// The digests are HMAC-SHA-256 under a key drawn for each owner and wiped
// with it; they never leave the owner, and tell nothing of the key.

#include <map>
#include <string>

#include "common/bytes.h"

class CertifiedKeyMarks {
public:
    CertifiedKeyMarks() = default;
    ~CertifiedKeyMarks();
    CertifiedKeyMarks(const CertifiedKeyMarks&) = delete;
    CertifiedKeyMarks& operator=(const CertifiedKeyMarks&) = delete;

    // The key bytes under the alias, with its parameter set, were found to
    // belong to the certificate (its DER). The first mark draws the digest
    // key: most stores (tokens, CSP containers) never make one.
    // qs::GetRandomError when the random source fails.
    void remember(const std::string& alias, const Bytes& privateKey, const std::string& paramsOid,
                  const Bytes& certificate);
    // The same key, parameter set and certificate were remembered for the
    // alias.
    bool holds(const std::string& alias, const Bytes& privateKey, const std::string& paramsOid,
               const Bytes& certificate) const;
    void forget(const std::string& alias);
    void clear();

private:
    Bytes markOf(const Bytes& privateKey, const std::string& paramsOid,
                 const Bytes& certificate) const;

    Bytes digestKey_;  // empty until the first mark
    std::map<std::string, Bytes> marks_;
};
