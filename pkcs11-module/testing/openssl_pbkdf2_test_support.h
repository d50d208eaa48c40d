#pragma once

// The module's PBKDF2 parameter and PBKDF2 as OpenSSL computes it with the GOST engine's digests,
// written out over OpenSSL's HMAC (its own PBKDF2 finds no engine digest): the independent side of
// the module's password keys.

#include "pki/crypto/gost_engine_peer.h"

#include <openssl/hmac.h>

#include <string>

#include "common/bytes.h"
#include "pkcs11-module/kamvo_pkcs11.h"

namespace kamvo::testing {

// The parameter of CKM_PKCS5_PBKD2; it points into the two texts, which
// must outlive it.
inline CK_KAMVO_PBKD2_PARAMS pbkdf2Parameters(
    const std::string& password, const std::string& salt, CK_ULONG iterations,
    CK_ULONG prf = CKP_PKCS5_PBKD2_HMAC_GOSTR3411_12_256) {
    return {CKZ_SALT_SPECIFIED_KAMVO,
            reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(salt.data())),
            salt.size(),
            iterations,
            prf,
            nullptr,
            0,
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(password.data())),
            password.size()};
}

// PBKDF2 with HMAC over an engine digest, written out with OpenSSL's HMAC.
inline Bytes opensslPbkdf2(int digestNid, const std::string& password, const std::string& salt,
                           uint32_t iterations, size_t length) {
    const EVP_MD* md = ENGINE_get_digest(gostpeer::engine(), digestNid);
    Bytes out;
    for (uint32_t block = 1; out.size() < length; ++block) {
        Bytes u(salt.begin(), salt.end());
        for (int shift = 24; shift >= 0; shift -= 8) {
            u.push_back(static_cast<uint8_t>(block >> shift));
        }
        Bytes t;
        for (uint32_t i = 0; i < iterations; ++i) {
            unsigned int size = 0;
            uint8_t mac[EVP_MAX_MD_SIZE];
            HMAC_CTX* ctx = HMAC_CTX_new();
            HMAC_Init_ex(ctx, password.data(), static_cast<int>(password.size()), md,
                         gostpeer::engine());
            HMAC_Update(ctx, u.data(), u.size());
            HMAC_Final(ctx, mac, &size);
            HMAC_CTX_free(ctx);
            u.assign(mac, mac + size);
            if (t.empty()) {
                t = u;
            } else {
                for (size_t j = 0; j < t.size(); ++j) {
                    t[j] ^= u[j];
                }
            }
        }
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

}  // namespace kamvo::testing
